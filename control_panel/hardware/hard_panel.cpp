/*
 * Connects the hardware page's controls with the device's parameter block and the HID library. A
 * click writes one byte through state_.change and then adjusts the controls that depend on it. In
 * the other direction the library's thread only posts a code, handleMessage passes it to state_ on
 * the message thread, and refreshPage copies the block under parameterLock into the controls.
 * Controls are built before bind gives the library its callback. Settings windows are opened
 * through openers_ and reached through windows_, and a slot in either may be empty.
 */
#include "control_panel/hardware/hard_panel.h"

#include <mutex>

#include "common/debug_output.h"

#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/parameter_lock.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

// The page the library's callback posts to. Plain globals: the library's
// thread may call back while the program ends.
std::mutex gCallbackMutex;
// Read and written only under gCallbackMutex: bind sets it, the destructor clears it and
// hidCallback reads it. If several pages bind, the last one gets the callbacks.
hard_panel* gCallbackTarget = nullptr;

// Both commands end in setOperatingMode: this one passes false, the next one true.
constexpr char kSetToHard[] = "set to hard";
constexpr char kSetToSoft[] = "set to soft";

// The title bar's windows sit above the page's first scene button.
constexpr int kWindowAboveScene = 19;
// Puts the update window 5 pixels to the right of where the device information window opens.
constexpr int kUpdateWindowIndent = 5;

// Settings windows open below their button: 35 pixels down in the normal
// layout, 5 in the small one, where the window would leave the screen.
constexpr int kBelowButtonNormal = 35;
constexpr int kBelowButtonSmall = 5;
constexpr int kTexiaoShiftR6S = 110;

// A scene number from 0 to 4 is at once the index into the names, images, buttons and captions and
// the value stored in the scene byte, so these must keep one order.
constexpr int kSceneCount = 5;
constexpr const char* kSceneNames[kSceneCount] = {"原声", "流行", "专业", "直播", "自定义"};
// The one scene whose caption refreshPage replaces with the name held in the block.
constexpr int kCustomScene = 4;
const juce::Colour kCaptionColour(0xFF9A9A9A);

// Entry n has the list id n + 1 and stands for the byte value n, so the order of the texts is part
// of the data format.
constexpr const char* kNoiseReductionItems[] = {"降噪关闭", "降噪模式1", "降噪模式2", "降噪模式3", "降噪模式4"};
constexpr const char* kDuckingItems[] = {"闪避关闭", "闪避模式1", "闪避模式2", "闪避模式3", "闪避模式4"};

constexpr char kPhoneStandardHongKong[] = "手机标准(港)";
constexpr char kPhoneStandardNational[] = "手机标准(国)";

// Key code 75 with Ctrl: the advanced window.
constexpr int kAdvancedKeyCode = 75;

// "充电" has its byte from chargeByte(); this entry only marks its place.
constexpr size_t kChargeByteByModel = SIZE_MAX;

// Row i describes switches_[i]; building, clicks, layout and refresh all go by this index. A new
// row needs its text, its layout entry and its byte.
constexpr HardSwitch kSwitches[] = {
    {"立体混音", layout::kStereoMixToggle, para::kStereoMix},
    {"伴奏消音", layout::kVocalRemovalToggle, para::kVocalRemoval},
    {"提示音", layout::kPromptToneToggle, para::kPromptTone},
    {"耳返", layout::kEarMonitorToggle, para::kEarMonitor},
    {"听湿录干", layout::kWetDryToggle, para::kWetDry},
    {"蓝牙伴奏", layout::kBluetoothToggle, para::kBluetooth},
    {"充电", layout::kChargeToggle, kChargeByteByModel},
    {"48V", layout::kPhantomToggle, para::kPhantom},
};

// Ties a button to the window it opens, to the image set that also supplies its caption, and to
// its place in the layout.
struct SettingsButtonSpec {
  SettingsWindow window;
  const images::ImageSet* images;
  int layoutEntry;
};
// settingsButtons_ is filled in this order and resized pairs the two by index. The first row is
// also what settingsButton falls back to.
const SettingsButtonSpec kSettingsButtons[] = {
    {SettingsWindow::Reverb, &images::kReverbSettings, layout::kReverbButton},
    {SettingsWindow::Tone, &images::kToneSettings, layout::kToneButton},
    {SettingsWindow::Eq, &images::kEqSettings, layout::kEqButton},
    {SettingsWindow::BassTreble, &images::kBassTrebleSettings, layout::kBassTrebleButton},
    {SettingsWindow::Texiao, &images::kTexiaoSettings, layout::kTexiaoButton},
    {SettingsWindow::CommonEffect, &images::kCommonEffectSettings, layout::kCommonEffectButton},
};

// Which open settings windows each event of the page reaches.
using W = SettingsWindow;
// A refresh passes the new block to these ...
constexpr SettingsWindow kWindowsTakingNewPara[] = {W::Reverb, W::Eq, W::BassTreble, W::Texiao, W::Tone,
                                                    W::CommonEffect};
// ... and turns these back on;
constexpr SettingsWindow kWindowsOnWithDevice[] = {W::Reverb, W::Eq, W::BassTreble, W::Tone, W::Texiao,
                                                   W::CommonEffect, W::Update};
// a lost device darkens these and closes the other two;
constexpr SettingsWindow kWindowsDarkWithoutDevice[] = {W::Reverb, W::Eq, W::BassTreble, W::Tone, W::CommonEffect,
                                                        W::Update};
constexpr SettingsWindow kWindowsClosedWithoutDevice[] = {W::Texiao, W::Advanced};
// the HID library's progress (an update, an effect sound) goes to these.
constexpr SettingsWindow kWindowsShowingProgress[] = {W::Update, W::Texiao};

const images::ImageSet* const kSceneImages[kSceneCount] = {&images::kSceneOriginal, &images::kScenePop,
                                                            &images::kSceneProfessional, &images::kSceneLive,
                                                            &images::kSceneCustom};


}  // namespace

int hidCallback(int code) {
  // The library's thread: only post.
  std::lock_guard<std::mutex> lock(gCallbackMutex);
  // The lock is held across the post, so a destructor on the other thread has to wait and the page
  // cannot go away between the test and the post.
  if (gCallbackTarget != nullptr) postNotification(gCallbackTarget, kHidCallback, juce::String(code));
  return 0;
}

// state_ starts with an empty set of exports, so no library function is available until the
// controls exist and bind supplies the real ones.
hard_panel::hard_panel() : state_(HidExports{}, *this) {
  buildControls();
  bind(bindHidLibrary(programPath(kHidLibraryFile)));
}

// Takes the library's functions from the caller and loads nothing from the program folder; the
// order of the steps is the same.
hard_panel::hard_panel(HidExports exports) : state_(HidExports{}, *this) {
  buildControls();
  bind(exports);
}

hard_panel::~hard_panel() {
  {
    // Comes first so that no further callback posts to a page that is being destroyed. The
    // comparison leaves the target alone if a newer page has bound itself since.
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    if (gCallbackTarget == this) gCallbackTarget = nullptr;
  }
  // The top-level component can outlive the page and would otherwise keep a pointer to a dead
  // listener.
  if (keyTarget_ != nullptr) keyTarget_->removeKeyListener(this);
  removeKeyListener(this);
  // Each control is detached from its look before the members go, so it does not matter whether
  // looks_ or the controls are destroyed first.
  for (auto& scene : scenes_) scene->setLookAndFeel(nullptr);
  for (auto& [which, button] : settingsButtons_) button->setLookAndFeel(nullptr);
  for (auto& toggle : switches_) toggle->setLookAndFeel(nullptr);
  phoneStandard_.setLookAndFeel(nullptr);
}

std::span<const HardSwitch> hard_panel::hardSwitches() { return kSwitches; }

// The block, the record and the update texts start cleared and both version
// numbers at 100 (HardwareState); the page starts disabled, "48V" hidden.
void hard_panel::buildControls() {
  for (int i = 0; i < kSceneCount; ++i) {
    // looks_ owns the looks through pointers, so growing the container does not move the looks
    // themselves and the raw pointers given to the buttons stay valid.
    auto& look = looks_.emplace_back(std::make_unique<hard_mode_look>(*kSceneImages[i]));
    auto button = std::make_unique<juce::ToggleButton>(utf8(kSceneNames[i]));
    button->setLookAndFeel(look.get());
    button->setClickingTogglesState(true);
    button->onClick = [this, i] { sceneClicked(i); };
    addAndMakeVisible(*button);
    scenes_[size_t(i)] = std::move(button);

    auto caption = std::make_unique<juce::Label>(juce::String(), utf8(kSceneNames[i]));
    caption->setJustificationType(juce::Justification::centred);
    caption->setColour(juce::Label::textColourId, kCaptionColour);
    // Clicks on the caption pass through to what lies beneath it.
    caption->setInterceptsMouseClicks(false, false);
    addAndMakeVisible(*caption);
    captions_[size_t(i)] = std::move(caption);
  }
  for (const SettingsButtonSpec& spec : kSettingsButtons) {
    auto& look = looks_.emplace_back(std::make_unique<hard_set_look>(*spec.images));
    auto button = std::make_unique<juce::TextButton>(utf8(spec.images->caption));
    button->setLookAndFeel(look.get());
    const SettingsWindow which = spec.window;
    button->onClick = [this, which] { openSettingsWindow(which); };
    addAndMakeVisible(*button);
    settingsButtons_.emplace_back(which, std::move(button));
  }
  // The switches share one look, while the scene and settings buttons above need one each because
  // each has its own images.
  auto& switchLook = looks_.emplace_back(std::make_unique<my_toggle_lookfeel_v2>());
  for (size_t i = 0; i < std::size(kSwitches); ++i) {
    auto toggle = std::make_unique<juce::ToggleButton>(utf8(kSwitches[i].text));
    toggle->setLookAndFeel(switchLook.get());
    toggle->setClickingTogglesState(true);
    toggle->onClick = [this, i] { switchClicked(i); };
    addAndMakeVisible(*toggle);
    switches_.push_back(std::move(toggle));
  }
  // adaptToModel shows it again for the models that have it.
  phantomToggle().setVisible(false);

  auto& phoneLook = looks_.emplace_back(std::make_unique<my_toggle_lookfeel_v5>());
  phoneStandard_.setLookAndFeel(phoneLook.get());
  phoneStandard_.setClickingTogglesState(true);
  setPhoneStandardText(false);
  phoneStandard_.onClick = [this] { phoneStandardClicked(); };
  addAndMakeVisible(phoneStandard_);

  const std::pair<juce::ComboBox*, const char* const*> lists[] = {{&noiseReduction_, kNoiseReductionItems},
                                                                  {&ducking_, kDuckingItems}};
  for (auto [list, items] : lists) {
    // Ids start at 1 because JUCE uses 0 for "nothing selected"; listChanged and refreshPage
    // convert between id and byte by this offset of one.
    for (int id = 1; id <= 5; ++id) list->addItem(utf8(items[id - 1]), id);
    addAndMakeVisible(*list);
  }
  noiseReduction_.onChange = [this] { listChanged(noiseReduction_, para::kNoiseReduction); };
  ducking_.onChange = [this] { listChanged(ducking_, para::kDucking); };

  addKeyListener(this);
  // Disabling the page disables everything on it; refreshPage turns it on once there is a block to
  // show.
  setEnabled(false);
}

// The order matters: the library may call back as soon as initHIDCtrl runs, so the exports and the
// callback target have to be in place before it. A library without that function is simply not
// started.
void hard_panel::bind(HidExports exports) {
  state_.setExports(exports);
  {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    gCallbackTarget = this;
  }
  if (exports.initHIDCtrl != nullptr) exports.initHIDCtrl(&hidCallback);
}

void hard_panel::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  // Messages that are not notifications are dropped, and so are commands that match none of the
  // cases below.
  if (note == nullptr) return;
  if (note->command == kHidCallback) {
    // hidCallback sent the code as decimal text, and this turns it back into the number.
    state_.handleEvent(note->argument.getIntValue());
  } else if (note->command == kSetToHard) {
    state_.setOperatingMode(false);
  } else if (note->command == kSetToSoft) {
    state_.setOperatingMode(true);
  }
}

void hard_panel::paint(juce::Graphics& g) {
  const std::string& model = deviceType();
  // Any model name other than these two, including an empty one, gets the general background.
  const images::ImageSet& background = model == "R7S"   ? images::kHardwareBackgroundR7S
                                       : model == "R6S" ? images::kHardwareBackgroundR6S
                                                        : images::kHardwareBackground;
  const juce::Image image = uiImage(background, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

juce::Point<int> hard_panel::sceneButtonScreenPosition() const {
  const LayoutRect scene = layoutRect(layout::kSceneButtons);
  return localPointToGlobal(juce::Point<int>(scene.x, scene.y));
}

juce::Point<int> hard_panel::buttonScreenPosition(const juce::Component& button) const {
  return localPointToGlobal(button.getPosition());
}

// A window without a button of its own, such as Advanced, yields the first button, Reverb, so a
// reference can always be returned.
juce::TextButton& hard_panel::settingsButton(SettingsWindow which) {
  for (auto& [window, button] : settingsButtons_)
    if (window == which) return *button;
  return *settingsButtons_.front().second;
}

// Windows with a button open at an offset from it; the others borrow the Reverb button or the
// first scene button. For an Eq button at screen position (700, 400) the window opens at (318,
// 435) in the normal layout and at (318, 405) in the small one.
juce::Point<int> hard_panel::settingsWindowPlace(SettingsWindow which) const {
  const bool small = selectedLayout() == LayoutKind::Small;
  const int below = small ? kBelowButtonSmall : kBelowButtonNormal;
  const auto at = [&](SettingsWindow button) {
    for (const auto& [window, component] : settingsButtons_)
      if (window == button) return buttonScreenPosition(*component);
    return juce::Point<int>();
  };
  switch (which) {
    case SettingsWindow::Reverb:
      return at(which) + juce::Point<int>(-250, below);
    case SettingsWindow::Tone:
      return at(which) + juce::Point<int>(-150, below);
    case SettingsWindow::Eq:
      return at(which) + juce::Point<int>(-382, below);
    case SettingsWindow::BassTreble:
      return at(which) + juce::Point<int>(-50, below);
    case SettingsWindow::Texiao: {
      juce::Point<int> place = at(which) + (small ? juce::Point<int>(-20, -70) : juce::Point<int>(-100, 35));
      // Moves the window further left on this model: the offset of -100 becomes -210 in the normal
      // layout, and -20 becomes -130 in the small one.
      if (deviceType() == "R6S") place.x -= kTexiaoShiftR6S;
      return place;
    }
    case SettingsWindow::CommonEffect:
      // Placed from the Reverb button and not from its own, with the same offset in both layouts.
      return at(SettingsWindow::Reverb) + juce::Point<int>(35, 35);
    case SettingsWindow::Advanced:
      return at(SettingsWindow::Reverb) + juce::Point<int>(-150, below);
    case SettingsWindow::DeviceInfo:
      return sceneButtonScreenPosition().translated(0, -kWindowAboveScene);
    case SettingsWindow::Update:
      return sceneButtonScreenPosition().translated(kUpdateWindowIndent, -kWindowAboveScene);
    case SettingsWindow::Count:
      break;
  }
  return {};
}

bool hard_panel::openSettingsWindow(SettingsWindow which) {
  const WindowOpener& opener = openers_[size_t(which)];
  // A kind of window for which no opener has been set cannot be opened, and the caller learns it
  // from the result.
  if (!opener) return false;
  opener(*this, settingsWindowPlace(which));
  return true;
}

bool hard_panel::keyPressed(const juce::KeyPress& key, juce::Component*) {
  // Both the capital and the small letter are accepted. Returning false leaves any other key to
  // the remaining listeners.
  if (key.getKeyCode() != kAdvancedKeyCode && key.getKeyCode() != 'k') return false;
  if (!key.getModifiers().isCtrlDown()) return false;
  // The key counts as handled even if no window could be opened.
  openSettingsWindow(SettingsWindow::Advanced);
  return true;
}

// Ctrl+K is the page's wherever the keyboard focus is in the main window:
// the listener also sits on the top-level component, which receives every
// key nothing below it took.
void hard_panel::parentHierarchyChanged() {
  juce::Component* top = getTopLevelComponent();
  // Hierarchy changes that leave the top-level component the same need no work.
  if (top == keyTarget_.getComponent()) return;
  if (keyTarget_ != nullptr) keyTarget_->removeKeyListener(this);
  // When the page is itself the top level, the listener added in buildControls already covers it,
  // so there is no second target.
  keyTarget_ = top == this ? nullptr : top;
  if (keyTarget_ != nullptr) keyTarget_->addKeyListener(this);
}

// Looked up on each use because the answer depends on the connected model, which can change while
// the page exists.
size_t hard_panel::chargeByte() const { return state_.olderR700() ? para::kChargeOlderR700 : para::kCharge; }

void hard_panel::passNewParaToLeftPanel() {
  if (leftPanel_ != nullptr) postNotification(&leftPanel_->notifications(), kNewPara);
}

// --- clicks: the change pattern --------------------------------------------------------

void hard_panel::setSceneButtons(int scene) {
  // Exactly one button is lit for a scene from 0 to 4; any other value turns them all off.
  for (int i = 0; i < kSceneCount; ++i) scenes_[size_t(i)]->setToggleState(i == scene, juce::dontSendNotification);
}

// Scene 0 has no use of the reverb and common effect windows, so their buttons are off there. Only
// the byte is read under the lock, which is released before the components are touched.
void hard_panel::enableSceneButtons() {
  uint8_t scene;
  {
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    scene = state_.block()[para::kScene];
  }
  settingsButton(SettingsWindow::Reverb).setEnabled(scene != 0);
  settingsButton(SettingsWindow::CommonEffect).setEnabled(scene != 0);
}

void hard_panel::sceneClicked(int scene) {
  // The block is written first because enableSceneButtons reads the scene back from it.
  state_.change([scene](UiParaBlock& block) { block[para::kScene] = uint8_t(scene); });
  // The clicked button has already toggled itself. Setting the whole row again turns the previous
  // scene off and keeps the current scene lit when it is clicked a second time.
  setSceneButtons(scene);
  enableSceneButtons();
}

void hard_panel::switchClicked(size_t index) {
  // The charge row holds a marker and no index. It has to be resolved before the write, since
  // SIZE_MAX would index far outside the block.
  const size_t byte = kSwitches[index].byte == kChargeByteByModel ? chargeByte() : kSwitches[index].byte;
  const uint8_t value = switches_[index]->getToggleState() ? 1 : 0;
  state_.change([byte, value](UiParaBlock& block) { block[byte] = value; });
  enableSceneButtons();
}

void hard_panel::setPhoneStandardText(bool hongKong) {
  phoneStandard_.setButtonText(utf8(hongKong ? kPhoneStandardHongKong : kPhoneStandardNational));
}

void hard_panel::phoneStandardClicked() {
  // JUCE toggles the button before it calls onClick, so this is already the new choice.
  const bool hongKong = phoneStandard_.getToggleState();
  state_.change([hongKong](UiParaBlock& block) { block[para::kPhoneStandard] = hongKong ? 1 : 0; });
  setPhoneStandardText(hongKong);
  enableSceneButtons();
}

// The list's id less one is the byte; an id the list does not hold (a block
// value out of range, selected by a refresh) writes back what the block has.
void hard_panel::listChanged(juce::ComboBox& list, size_t byte) {
  const int id = list.getSelectedId();
  // With nothing selected the id is 0, and 0 - 1 would be stored in the byte as 255.
  if (id <= 0) return;
  state_.change([byte, id](UiParaBlock& block) { block[byte] = uint8_t(id - 1); });
  enableSceneButtons();
}

void hard_panel::resized() {
  for (int i = 0; i < kSceneCount; ++i) {
    // Each rectangle takes four layout entries, so scene 3 starts 12 entries after the first.
    const juce::Rectangle<int> scene = layoutBounds(layout::kSceneButtons + 4 * i);
    scenes_[size_t(i)]->setBounds(scene);
    const LayoutRect size = layoutRect(layout::kSceneCaptionSize);
    // Centres the caption under its button: for a button at x 100 and 60 wide, a caption 80 wide
    // starts at 130 - 40 = 90.
    captions_[size_t(i)]->setBounds(scene.getCentreX() - size.width / 2, scene.getBottom(), size.width, size.height);
  }
  for (size_t i = 0; i < std::size(kSettingsButtons); ++i)
    settingsButtons_[i].second->setBounds(layoutBounds(kSettingsButtons[i].layoutEntry));
  for (size_t i = 0; i < std::size(kSwitches); ++i) switches_[i]->setBounds(layoutBounds(kSwitches[i].layoutEntry));
  // The phone standard switch has a different place on the models that show the "48V" switch.
  phoneStandard_.setBounds(layoutBounds(phantomModel_ ? layout::kPhoneStandardToggleR7S : layout::kPhoneStandardToggle));
  noiseReduction_.setBounds(layoutBounds(layout::kNoiseReductionList));
  ducking_.setBounds(layoutBounds(layout::kDuckingList));
}

bool hard_panel::openDeviceInfoWindow() {
  const WindowOpener& opener = openers_[size_t(SettingsWindow::DeviceInfo)];
  if (!opener) return false;
  opener(*this, sceneButtonScreenPosition().translated(0, -kWindowAboveScene));
  return true;
}

bool hard_panel::openUpdateWindow() {
  const WindowOpener& opener = openers_[size_t(SettingsWindow::Update)];
  // Needs both an opener and an update on offer; otherwise nothing opens.
  if (!opener || !state_.updateInfo().offered()) return false;
  opener(*this, sceneButtonScreenPosition().translated(kUpdateWindowIndent, -kWindowAboveScene));
  return true;
}

// --- what the events do -----------------------------------------------------------------

// Every control is set without notification, so a refresh never sends; the
// lists' selection comes back through their handler, which finds the block
// unchanged. Values out of range leave what they cannot show.
void hard_panel::refreshPage() {
  UiParaBlock block;
  std::string customName;
  {
    // The name and the block are taken under one lock so that they belong to the same state. The
    // controls are then set from the copies, without holding the lock while handlers run.
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    customName = customSceneName(state_.block());
    block = state_.block();
  }
  setSceneButtons(block[para::kScene]);
  passNewParaToLeftPanel();
  for (size_t i = 0; i < std::size(kSwitches); ++i) {
    // Uses the same marker rule as switchClicked, so that reading and writing agree on the charge
    // byte.
    const size_t byte = kSwitches[i].byte == kChargeByteByModel ? chargeByte() : kSwitches[i].byte;
    switches_[i]->setToggleState(block[byte] != 0, juce::dontSendNotification);
  }
  phoneStandard_.setToggleState(block[para::kPhoneStandard] != 0, juce::dontSendNotification);
  setPhoneStandardText(block[para::kPhoneStandard] != 0);
  // The reverse of listChanged: a byte of 2 selects id 3. The synchronous notification makes the
  // handler run here, before the refresh goes on.
  noiseReduction_.setSelectedId(block[para::kNoiseReduction] + 1, juce::sendNotificationSync);
  ducking_.setSelectedId(block[para::kDucking] + 1, juce::sendNotificationSync);
  captions_[kCustomScene]->setText(juce::String::fromUTF8(customName.c_str()), juce::dontSendNotification);

  // Works through the parent, and each child keeps its own flag: a button turned off by
  // adaptToModel stays off when the page comes back.
  setEnabled(true);
  // A slot is null while its window is not open, so only open windows get the note.
  for (SettingsWindow which : kWindowsTakingNewPara)
    if (SettingsWindowLink* window = windows_[size_t(which)]) postNotification(&window->notifications(), kNewPara);
  for (SettingsWindow which : kWindowsOnWithDevice)
    if (SettingsWindowLink* window = windows_[size_t(which)]) window->setContentsEnabled(true);
  // The new block may hold another scene, so the two buttons that depend on it are set again.
  enableSceneButtons();
}

// Only the page's own flag changes, so the children's separate settings survive until the next
// refresh.
void hard_panel::disablePage() { setEnabled(false); }

void hard_panel::adaptToModel() {
  // The bass and treble button is off on the older R700 and on for every other model.
  settingsButton(SettingsWindow::BassTreble).setEnabled(!state_.olderR700());
  const std::string& model = deviceType();
  phantomModel_ = model == "R7S" || model == "R6S";
  phantomToggle().setVisible(phantomModel_);
  // The page's size has not changed, so JUCE would not call this by itself, yet the phone standard
  // switch has to move when phantomModel_ changes.
  resized();
}

void hard_panel::repaintPage() { repaint(); }

void hard_panel::showUpdateButton(bool shown) {
  if (updateButton_) updateButton_(shown);
}

void hard_panel::notifyDeviceInfoWindow() {
  if (SettingsWindowLink* window = windows_[size_t(SettingsWindow::DeviceInfo)])
    postNotification(&window->notifications(), kNewDeviceInfo);
}

void hard_panel::notifySoftwarePage(const std::string& argument) {
  if (softwarePage_ != nullptr)
    postNotification(&softwarePage_->notifications(), kNewDeviceInfo, juce::String::fromUTF8(argument.c_str()));
}

// A missing software page counts as success, so its absence does not stop the caller.
bool hard_panel::activateSoftwarePage() { return softwarePage_ == nullptr || softwarePage_->activate(); }

void hard_panel::showAlert(const std::string& text) { showInfoAlert(juce::String::fromUTF8(text.c_str())); }

// This and the next two methods call the left panel directly and not by message, so its handler
// has returned when they do.
void hard_panel::leftPanelDeviceLost() {
  if (leftPanel_ != nullptr) leftPanel_->deviceLost();
}

void hard_panel::leftPanelDeviceConnecting() {
  if (leftPanel_ != nullptr) leftPanel_->deviceConnecting();
}

void hard_panel::leftPanelDeviceReady() {
  if (leftPanel_ != nullptr) leftPanel_->deviceReady();
}

// Posted, so the left panel acts on it only after the current message has been handled.
void hard_panel::notifyLeftPanel(const std::string& command, const std::string& argument) {
  if (leftPanel_ != nullptr)
    postNotification(&leftPanel_->notifications(), juce::String::fromUTF8(command.c_str()),
                     juce::String::fromUTF8(argument.c_str()));
}

// The darkened windows stay open and refreshPage turns them on again when a device is back. The
// closed ones have to be opened anew.
void hard_panel::settingsWindowsDeviceLost() {
  for (SettingsWindow which : kWindowsDarkWithoutDevice)
    if (SettingsWindowLink* window = windows_[size_t(which)]) window->setContentsEnabled(false);
  for (SettingsWindow which : kWindowsClosedWithoutDevice)
    if (SettingsWindowLink* window = windows_[size_t(which)]) window->closeWindow();
}

// The note carries no value, so a window that receives it has to fetch the current progress
// itself.
void hard_panel::notifyProgress() {
  for (SettingsWindow which : kWindowsShowingProgress)
    if (SettingsWindowLink* window = windows_[size_t(which)]) postNotification(&window->notifications(), kNewProcess);
}

}  // namespace norix::panel
