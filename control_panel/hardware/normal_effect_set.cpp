/*
 * Keeps the preset list behind the common-effect window and carries a chosen preset into the
 * device's parameter block. entries_ holds the built-ins first and the user's presets after them,
 * and builtInCount_ marks the border that deleting and saving rely on. Adding or deleting changes
 * entries_, refills the combo box and then rewrites para.bin, while trying or replacing goes
 * through state_.change(). Questions to the user are answered later through callbacks, which check
 * that the view still exists before touching it. The window registers with the hardware page while
 * it is open and refreshes the view from a copy of the block taken under parameterLock().
 */
#include "control_panel/hardware/normal_effect_set.h"

#include <mutex>

#include "common/code_page.h"
#include "common/debug_output.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/parameter_lock.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {


constexpr char kEmptyName[] = "请输入一个效果的名字";
// The numbers in this text restate kPresetNameMaxAnsiBytes for the user and must change with it.
constexpr char kNameTooLong[] = "效果的名字超过了5个汉字，或者10个字母";
// The 200 is written out here and has to agree with kMaxPresets, which saveCurrent() tests.
constexpr char kListFull[] = "效果列表已满（最多200个效果），请先删除不用的效果";
constexpr char kSaveFailed[] = "效果列表保存失败，请检查程序文件夹的权限";

constexpr int kEffectViewWidth = 260;
constexpr int kEffectViewHeight = 170;
constexpr int kNameViewWidth = 300;
constexpr int kNameViewHeight = 200;
constexpr float kNameFontHeight = 18.0f;
// The name window opens this far below the top of "保存当前效果".
constexpr int kNameWindowBelowButton = 20;

const juce::Colour kCaptionColour(0xFFE6E6E6);

add_name_window* gOpenNameWindow = nullptr;


// The fill comes first, so a background image that cannot be loaded leaves a plain window instead
// of unpainted pixels.
void paintBackground(juce::Graphics& g, const images::ImageSet& set) {
  g.fillAll(kWindowColour);
  const juce::Image image = uiImage(set, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

size_t ansiBytes(const juce::String& text) { return codepage::utf8ToAnsi(text.toStdString()).size(); }

}  // namespace

// --- add_name ------------------------------------------------------------------------------

add_name::add_name() : confirmLook_(images::kConfirmButton, false), confirm_(utf8("确定")) {
  // setSize() already runs resized(), so the children have their places before they are added. The
  // window also takes its size from this one in setView().
  setSize(kNameViewWidth, kNameViewHeight);
  editor_.setMultiLine(false);
  editor_.setFont(juce::Font(kNameFontHeight));
  editor_.onReturnKey = [this] { confirm(); };
  addAndMakeVisible(editor_);
  confirm_.setLookAndFeel(&confirmLook_);
  confirm_.onClick = [this] { confirm(); };
  addAndMakeVisible(confirm_);
}

add_name::~add_name() { confirm_.setLookAndFeel(nullptr); }

void add_name::paint(juce::Graphics& g) { paintBackground(g, images::kEffectNameBackground); }

// Fixed places for the 300 x 200 view: the button covers x 93 to 207, which leaves 93 on either
// side.
void add_name::resized() {
  editor_.setBounds(110, 80, 130, 30);
  confirm_.setBounds(93, 130, 114, 46);
}

// Reached from both the Return key and the button. A refused name leaves the window open with its
// text, so the user can correct it.
void add_name::confirm() {
  const juce::String name = editor_.getText().trim();
  if (name.isEmpty()) {
    showInfoAlert(utf8(kEmptyName));
    return;
  }
  // The limit counts encoded bytes, not characters. In a code page with two bytes per Chinese
  // character, five of them make 10 and pass, while six make 12 and are refused.
  if (ansiBytes(name) > kPresetNameMaxAnsiBytes) {
    showInfoAlert(utf8(kNameTooLong));
    return;
  }
  if (onName) onName(name);
}

// --- add_name_window -------------------------------------------------------------------------

add_name_window::add_name_window(Answer answer) : ModalWindowFrame("输入效果名字", images::kTitleEffectName), answer_(std::move(answer)) {
  view_.onName = [this](const juce::String& name) { finish(name); };
  setView(view_);
  gOpenNameWindow = this;
}

add_name_window::~add_name_window() {
  // Cleared only while it still points here: a closed window is deleted later, and a newer one may
  // have taken the pointer by then.
  if (gOpenNameWindow == this) gOpenNameWindow = nullptr;
}

void add_name_window::ask(juce::Point<int> topLeft, Answer answer) {
  auto* window = new add_name_window(std::move(answer));
  window->open(topLeft);
  // Focus is asked for after open(), because a component that is not yet showing cannot take it.
  window->view_.editor().grabKeyboardFocus();
}

add_name_window* add_name_window::openWindow() { return gOpenNameWindow; }

void add_name_window::closeButtonPressed() { finish(std::nullopt); }

// The answer is given once; the window goes after it.
void add_name_window::finish(std::optional<juce::String> name) {
  // The callback is moved to a local so that calling it does not depend on the window, which
  // close() has given up for deletion. Clearing the member makes a second finish() answer nobody.
  Answer answer = std::move(answer_);
  answer_ = nullptr;
  close();
  if (answer) answer(std::move(name));
}

// --- norix_normal_effect_set ---------------------------------------------------------------

norix_normal_effect_set::norix_normal_effect_set(HardwareState& state)
    : state_(state),
      save_(utf8("保存当前效果")),
      delete_(utf8("删除选中效果")),
      try_(utf8("试用选中效果")),
      replace_(utf8("替换自定义效果")) {
  setSize(kEffectViewWidth, kEffectViewHeight);
  caption_.setText(utf8("效果列表:"), juce::dontSendNotification);
  caption_.setColour(juce::Label::textColourId, kCaptionColour);
  caption_.setFont(juce::Font(float(layoutTable()[layout::kLabelFontHeight])));
  addAndMakeVisible(caption_);
  list_.onChange = [this] { selectionChanged(); };
  addAndMakeVisible(list_);

  const std::pair<juce::TextButton*, const images::ImageSet*> buttons[] = {
      {&save_, &images::kSavePresetButton},
      {&delete_, &images::kDeletePresetButton},
      {&try_, &images::kTryPresetButton},
      {&replace_, &images::kReplaceCustomButton}};
  for (auto [button, set] : buttons) {
    // The looks are held by pointer, so the address given to a button stays valid when the vector
    // grows.
    auto& look = looks_.emplace_back(std::make_unique<ImageButtonLook>(*set, false));
    button->setLookAndFeel(look.get());
    addAndMakeVisible(*button);
  }
  save_.onClick = [this] { saveCurrent(); };
  delete_.onClick = [this] { deleteSelected(); };
  try_.onClick = [this] { trySelected(); };
  replace_.onClick = [this] { replaceCustom(); };

  askName = [](juce::Point<int> topLeft, add_name_window::Answer answer) {
    add_name_window::ask(topLeft, std::move(answer));
  };

  // Built-ins of the model, then para.bin, read at every opening.
  entries_ = builtInPresets(deviceType(), state_.olderR700());
  // Taken before the user's presets are appended: every index below it is a built-in, every index
  // from it on belongs to the user.
  builtInCount_ = entries_.size();
  for (const presetEntry& entry : loadPresetFile(programPath(kPresetFile), builtInCount_)) {
    if (entries_.size() >= kMaxPresets) break;
    entries_.push_back(entry);
  }
  // Filling selects the first entry and sets the delete button to match it.
  fill(1);
  // The first refresh is done by hand, since kNewPara only reports later changes. The block is
  // copied under the lock and the lock is released before the interface is touched.
  UiParaBlock block;
  {
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    block = state_.block();
  }
  refresh(block);
}

norix_normal_effect_set::~norix_normal_effect_set() {
  // The buttons must let go of the looks before looks_ destroys them.
  for (juce::TextButton* button : {&save_, &delete_, &try_, &replace_}) button->setLookAndFeel(nullptr);
}

void norix_normal_effect_set::paint(juce::Graphics& g) { paintBackground(g, images::kCommonEffectBackground); }

// Two columns of 114 wide buttons at x 12 and 134. The right one ends at 248, leaving the same
// margin of 12 in the 260 wide view.
void norix_normal_effect_set::resized() {
  caption_.setBounds(20, 20, 60, 46);
  list_.setBounds(100, 20, 140, 30);
  save_.setBounds(12, 62, 114, 46);
  delete_.setBounds(134, 62, 114, 46);
  try_.setBounds(12, 112, 114, 46);
  replace_.setBounds(134, 112, 114, 46);
}

void norix_normal_effect_set::refresh(const UiParaBlock& block) { setEnabled(block[para::kScene] != 0); }

// Rebuilds the combo box from entries_. Item ids are the index plus one, because the combo box
// reserves id 0 for no selection. The box is changed silently, so selectionChanged() is called
// directly at the end.
void norix_normal_effect_set::fill(int selectId) {
  list_.clear(juce::dontSendNotification);
  for (size_t i = 0; i < entries_.size(); ++i)
    list_.addItem(juce::String::fromUTF8(presetName(entries_[i]).c_str()), int(i) + 1);
  list_.setSelectedId(selectId, juce::dontSendNotification);
  selectionChanged();
}

int norix_normal_effect_set::selectedIndex() const {
  const int id = list_.getSelectedId();
  // With five entries, id 3 gives index 2. Id 0 gives -1, which callers must test before indexing.
  return id >= 1 && size_t(id) <= entries_.size() ? id - 1 : -1;
}

void norix_normal_effect_set::selectionChanged() {
  const int index = selectedIndex();
  delete_.setEnabled(index >= 0 && size_t(index) >= builtInCount_);
}

void norix_normal_effect_set::saveCurrent() {
  if (entries_.size() >= kMaxPresets) {
    showInfoAlert(utf8(kListFull));
    return;
  }
  std::array<uint8_t, kPresetParamBytes> params;
  {
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    // The parameters are taken at the click, before the name is asked for. Changes made to the
    // device while the name window is open do not enter the preset.
    std::copy_n(state_.block().begin(), kPresetParamBytes, params.begin());
  }
  const juce::Point<int> at = save_.getScreenPosition().translated(0, kNameWindowBelowButton);
  juce::Component::SafePointer<norix_normal_effect_set> self(this);
  askName(at, [self, params](std::optional<juce::String> name) {
    if (self != nullptr && name) self->addEntry(params, *name);
  });
}

void norix_normal_effect_set::addEntry(const std::array<uint8_t, kPresetParamBytes>& params, const juce::String& name) {
  // Checked again because the list may have grown since saveCurrent() tested it.
  if (entries_.size() >= kMaxPresets) return;
  entries_.push_back(makePreset(params, name.toStdString()));
  // The new entry is last, so its id equals the new size: the twelfth entry has index 11 and id
  // 12.
  fill(int(entries_.size()));
  saveUserEntries();
}

void norix_normal_effect_set::deleteSelected() {
  const int index = selectedIndex();
  // Built-ins are refused here too, not only by the disabled button.
  if (index < 0 || size_t(index) < builtInCount_) return;
  const juce::String name = juce::String::fromUTF8(presetName(entries_[size_t(index)]).c_str());
  // A copy of the entry goes along with the index, so that the answer can tell whether the index
  // still means the same preset.
  const presetEntry chosen = entries_[size_t(index)];
  juce::Component::SafePointer<norix_normal_effect_set> self(this);
  askOkCancel(utf8(kAlertTitle), utf8("您确定要删除 ") + name + utf8(" 这个效果吗？"), [self, index, chosen](bool ok) {
    if (!ok || self == nullptr) return;
    auto& entries = self->entries_;
    // The list may have changed while the question was open.
    if (size_t(index) >= entries.size() || !(entries[size_t(index)] == chosen)) return;
    entries.erase(entries.begin() + index);
    // The old index used as an id selects the entry before the deleted one: after deleting index
    // 5, id 5 is index 4. An index of 0 would leave nothing selected.
    self->fill(index);
    self->saveUserEntries();
  });
}

void norix_normal_effect_set::trySelected() {
  const int index = selectedIndex();
  if (index < 0) return;
  const presetEntry entry = entries_[size_t(index)];
  // Only the preset's parameter bytes at the front of the block are overwritten; the scene and the
  // custom name stay. The lambda refers to the local entry, so it is valid only during this call.
  state_.change([&entry](UiParaBlock& block) { std::copy(entry.params.begin(), entry.params.end(), block.begin()); });
}

void norix_normal_effect_set::replaceCustom() {
  const int index = selectedIndex();
  if (index < 0) return;
  const presetEntry entry = entries_[size_t(index)];
  const std::string name = presetName(entry);
  juce::Component::SafePointer<norix_normal_effect_set> self(this);
  askOkCancel(utf8(kAlertTitle), utf8("您确定要使用 ") + juce::String::fromUTF8(name.c_str()) + utf8(" 替换自定义场景的效果吗？"),
              [self, entry, name](bool ok) {
                if (!ok || self == nullptr) return;
                const std::string ansi = codepage::utf8ToAnsi(name);
                // The device's name field holds ten bytes: a longer name sends nothing at all.
                if (ansi.size() > kPresetNameMaxAnsiBytes) return;
                // Parameters, flag, name length and name are written in a single change, so they
                // belong together.
                self->state_.change([&](UiParaBlock& block) {
                  std::copy(entry.params.begin(), entry.params.end(), block.begin());
                  block[para::kCustomReplaced] = 1;
                  block[para::kCustomNameLength] = uint8_t(ansi.size());
                  // The whole field is zeroed first, so a shorter name leaves no tail of the
                  // previous one: a 4-byte name is followed by six zeros.
                  std::fill_n(block.begin() + para::kCustomName, kPresetNameMaxAnsiBytes, uint8_t(0));
                  std::copy(ansi.begin(), ansi.end(), block.begin() + para::kCustomName);
                });
              });
}

void norix_normal_effect_set::saveUserEntries() {
  // Only the part after the built-ins is written. With 8 built-ins and 11 entries the file gets
  // the last 3.
  const std::span<const presetEntry> user(entries_.data() + builtInCount_, entries_.size() - builtInCount_);
  if (!savePresetFile(programPath(kPresetFile), user)) {
    debugOutput("save para.bin fail");
    showInfoAlert(utf8(kSaveFailed));
  }
}

// --- sub_window_normal_effect_set ----------------------------------------------------------

sub_window_normal_effect_set::sub_window_normal_effect_set(hard_panel& page)
    : ModalWindowFrame("常用效果设置", images::kTitleCommonEffect), page_(&page), view_(page.state()) {
  setView(view_);
}

// Covers a window deleted without closeWindow(). After closeWindow() the page no longer points
// here and this does nothing.
sub_window_normal_effect_set::~sub_window_normal_effect_set() { forget(); }

void sub_window_normal_effect_set::openAt(juce::Point<int> topLeft) {
  if (hard_panel* page = page_.getComponent()) page->setSettingsWindow(SettingsWindow::CommonEffect, this);
  open(topLeft);
}

void sub_window_normal_effect_set::forget() {
  hard_panel* page = page_.getComponent();
  // A registration that meanwhile belongs to another window is left alone.
  if (page != nullptr && page->settingsWindow(SettingsWindow::CommonEffect) == this)
    page->setSettingsWindow(SettingsWindow::CommonEffect, nullptr);
}

void sub_window_normal_effect_set::closeWindow() {
  // Unregistered before closing, because deletion follows later and the page must not keep using a
  // window that is going away.
  forget();
  close();
}

void sub_window_normal_effect_set::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  // Other messages are ignored. The note only says that the parameters changed; the values are
  // read from the state below.
  if (note == nullptr || note->command != kNewPara) return;
  hard_panel* page = page_.getComponent();
  if (page == nullptr) return;
  UiParaBlock block;
  {
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    block = page->state().block();
  }
  view_.refresh(block);
}

void installCommonEffectWindow(hard_panel& page) {
  // The window is not kept here: its modal state deletes it when it ends.
  page.setWindowOpener(SettingsWindow::CommonEffect, [](hard_panel& p, juce::Point<int> topLeft) {
    (new sub_window_normal_effect_set(p))->openAt(topLeft);
  });
}

}  // namespace norix::panel
