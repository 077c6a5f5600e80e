// The hardware page's settings windows in this process under a private X
// server, against a fake HID library: what each control writes and when it
// sends, how each window varies by model, the refresh from the block, the
// device going away, and the firmware update window's handshake, progress,
// countdown and refusal to close. Screenshots of every window for each model
// where it differs, in both layouts, go to the test artifacts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "common/code_page.h"
#include "control_panel/hardware/deviceinfo_set.h"
#include "control_panel/hardware/eq2_set.h"
#include "control_panel/hardware/eq_set.h"
#include "control_panel/hardware/highmode_set.h"
#include "control_panel/hardware/normal_effect_set.h"
#include "control_panel/hardware/reb_set.h"
#include "control_panel/hardware/settings_windows.h"
#include "control_panel/hardware/texiao_set.h"
#include "control_panel/hardware/tone_set.h"
#include "control_panel/hardware/update_set.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/gui_session.h"

namespace norix::panel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::saveScreenshot;

namespace fs = std::filesystem;

// Set by the environment with the process id in its name, so two runs at the same time do not
// share a folder.
std::string gScratch;

// The program folder and its variable are ready before the session and the pages that look for
// images there. TearDown ends the session before it removes the folder.
class WindowsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = fs::temp_directory_path() / ("settings-windows-test-" + std::to_string(getpid()));
    testing::makeProgramFolder(gScratch + "/app", {"ui", "img"});
    setenv(kProgramFolderVariable, (gScratch + "/app").c_str(), 1);
    setenv("HOME", gScratch.c_str(), 1);
    // As in the window test: JUCE's X error handlers come with an application object.
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
// Registering from a global's initialiser puts the environment in place before the tests run;
// GoogleTest owns and deletes the object.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WindowsEnvironment);

// --- the fake library -------------------------------------------------------------------

// The device behind the fake exports: it takes every block sent as its own.
struct FakeDevice {
  UiParaBlock block{};
  DeviceInfoRecord info{};
  UpdateInfo update;
  // Counts the blocks sent since the test began, as each test has its own device. Tests that need
  // a single step's sends note the count first and compare with that.
  int sends = 0;
};
// The exports are plain function pointers and cannot carry an object, so they find the current
// test's device here. It has to be set for as long as a page exists.
FakeDevice* gDevice = nullptr;

// Takes over the whole block, so a control that sent wrong neighbouring bytes would spoil them
// here too. The tests read the result straight from the device's copy.
int fakeSend(unsigned char* block) {
  std::memcpy(gDevice->block.data(), block, kUiParaBlockBytes);
  ++gDevice->sends;
  return 0;
}
int fakeGet(unsigned char* block) {
  std::memcpy(block, gDevice->block.data(), kUiParaBlockBytes);
  return 0;
}
int fakeInfo(unsigned char* record) {
  std::memcpy(record, gDevice->info.data(), kDeviceInfoRecordBytes);
  return 0;
}
// Copies each text as a whole field and not up to its terminating zero, so a description that
// fills its field reaches the window with no zero at its end.
int fakeUpdate(int32_t* progress, char* firmware, char* hardware, char* description) {
  *progress = gDevice->update.progress;
  std::memcpy(firmware, gDevice->update.firmware.data(), gDevice->update.firmware.size());
  std::memcpy(hardware, gDevice->update.hardware.data(), gDevice->update.hardware.size());
  std::memcpy(description, gDevice->update.description.data(), gDevice->update.description.size());
  return 0;
}

HidExports fakeExports() {
  HidExports e;
  e.SendUIPara = &fakeSend;
  e.getUIPara = &fakeGet;
  e.getDeviceInfo = &fakeInfo;
  e.getUpdateInfo = &fakeUpdate;
  return e;
}

// The field is cleared first because tests change the model on one record: writing "R7S" over
// "R700" without it would leave "R7S0". The text has to be shorter than the field; nothing checks
// that here.
void putText(DeviceInfoRecord& record, size_t offset, const char* text) {
  std::memset(record.data() + offset, 0, info::kFieldBytes);
  std::memcpy(record.data() + offset, text, std::strlen(text));
}

// The models the windows vary by.
struct Model {
  const char* name;  // for messages and screenshot names
  const char* type;
  const char* hardware;
};
// Both R700 entries report the same type text. The hardware version, 3.2.0 against 4.1.0, is what
// the windows can tell them apart by.
constexpr Model kOlderR700{"r700-old", "R700", "3.2.0"};
constexpr Model kNewerR700{"r700", "R700", "4.1.0"};
constexpr Model kR7S{"r7s", "R7S", "4.1.0"};
constexpr Model kR6S{"r6s", "R6S", "4.1.0"};
constexpr Model kModels[] = {kOlderR700, kNewerR700, kR7S, kR6S};

// left_panel as the advanced window reaches it: it counts "hard_have_new_para".
struct FakeLeftPanel : LeftPanelLink, juce::MessageListener {
  // A test compares this before and after a click to see whether the main page was told of a
  // change.
  int newPara = 0;
  void deviceLost() override {}
  void deviceConnecting() override {}
  void deviceReady() override {}
  juce::MessageListener& notifications() override { return *this; }
  void handleMessage(const juce::Message& m) override {
    // asNotification gives null for messages of another kind, so the result is tested before its
    // command is read.
    if (const my_message* note = asNotification(m); note && note->command == kNewPara) ++newPara;
  }
};

// Catches the messages that would otherwise open as boxes. The observer holds a pointer to this
// object, so the destructor has to remove it; tests therefore keep the log in a narrow scope.
struct AlertLog {
  std::vector<juce::String> texts;
  AlertLog() {
    setAlertObserver([this](const juce::String&, const juce::String& text) { texts.push_back(text); });
  }
  ~AlertLog() { setAlertObserver({}); }
};

// A hardware page on the fake library, with no main window around it. The device is silent until a
// test calls plug(), and events are handed to the state directly, as the library would report
// them.
class SettingsWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device comes before the page, whose exports read through this pointer. The layout is
    // chosen for every test, so one that switched to the normal layout has no effect on the next.
    gDevice = &device_;
    selectLayout(LayoutKind::Small);
    page_ = std::make_unique<hard_panel>(fakeExports());
    page_->setLeftPanel(&left_);
    // Connects the page with the settings windows, so that asking the page for one has something
    // to open.
    installSettingsWindows(*page_);
  }
  void TearDown() override {
    for (int w = 0; w < int(SettingsWindow::Count); ++w)
      if (SettingsWindowLink* link = page_->settingsWindow(SettingsWindow(w))) link->closeWindow();
    // Closing only starts the deletion, which the message loop finishes. It has to run while the
    // page is still there; the page goes before gDevice is cleared, because its exports use that
    // pointer.
    pumpFor(50);
    page_.reset();
    gDevice = nullptr;
    // The device type is kept outside the page, so it would otherwise carry over into the next
    // test.
    setDeviceType("");
  }

  // The device arrives as `model`: information read, then the block.
  void plug(const Model& model) {
    // The information fields are written again at each call, so a test can turn the same page from
    // one model into another by plugging again.
    putText(device_.info, info::kName, "Velmo");
    putText(device_.info, info::kModel, model.type);
    putText(device_.info, info::kFirmware, "1.0.6");
    putText(device_.info, info::kHardware, model.hardware);
    putText(device_.info, info::kSerial, "VM0001");
    // Fills in a plausible block when the EQ bytes are both still zero: EQ on, seven flat bands at
    // 24, and 10 for the second reverb knob. Other bytes that a test set beforehand are kept, and
    // a second plug() changes nothing here.
    if (device_.block[para::kEqOn] == 0 && device_.block[para::kEqBands] == 0) {
      device_.block[para::kEqOn] = 1;
      std::fill(device_.block.begin() + para::kEqBands, device_.block.begin() + para::kEqBands + 7, uint8_t(24));
      device_.block[para::kReverb1 + 5] = 10;
    }
    // The information goes first, so the model is known when the block arrives and the open
    // windows rebuild themselves from it. The short pump delivers the messages these events post.
    state().handleEvent(2);
    state().handleEvent(3);
    pumpFor(20);
  }
  // A change made on the device itself, as the library reports it.
  void deviceChanges(size_t byte, uint8_t value) {
    // Writes the device's copy directly, so the change does not count as a send. Any increase in
    // sends() afterwards comes from the panel.
    device_.block[byte] = value;
    state().handleEvent(3);
    pumpFor(20);
  }

  template <typename Window>
  Window& open(SettingsWindow which, juce::Point<int> at = {40, 40}) {
    // Uses the opener registered for this window type, then finds the window through the page.
    // That way the lookup also checks that the window has registered itself.
    openerOf<Window>()(*page_, at);
    auto* window = dynamic_cast<Window*>(page_->settingsWindow(which));
    EXPECT_NE(window, nullptr) << "registered with the page while open";
    pumpFor(50);
    return *window;
  }

  void screenshot(juce::Component& window, const std::string& name) {
    // Gives pending repaints and animations time to finish, so the picture shows the settled
    // window.
    pumpFor(100);
    saveScreenshot(window, name);
  }

  HardwareState& state() { return page_->state(); }
  int sends() const { return device_.sends; }

  // The device and the left panel are declared before the page, so they outlive it when the
  // fixture is destroyed.
  FakeDevice device_;
  FakeLeftPanel left_;
  std::unique_ptr<hard_panel> page_;
};

// --- common to the windows ------------------------------------------------------------

TEST_F(SettingsWindows, OpenModalWithTitleStripRegisteredWhileOpen) {
  plug(kNewerR700);
  // The lambdas name their return type because each one opens a different class; the loop handles
  // them through their common base.
  const struct {
    SettingsWindow which;
    std::function<juce::DocumentWindow&()> open;
    int width, height, titleBar;
  } cases[] = {
      {SettingsWindow::Reverb, [&]() -> juce::DocumentWindow& { return open<sub_window_reb_set>(SettingsWindow::Reverb); }, 648, 333, 27},
      {SettingsWindow::Eq, [&]() -> juce::DocumentWindow& { return open<sub_window_eq_set>(SettingsWindow::Eq); }, 960, 340, 27},
      {SettingsWindow::BassTreble, [&]() -> juce::DocumentWindow& { return open<sub_window_eq2_set>(SettingsWindow::BassTreble); }, 342, 204, 27},
      {SettingsWindow::Tone, [&]() -> juce::DocumentWindow& { return open<sub_window_tone_set>(SettingsWindow::Tone); }, 485, 233, 27},
      {SettingsWindow::Texiao, [&]() -> juce::DocumentWindow& { return open<sub_window_texiao_set>(SettingsWindow::Texiao); }, 335, 423, 27},
      {SettingsWindow::Advanced, [&]() -> juce::DocumentWindow& { return open<sub_window_highmode_set>(SettingsWindow::Advanced); }, 486, 204, 26},
      {SettingsWindow::DeviceInfo, [&]() -> juce::DocumentWindow& { return open<sub_window_deviceinfo_set>(SettingsWindow::DeviceInfo); }, 260, 190, 27},
  };
  for (const auto& c : cases) {
    juce::DocumentWindow& window = c.open();
    SCOPED_TRACE(window.getName());
    EXPECT_TRUE(window.isCurrentlyModal());
    EXPECT_EQ(window.getScreenPosition(), juce::Point<int>(40, 40)) << "the top-left the page computed";
    EXPECT_EQ(window.getTitleBarHeight(), c.titleBar);
    EXPECT_EQ(window.getContentComponent()->getWidth(), c.width);
    EXPECT_EQ(window.getContentComponent()->getHeight(), c.height);
    // The window adds its title strip to the content and nothing else: for reverb 333 + 27 = 360
    // pixels, with no border around it.
    EXPECT_EQ(window.getHeight(), c.height + c.titleBar);
    juce::Component::SafePointer<juce::Component> alive(&window);
    window.closeButtonPressed();
    // Checked before any messages are pumped: the page forgets the window at once, although the
    // object itself is deleted later. A click on its button in between would therefore not be
    // given the dying window.
    EXPECT_EQ(page_->settingsWindow(c.which), nullptr) << "forgotten as it closes";
    EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; })) << "deleted once closed";
  }
}

TEST_F(SettingsWindows, WindowThatWouldLeaveTheScreenIsMovedInside) {
  plug(kNewerR700);
  const juce::Rectangle<int> screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
  // Just 100 pixels from the right and 50 from the bottom, less than any of these windows needs,
  // so each one has to be moved.
  const juce::Point<int> nearCorner = screen.getBottomRight().translated(-100, -50);
  // Where the 960-pixel EQ window would end exactly at the screen's right edge.
  const juce::Point<int> endingAtTheEdge(screen.getRight() - 960, screen.getY() + 100);
  // The second case fits on the screen exactly and so passes the first check without being moved.
  // It is there for the margin check, which needs the window to keep clear of the edge as well.
  const struct {
    const char* why;
    std::function<juce::DocumentWindow&()> open;
  } cases[] = {
      {"a settings window", [&]() -> juce::DocumentWindow& { return open<sub_window_eq_set>(SettingsWindow::Eq, nearCorner); }},
      {"the EQ window that would end at the edge",
       [&]() -> juce::DocumentWindow& { return open<sub_window_eq_set>(SettingsWindow::Eq, endingAtTheEdge); }},
      {"the name window, modal like the settings windows",
       [&]() -> juce::DocumentWindow& {
         // This window is not one of the page's settings windows, so it is reached through its own
         // openWindow(). The answer is of no interest here and the callback drops it.
         add_name_window::ask(nearCorner, [](std::optional<juce::String>) {});
         return *add_name_window::openWindow();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    juce::DocumentWindow& window = c.open();
    EXPECT_TRUE(screen.contains(window.getScreenBounds())) << "its close button stays reachable";
    EXPECT_TRUE(screen.reduced(kScreenMargin).contains(window.getScreenBounds()))
        << "clear of the screen's edge: " << window.getScreenBounds().toString();
    EXPECT_TRUE(screen.contains(window.getCloseButton()->getScreenBounds()));
    juce::Component::SafePointer<juce::Component> alive(&window);
    window.closeButtonPressed();
    EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; }));
  }
}

TEST_F(SettingsWindows, ModelBackgroundsCarryNoModelMark) {
  // The bottom-right corner, where a mark would sit, against the same rows in
  // the middle of the image: the background's gradient runs top to bottom only.
  for (const images::ImageSet* set :
       {&images::kHardwareBackgroundR7S, &images::kHardwareBackgroundR6S, &images::kAdvancedBackgroundR7S,
        &images::kTexiaoBackgroundR7S, &images::kTexiaoBackgroundR6S, &images::kEqBackgroundR7S}) {
    const juce::Image image = uiImage(*set, images::Role::Only);
    ASSERT_TRUE(image.isValid()) << set->id;
    // The largest difference in any colour channel, over 20 rows and 60 columns of the corner.
    // Each pixel is compared with the middle of its own row, so the gradient cancels out and a
    // drawn mark would remain.
    int worst = 0;
    for (int y = image.getHeight() - 24; y < image.getHeight() - 4; ++y)
      for (int x = image.getWidth() - 64; x < image.getWidth() - 4; ++x) {
        const juce::Colour a = image.getPixelAt(x, y), b = image.getPixelAt(image.getWidth() / 2, y);
        worst = std::max({worst, std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                          std::abs(a.getBlue() - b.getBlue())});
      }
    // Differences below 16 of the 255 steps pass, which leaves room for slight unevenness in the
    // image but not for a visible drawing.
    EXPECT_LT(worst, 16) << set->id << ": something is drawn in the corner";
  }
}

TEST_F(SettingsWindows, NewParaRebuildsOpenWindowsAndDeviceLostDisablesOrCloses) {
  // The R7S is used because its advanced window has all three pages, whose bytes are changed
  // further down.
  plug(kR7S);
  auto& reverb = open<sub_window_reb_set>(SettingsWindow::Reverb);
  deviceChanges(para::kReverb1 + 2, 5);
  EXPECT_EQ(reverb.content().slider(2).getValue(), 5) << "rebuilt on hard_have_new_para";
  EXPECT_EQ(reverb.content().sliderLabel(2), "5");
  // Counted from the start of the test, because neither plug() nor deviceChanges() sends. If a
  // refresh set its controls with notification, each one would send its value back and this would
  // no longer be zero.
  EXPECT_EQ(sends(), 0) << "a refresh never sends";
  reverb.closeWindow();
  pumpFor(50);

  // The advanced window follows the device's bytes 37, 42 and 43 while it is open.
  auto& advanced = open<sub_window_highmode_set>(SettingsWindow::Advanced);
  // The smart page is the odd one: its byte and its toggles run in opposite directions, so 0 on
  // the device has to light choice 1. For the other two pages the byte is the index of the choice.
  const struct {
    size_t byte;
    uint8_t value;
    AdvancedPage page;
    int choice;  // the toggle that is on afterwards
  } changes[] = {{para::kProjection, 1, AdvancedPage::Projection, 1},
                 {para::kAdvancedSmart, 0, AdvancedPage::Smart, 1},
                 {para::kAdvancedSampling, 2, AdvancedPage::Sampling, 2}};
  for (const auto& c : changes) {
    deviceChanges(c.byte, c.value);
    EXPECT_TRUE(advanced.content().choice(c.page, c.choice).getToggleState()) << "byte " << c.byte;
  }
  EXPECT_EQ(sends(), 0) << "a refresh never sends";
  advanced.closeWindow();
  pumpFor(50);
  auto& reverbAgain = open<sub_window_reb_set>(SettingsWindow::Reverb);

  // The reverb window stays and is disabled, so the user can go on when the device returns. The
  // loop below covers the two windows that close instead.
  state().handleEvent(1);  // DeviceLost
  pumpFor(20);
  EXPECT_FALSE(reverbAgain.content().isEnabled()) << "the reverb window's contents are disabled";
  EXPECT_EQ(page_->settingsWindow(SettingsWindow::Reverb), &reverbAgain) << "and it stays open";
  plug(kR7S);
  EXPECT_TRUE(reverbAgain.content().isEnabled()) << "the next refresh enables them";
  reverbAgain.closeWindow();
  pumpFor(50);

  for (SettingsWindow which : {SettingsWindow::Texiao, SettingsWindow::Advanced}) {
    SettingsWindowLink* link = nullptr;
    if (which == SettingsWindow::Texiao)
      link = &open<sub_window_texiao_set>(which);
    else
      link = &open<sub_window_highmode_set>(which);
    // The link type is not a component itself, so the cast gets at the window behind it. It must
    // be taken before the event, while the window still exists.
    juce::Component::SafePointer<juce::Component> alive(dynamic_cast<juce::Component*>(link));
    state().handleEvent(1);
    EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; })) << "closed by DeviceLost";
    EXPECT_EQ(page_->settingsWindow(which), nullptr);
    // Brings the device back for the next round, whose window has to open on a connected page.
    plug(kR7S);
  }
}

// --- reverb -------------------------------------------------------------------------------

TEST_F(SettingsWindows, ReverbControlsWriteTheirBytesAndKnobTwoLabelFollowsTheHardware) {
  const struct {
    Model model;
    // The block holds 10 for every model. The older R700 shows that number itself, the others show
    // 9.
    const char* knob2Label;  // at 10
  } cases[] = {{kOlderR700, "10"}, {kNewerR700, "9"}, {kR7S, "9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.name);
    const uint8_t start[6] = {8, 8, 3, 10, 10, 10};
    // Put back in each round, because the moves below leave other values behind; without it the
    // second model would start at 12 on this knob.
    std::copy(std::begin(start), std::end(start), device_.block.begin());
    plug(c.model);
    auto& window = open<sub_window_reb_set>(SettingsWindow::Reverb);
    norix_reb_set& view = window.content();
    EXPECT_EQ(view.knob(1).getValue(), 10);
    EXPECT_EQ(view.knobLabel(1), c.knob2Label);

    const int before = sends();
    // Each value differs from its start value, for instance 8 to 16 for the first slider and 10 to
    // 12 for the last knob. Six moves therefore have to give exactly six sends.
    const struct {
      juce::Slider* control;
      double value;
      size_t byte;
    } moves[] = {{&view.slider(0), 16, 0}, {&view.slider(1), 3, 1}, {&view.slider(2), 6, 2},
                 {&view.slider(3), 1, 3},  {&view.knob(0), 20, 4},  {&view.knob(1), 12, 5}};
    for (const auto& m : moves) {
      // The synchronous notification runs the control's handler before setValue returns, so the
      // device can be checked without pumping messages.
      m.control->setValue(m.value, juce::sendNotificationSync);
      EXPECT_EQ(device_.block[m.byte], uint8_t(m.value)) << "byte " << m.byte;
    }
    EXPECT_EQ(sends(), before + 6);
    // The slider's range ends at 6, so 9 is held at 6. The block already has 6 from the move
    // before, and the send count has to stay where it was.
    view.slider(2).setValue(9, juce::sendNotificationSync);
    EXPECT_EQ(device_.block[2], 6) << "slider 3 stops at 6";
    EXPECT_EQ(sends(), before + 6) << "a value the block has sends nothing";
    screenshot(window, std::string("settings_reverb_") + c.model.name + ".png");
    window.closeWindow();
    pumpFor(50);
  }
}

// --- EQ and bass/treble ---------------------------------------------------------------

TEST_F(SettingsWindows, EqVariesByModel) {
  // What can differ between models: the on/off toggle, the extra knob with its label and caption,
  // the reset button, the height and the band captions. In this table a model has either the extra
  // knob or the reset button.
  const struct {
    Model model;
    bool toggle, extra, reset;
    int height;
    const char* firstCaption;
    const char* lastCaption;
  } cases[] = {
      {kOlderR700, true, true, false, 330, "100", "2K"},
      {kNewerR700, true, false, true, 340, "63", "4K"},
      {kR7S, false, false, true, 340, "63", "4K"},
      {kR6S, false, false, true, 340, "63", "4K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.name);
    plug(c.model);
    auto& window = open<sub_window_eq_set>(SettingsWindow::Eq);
    norix_eq_set& view = window.content();
    EXPECT_EQ(view.eqToggle().isVisible(), c.toggle);
    EXPECT_EQ(view.extraKnob().isVisible(), c.extra);
    EXPECT_EQ(view.extraLabelVisible(), c.extra);
    EXPECT_EQ(view.extraCaption().isVisible(), c.extra) << "the extra knob is captioned as the bands are";
    if (c.extra) {
      EXPECT_EQ(view.extraCaption().getText(), juce::String::fromUTF8("强度"));
      // The caption is checked against its neighbours as well: it must not cover the knob or the
      // toggle, and it has to stand centred above the knob.
      const juce::Rectangle<int> caption = view.extraCaption().getBounds(), knob = view.extraKnob().getBounds();
      EXPECT_FALSE(caption.intersects(knob));
      EXPECT_FALSE(caption.intersects(view.eqToggle().getBounds()));
      EXPECT_LE(caption.getBottom(), knob.getY()) << "above its knob";
      EXPECT_EQ(caption.getCentreX(), knob.getCentreX());
    }
    EXPECT_EQ(view.resetButton().isVisible(), c.reset);
    EXPECT_EQ(view.getHeight(), c.height);
    // Indexes 0 and 6 are the first and last of the seven bands; between them they show which set
    // of frequencies is in use.
    EXPECT_EQ(view.bandCaption(0), c.firstCaption);
    EXPECT_EQ(view.bandCaption(6), c.lastCaption);
    screenshot(window, std::string("settings_eq_") + c.model.name + ".png");
    window.closeWindow();
    pumpFor(50);
  }
}

TEST_F(SettingsWindows, EqOffDisablesBandsExtraResetAndBothBassTrebleKnobs) {
  // The older R700 is the model with both the toggle and the extra knob, so one window can show
  // everything that switching off affects.
  plug(kOlderR700);
  auto& eq = open<sub_window_eq_set>(SettingsWindow::Eq);
  norix_eq_set& view = eq.content();
  view.band(0).setValue(5, juce::sendNotificationSync);
  EXPECT_EQ(device_.block[para::kEqBands], 29) << "gain + 24";
  EXPECT_EQ(view.bandLabel(0), "5");
  view.extraKnob().setValue(8, juce::sendNotificationSync);
  EXPECT_EQ(device_.block[para::kEqExtraLevel], 8);

  // triggerClick posts the click as a message and returns at once, unlike setValue above, so the
  // loop has to run before the byte is checked.
  view.eqToggle().triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kEqOn], 0);
  for (int i = 0; i < kEqBands; ++i) EXPECT_FALSE(view.band(i).isEnabled()) << "band " << i;
  EXPECT_FALSE(view.extraKnob().isEnabled());
  // This model does not show the reset button, but it has to be disabled along with the rest all
  // the same.
  EXPECT_FALSE(view.resetButton().isEnabled());
  eq.closeWindow();
  pumpFor(50);

  auto& bass = open<sub_window_eq2_set>(SettingsWindow::BassTreble);
  EXPECT_FALSE(bass.content().knob(0).isEnabled());
  EXPECT_FALSE(bass.content().knob(1).isEnabled());
  // The bass/treble window has no toggle of its own in this test; it follows the EQ byte, here
  // through a change that comes from the device while the window is open.
  deviceChanges(para::kEqOn, 1);
  EXPECT_TRUE(bass.content().knob(0).isEnabled()) << "EQ on again, from the device";
  EXPECT_TRUE(bass.content().knob(1).isEnabled());
  // The lowest value is chosen on purpose: -4 + 4 = 0 is the smallest byte that can be stored, and
  // 3 becomes 7 for the treble knob.
  bass.content().knob(0).setValue(-4, juce::sendNotificationSync);
  bass.content().knob(1).setValue(3, juce::sendNotificationSync);
  EXPECT_EQ(device_.block[para::kBass], 0) << "value + 4";
  EXPECT_EQ(device_.block[para::kTreble], 7);
  EXPECT_EQ(bass.content().knobLabel(0), "-4");
  screenshot(bass, "settings_bass_treble.png");
}

TEST_F(SettingsWindows, ResetSetsEveryBandFlatInOneSend) {
  plug(kR7S);
  auto& eq = open<sub_window_eq_set>(SettingsWindow::Eq);
  norix_eq_set& view = eq.content();
  // Two bands are moved off flat, to 29 and 17 on the device, so the reset has something to
  // change. The count is noted after these two sends.
  view.band(3).setValue(5, juce::sendNotificationSync);
  view.band(6).setValue(-7, juce::sendNotificationSync);
  const int before = sends();
  view.resetButton().triggerClick();
  pumpFor(20);
  // All the bands are written into the block before it goes out. Setting the controls one by one
  // with notification would send once for each moved band.
  EXPECT_EQ(sends(), before + 1);
  for (int i = 0; i < kEqBands; ++i) {
    EXPECT_EQ(device_.block[para::kEqBands + size_t(i)], 24) << "band " << i;
    EXPECT_EQ(view.band(i).getValue(), 0);
    EXPECT_EQ(view.bandLabel(i), "0");
  }
  view.resetButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(sends(), before + 1) << "already flat: nothing sent";
}

// --- electric voice -----------------------------------------------------------------------

TEST_F(SettingsWindows, VoiceModesShowTheirGroupsAndKeepTheOthersBytes) {
  // Written before plug(), which leaves these bytes alone, so the window opens on a device that
  // already uses the electric voice with key 7.
  device_.block[para::kVoiceMode] = 1;
  device_.block[para::kElectricKey] = 7;
  device_.block[para::kElectricAmount] = 12;
  plug(kNewerR700);
  auto& window = open<sub_window_tone_set>(SettingsWindow::Tone);
  norix_tone_set& view = window.content();
  EXPECT_TRUE(view.keyToggle(7).getToggleState());
  EXPECT_TRUE(view.keyToggle(0).isVisible());
  EXPECT_TRUE(view.amountSlider().isVisible());
  EXPECT_EQ(view.amountLabel().getText(), "12");
  EXPECT_FALSE(view.changeToggle(0).isVisible());
  // The keys count semitones up from C, so index 1 is C# and index 10 is A#.
  EXPECT_EQ(view.keyToggle(1).getButtonText(), "C#");
  EXPECT_EQ(view.keyToggle(10).getButtonText(), "A#");
  // Selected, every key's note stays readable: the tick (the near-white pixels of the key
  // drawn without its note) lies outside the note (the pixels its text changes).
  for (int k = 0; k < kVoiceKeys; ++k) {
    juce::ToggleButton& key = view.keyToggle(k);
    // Changes the drawing and nothing else: without notification no key is sent to the device
    // while the loop runs through them all.
    key.setToggleState(true, juce::dontSendNotification);
    const juce::String note = key.getButtonText();
    // Two pictures of the same key, with and without its text. Where they differ is the note; what
    // is bright in the second picture is the tick.
    const juce::Image named = key.createComponentSnapshot(key.getLocalBounds(), true, 1.0f);
    key.setButtonText({});
    const juce::Image bare = key.createComponentSnapshot(key.getLocalBounds(), true, 1.0f);
    key.setButtonText(note);
    juce::Rectangle<int> noteBox;
    int tickPixels = 0;
    for (int y = 0; y < bare.getHeight(); ++y)
      for (int x = 0; x < bare.getWidth(); ++x) {
        const juce::Colour a = named.getPixelAt(x, y), b = bare.getPixelAt(x, y);
        // Small differences in brightness are ignored, and the remaining pixels are gathered into
        // one box around the note. The first pixel starts the box, because a union with an empty
        // rectangle is not meant to count.
        if (std::abs(a.getPerceivedBrightness() - b.getPerceivedBrightness()) > 0.1f)
          noteBox = noteBox.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1) : noteBox.getUnion({x, y, 1, 1});
      }
    // Without this check a note that is not drawn at all would pass, since an empty box contains
    // no pixel.
    ASSERT_FALSE(noteBox.isEmpty()) << note;
    for (int y = 0; y < bare.getHeight(); ++y)
      for (int x = 0; x < bare.getWidth(); ++x)
        if (bare.getPixelAt(x, y).getPerceivedBrightness() > 0.85f) {
          ++tickPixels;
          EXPECT_FALSE(noteBox.contains(x, y)) << note << ": tick at " << x << "," << y << " in " << noteBox.toString();
        }
    // The same guard for the tick: if no near-white pixel were found, the check inside the loop
    // would not have run once.
    EXPECT_GT(tickPixels, 0) << note << " is ticked";
  }
  view.keyToggle(7).setToggleState(true, juce::dontSendNotification);  // the device's key again
  screenshot(window, "settings_tone_electric.png");

  view.keyToggle(2).triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kElectricKey], 2);
  EXPECT_EQ(device_.block[para::kVoiceMode], 1) << "a key writes only its byte";

  // Mode 2 swaps the groups: the keys and the amount go, the voice types appear. The key chosen a
  // moment ago has to survive in its byte, so that it is still there when the user returns to mode
  // 1.
  view.modeToggle(2).triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kVoiceMode], 2);
  EXPECT_EQ(device_.block[para::kElectricKey], 2) << "byte 24 keeps its value";
  for (int k = 0; k < kVoiceKeys; ++k) EXPECT_FALSE(view.keyToggle(k).isVisible()) << "key " << k;
  EXPECT_FALSE(view.amountSlider().isVisible());
  EXPECT_FALSE(view.amountLabel().isVisible());
  for (int c = 0; c < kVoiceChangeTypes; ++c) EXPECT_TRUE(view.changeToggle(c).isVisible()) << "type " << c;
  view.changeToggle(3).triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kVoiceChangeType], 3);
  screenshot(window, "settings_tone_change.png");

  // Mode 0 switches the voice off, and neither group is left on the screen.
  view.modeToggle(0).triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kVoiceMode], 0);
  EXPECT_FALSE(view.changeToggle(0).isVisible());
  EXPECT_FALSE(view.keyToggle(0).isVisible());
  screenshot(window, "settings_tone_off.png");
}

// --- special effects ------------------------------------------------------------------

TEST_F(SettingsWindows, EffectButtonsAndWindowSizeByModel) {
  const struct {
    Model model;
    // The newer R700 starts at effect 3, so its first two buttons are hidden rather than
    // renumbered: effect 3 is still the button at index 2.
    std::vector<int> shown;  // effect numbers
    int width, height;
    int titleWidth;
  } cases[] = {
      {kOlderR700, {1, 2, 3, 4, 5, 6}, 335, 423, 335},
      {kNewerR700, {3, 4, 5, 6}, 335, 423, 335},
      {kR7S, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 422, 354, 422},
      {kR6S, {1, 2, 3, 4, 5, 6, 7, 8}, 556, 283, 556},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.name);
    plug(c.model);
    auto& window = open<sub_window_texiao_set>(SettingsWindow::Texiao);
    norix_texiao_set& view = window.content();
    EXPECT_EQ(view.getWidth(), c.width);
    EXPECT_EQ(view.getHeight(), c.height);
    // The strip's width has to match the content's, or the title bar would end short of the
    // window's edge or run past it.
    EXPECT_EQ(texiaoTitleStrip(view.layout()).size.width, c.titleWidth);
    for (int n = 1; n <= kEffectButtons; ++n) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), n) != c.shown.end();
      EXPECT_EQ(view.effectButton(n - 1).isVisible(), shown) << "effect " << n;
      if (shown) {
        // The window's size and the grid of buttons change together with the model. This catches a
        // button that is visible but placed for another model's larger window.
        EXPECT_TRUE(view.getLocalBounds().contains(view.effectButton(n - 1).getBounds())) << "effect " << n;
      }
    }
    screenshot(window, std::string("settings_texiao_") + c.model.name + ".png");
    window.closeWindow();
    pumpFor(50);
  }
}

TEST_F(SettingsWindows, EffectButtonsShowSlotNamesSelectAndAskForReplacement) {
  // Slot 2 named "掌声" in GBK; slot 5's length says 14, of which 10 count.
  const uint8_t gbk[] = {0xD5, 0xC6, 0xC9, 0xF9};
  // Each slot takes 11 bytes, a length followed by ten bytes of name. Slot 2 therefore begins at 1
  // x 11 = 11 with its text at 12, and slot 5 at 4 x 11 = 44 with its text at 45.
  device_.block[para::kEffectNames + 11] = 4;
  std::memcpy(device_.block.data() + para::kEffectNames + 12, gbk, 4);
  // A length of 14 would reach four bytes into the next slot. The name has to stop after the ten
  // bytes that belong to it.
  device_.block[para::kEffectNames + 44] = 14;
  std::memcpy(device_.block.data() + para::kEffectNames + 45, "ABCDEFGHIJ", 10);
  device_.block[para::kSelectedEffect] = 1;
  plug(kR7S);

  int openedSlot = 0;
  juce::Point<int> openedAt;
  // The opener stands in for the real replacement window and notes what it was asked for. It
  // refers to this test's local variables, so it must be removed before they go; that happens
  // after the right-click checks.
  setTexiaoReplacementOpener([&](hard_panel&, int slot, juce::Point<int> at) {
    openedSlot = slot;
    openedAt = at;
  });
  auto& window = open<sub_window_texiao_set>(SettingsWindow::Texiao);
  norix_texiao_set& view = window.content();
  EXPECT_EQ(view.effectButton(1).getButtonText(), juce::String::fromUTF8("掌声"));
  EXPECT_EQ(view.effectButton(4).getButtonText(), "ABCDEFGHIJ");
  EXPECT_EQ(view.effectButton(0).getButtonText(), juce::String::fromUTF8("特效1")) << "an empty slot keeps its title";
  EXPECT_TRUE(view.effectButton(0).getToggleState());

  // Index 6 is effect 7. The selection has to move both in the block and on the screen, so the old
  // button's state is checked too.
  view.effectButton(6).triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kSelectedEffect], 7);
  EXPECT_TRUE(view.effectButton(6).getToggleState());
  EXPECT_FALSE(view.effectButton(0).getToggleState());

  view.volumeSlider().setValue(9, juce::sendNotificationSync);
  EXPECT_EQ(device_.block[para::kEffectVolume], 9);
  EXPECT_EQ(view.volumeLabel(), "9");
  EXPECT_EQ(view.volumeCaption(), juce::String::fromUTF8("特效音量")) << "the slider says what it sets";

  // A right-click on effect 5, through the X server: remembered, and the
  // replacement window asked for at the screen position of button 1.
  const int before = sends();
  const juce::Point<int> at = view.effectButton(4).getScreenBounds().getCentre();
  // A real mouse event is needed, because triggerClick cannot say which button was pressed. The
  // position is the screen's, as xdotool expects.
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 3").c_str()), 0);
  EXPECT_TRUE(pumpUntil([&] { return openedSlot != 0; }));
  pumpFor(20);
  EXPECT_EQ(view.replacementSlot(), 5);
  EXPECT_EQ(openedSlot, 5);
  // The place is measured from button 1 and not from the button that was clicked, so the
  // replacement window opens at the same spot for every effect.
  EXPECT_EQ(openedAt, view.effectButton(0).getScreenPosition());
  EXPECT_EQ(device_.block[para::kSelectedEffect], 7) << "a right-click selects nothing";
  EXPECT_EQ(sends(), before);
  setTexiaoReplacementOpener({});

  // A download's progress reaches the open replacement window through this one.
  struct Listener : juce::MessageListener {
    int progress = 0;
    void handleMessage(const juce::Message& m) override {
      if (const my_message* note = asNotification(m); note && note->command == kNewProcess) ++progress;
    }
  };
  auto replacement = std::make_unique<Listener>();
  setTexiaoReplacementWindow(replacement.get());
  // The event goes to the page's state, from there to the open effects window, and that passes it
  // on to the listener registered above.
  state().handleEvent(5);  // UpdateProgress
  EXPECT_TRUE(pumpUntil([&] { return replacement->progress == 1; }));
  // The listener is deleted without being unregistered. The stored link has to notice this by
  // itself: the next event must not touch it, and the getter has to answer null.
  replacement.reset();
  state().handleEvent(5);
  pumpFor(30);
  EXPECT_EQ(texiaoReplacementWindow(), nullptr) << "a replacement window that is gone is not reached";
}

// --- advanced -----------------------------------------------------------------------------

TEST_F(SettingsWindows, AdvancedPagesByModelAndProjectionReachesTheMainPage) {
  for (const Model& model : {kNewerR700, kR7S}) {
    SCOPED_TRACE(model.name);
    plug(model);
    auto& window = open<sub_window_highmode_set>(SettingsWindow::Advanced);
    norix_highmode_set& view = window.content();
    const bool r7s = std::string(model.type) == "R7S";
    EXPECT_TRUE(view.tab(AdvancedPage::Projection).isVisible());
    // A single tab sits lower, at 51. With three tabs the projection tab moves up to 22 to make
    // room for the others.
    EXPECT_EQ(view.tab(AdvancedPage::Projection).getPosition(), r7s ? juce::Point<int>(24, 22) : juce::Point<int>(24, 51));
    EXPECT_EQ(view.tab(AdvancedPage::Smart).isVisible(), r7s);
    EXPECT_EQ(view.tab(AdvancedPage::Sampling).isVisible(), r7s);
    EXPECT_TRUE(view.choice(AdvancedPage::Projection, 0).isVisible());
    EXPECT_FALSE(view.choice(AdvancedPage::Smart, 0).isVisible()) << "only the current page's toggles";

    const int before = left_.newPara;
    view.choice(AdvancedPage::Projection, 1).triggerClick();
    pumpFor(30);
    EXPECT_EQ(device_.block[para::kProjection], 1);
    EXPECT_EQ(left_.newPara, before + 1) << "the main page hears of the sent change of byte 37";
    // The byte is already 1, so this click changes nothing in the block. As nothing is sent, the
    // main page must not be told a second time.
    view.choice(AdvancedPage::Projection, 1).triggerClick();
    pumpFor(30);
    EXPECT_EQ(left_.newPara, before + 1) << "nothing sent, nothing told";
    screenshot(window, std::string("settings_advanced_") + model.name + ".png");

    if (r7s) {
      view.tab(AdvancedPage::Smart).triggerClick();
      pumpFor(20);
      EXPECT_EQ(view.shownPage(), AdvancedPage::Smart);
      EXPECT_FALSE(view.choice(AdvancedPage::Projection, 0).isVisible());
      view.choice(AdvancedPage::Smart, 1).triggerClick();
      pumpFor(20);
      // The order of the smart choices is the reverse of their values: choice 1 writes 0 and
      // choice 0 writes 1. A refresh has to turn it round in the same way.
      EXPECT_EQ(device_.block[para::kAdvancedSmart], 0) << "the second smart choice writes 0";
      view.choice(AdvancedPage::Smart, 0).triggerClick();
      pumpFor(20);
      EXPECT_EQ(device_.block[para::kAdvancedSmart], 1);
      screenshot(window, "settings_advanced_r7s_smart.png");
      view.tab(AdvancedPage::Sampling).triggerClick();
      pumpFor(20);
      view.choice(AdvancedPage::Sampling, 2).triggerClick();
      pumpFor(20);
      EXPECT_EQ(device_.block[para::kAdvancedSampling], 2);
      // Two smart changes and one sampling change have been sent since, and the count still stands
      // at the single projection change.
      EXPECT_EQ(left_.newPara, before + 1) << "other pages' bytes are not the main page's";
      screenshot(window, "settings_advanced_r7s_sampling.png");
    }
    window.closeWindow();
    pumpFor(50);
    // The device is shared by both rounds. If the byte stayed 1, the next model's first click on
    // "on" would change nothing and the expected notice would not come.
    device_.block[para::kProjection] = 0;
  }
}

// --- device information -----------------------------------------------------------------

TEST_F(SettingsWindows, DeviceInformationRowsAndTheirRefresh) {
  // Opened without a device and through the page's own method, to show what the rows hold before
  // any information has been read.
  EXPECT_TRUE(page_->openDeviceInfoWindow());
  auto* window = dynamic_cast<sub_window_deviceinfo_set*>(page_->settingsWindow(SettingsWindow::DeviceInfo));
  ASSERT_NE(window, nullptr);
  const char* captions[] = {"名字：", "型号：", "固件版本：", "硬件版本：", "序列号："};
  for (int r = 0; r < kDeviceInfoRows; ++r) {
    EXPECT_EQ(window->content().caption(r), juce::String::fromUTF8(captions[r]));
    EXPECT_EQ(window->content().value(r), " ") << "no device: a single space";
  }
  screenshot(*window, "settings_device_info_none.png");

  plug(kR6S);
  // The device's name in GBK: "声卡".
  const uint8_t gbk[] = {0xC9, 0xF9, 0xBF, 0xA8, 0};
  // The array includes its own zero, so five bytes are copied: they cover "Velmo" exactly and end
  // the new text after its two characters.
  std::memcpy(device_.info.data() + info::kName, gbk, sizeof gbk);
  // The information event alone, with no block event after it: the rows have to refresh from this
  // one.
  state().handleEvent(2);
  EXPECT_TRUE(pumpUntil([&] { return window->content().value(0) == juce::String::fromUTF8("声卡"); }))
      << "refreshed on hard_have_new_device_info, converted from the code page";
  EXPECT_EQ(window->content().value(1), "R6S");
  EXPECT_EQ(window->content().value(2), "1.0.6");
  EXPECT_EQ(window->content().value(3), "4.1.0");
  EXPECT_EQ(window->content().value(4), "VM0001");
  screenshot(*window, "settings_device_info.png");
  state().handleEvent(1);
  EXPECT_TRUE(pumpUntil([&] { return window->content().value(0) == " "; })) << "gone again";
}

// --- firmware update -----------------------------------------------------------------------

TEST(UpdateDescription, LineCountAndWindowHeight) {
  const std::string crs(1024, '\r');
  const std::string longLine(100, 'a');
  const std::string full(1024, 'b');  // no terminating zero within the field
  // The first line begins ten columns in, after the heading: 10 + 25 = 35 still fits and 10 + 26 =
  // 36 wraps. Of 100 letters 26 go on the first line and the other 74 need three more, which makes
  // four.
  const struct {
    std::string text;
    int lines;
    const char* why;
  } cases[] = {
      {"", 1, "empty"},
      {"a\r\nb\r\nc", 3, "three one-letter lines"},
      {longLine, 4, "100 characters: the first line wraps after 26"},
      {std::string(25, 'a'), 1, "column 35 does not wrap yet"},
      {std::string(26, 'a'), 2, "column 36 does"},
      {"a\rb", 1, "a lone CR is two columns"},
      {crs, 20, "1024 CRs stop at 20 lines"},
      {full, 20, "1024 bytes without a zero"},
      {std::string("a\0\r\nb", 5), 1, "a zero byte ends the text"},
  };
  // The length is passed along with the pointer, because one text has a zero in its middle and
  // another fills its whole field without one. The count has to stop at whichever comes first, the
  // zero or the length.
  for (const auto& c : cases) EXPECT_EQ(descriptionLineCount(c.text.data(), c.text.size()), c.lines) << c.why;
  EXPECT_EQ(updateWindowHeight(3), 265);
  // A CR is looked at together with the byte after it, to recognise a line end. Here it is the
  // last byte allowed, so there is no next one to look at.
  EXPECT_EQ(descriptionLineCount("x\r", 2), 1) << "a CR at the end, nothing read past it";
}

// Adds an update offer to the common fixture. A test calls offer() first, which plugs in a newer
// R700 and opens the window; the other helpers use window_ and need it set.
class UpdateWindow : public SettingsWindows {
 protected:
  void offer(const std::string& description) {
    std::strcpy(device_.update.firmware.data(), "1.1.0");
    std::strcpy(device_.update.hardware.data(), "4.1.0");
    // The device's texts are in the ANSI code page.
    const std::string ansi = codepage::utf8ToAnsi(description);
    device_.update.description.fill(0);
    // Limited to the size of the field: a longer text is cut, and one that fills the field leaves
    // no terminating zero. The fill before it clears the rest for shorter texts.
    std::memcpy(device_.update.description.data(), ansi.data(), std::min(ansi.size(), device_.update.description.size()));
    // The handshake is set before plug() reads the block, so the window opens with the offer
    // already standing and its upgrade button usable.
    device_.block[para::kUpdateHandshake] = 1;
    plug(kNewerR700);
    state().handleEvent(6);  // UpdateOffer
    ASSERT_TRUE(page_->openUpdateWindow());
    window_ = dynamic_cast<sub_window_update_set*>(page_->settingsWindow(SettingsWindow::Update));
    ASSERT_NE(window_, nullptr);
    pumpFor(50);
  }
  // Progress is given in thousandths, so 453 means 45.3%. The value is put on the device first,
  // because the event makes the panel read it from there.
  void progress(int32_t value) {
    device_.update.progress = value;
    state().handleEvent(5);
    pumpFor(20);
  }
  norix_update_set& view() { return window_->content(); }

  sub_window_update_set* window_ = nullptr;
};

TEST_F(UpdateWindow, ShowsTheOfferWithHeightByItsLines) {
  offer("修复问题\r\n更稳定\r\nx");
  EXPECT_EQ(view().lineCount(), 3);
  EXPECT_EQ(view().getHeight(), 265);
  EXPECT_EQ(view().getWidth(), 330);
  EXPECT_EQ(view().barText(), juce::String::fromUTF8("等待升级"));
  EXPECT_TRUE(view().descriptionText().startsWith(juce::String::fromUTF8("升级内容:")));
  screenshot(*window_, "settings_update_offer.png");
}

TEST_F(UpdateWindow, UpgradeTwiceSendsOnceAndProgressRunsToTheCountdown) {
  offer("a\r\nb\r\nc");
  const int before = sends();
  view().upgradeButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(device_.block[para::kUpdateHandshake], 2);
  EXPECT_EQ(sends(), before + 1);
  EXPECT_FALSE(view().upgradeButton().isEnabled());
  EXPECT_FALSE(view().cancelButton().isEnabled());
  // The second click (as if the button could still be reached) finds byte 52 = 2.
  view().upgradeButton().setEnabled(true);
  view().upgradeButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(sends(), before + 1) << "the second click sends nothing";

  // A pixel of the bar an eighth of its width in, at half its height: filled from the first tenths on.
  const auto barPixel = [&] {
    juce::ProgressBar& bar = view().bar();
    return bar.createComponentSnapshot(bar.getLocalBounds()).getPixelAt(bar.getWidth() / 8, bar.getHeight() / 2);
  };
  // The colour of the empty bar, taken before any progress, to compare the filled one with.
  const juce::Colour track = barPixel();
  // At 0 the device is still erasing, which has its own text and does not yet count as busy.
  progress(0);
  EXPECT_EQ(view().barText(), juce::String::fromUTF8("擦除设备程序"));
  EXPECT_FALSE(view().busy());
  progress(453);
  EXPECT_EQ(view().barText(), "45.3%") << "with its tenth, as the replacement window writes it";
  progress(500);
  // Whole percentages are written without a decimal: 500 gives "50%", while 453 above gives
  // "45.3%".
  EXPECT_EQ(view().barText(), "50%");
  EXPECT_TRUE(view().busy());
  EXPECT_DOUBLE_EQ(view().barFill(), 0.5);
  // The bar moves towards its value over a few frames.
  EXPECT_TRUE(pumpUntil([&] { return barPixel().getPerceivedBrightness() > track.getPerceivedBrightness() + 0.2f; },
                        3000))
      << "the fill stands out from its track";
  screenshot(*window_, "settings_update_busy.png");
  {
    // The log lives in this block alone, so the observer is gone before the completion part
    // begins.
    AlertLog alerts;
    window_->closeButtonPressed();
    pumpFor(20);
    ASSERT_EQ(alerts.texts.size(), 1u);
    EXPECT_EQ(alerts.texts[0], juce::String::fromUTF8("正在升级主机固件，请勿关闭！"));
    EXPECT_EQ(page_->settingsWindow(SettingsWindow::Update), window_) << "busy: still open";
  }

  // Taken before the last progress value, so the times below include the whole first second of the
  // countdown.
  const juce::uint32 start = juce::Time::getMillisecondCounter();
  // 999 already counts as the end; the update does not wait for a 1000 that may not be reported.
  progress(999);
  EXPECT_FALSE(view().busy());
  EXPECT_EQ(view().barText(), juce::String::fromUTF8("升级完成！3秒后关闭"));
  EXPECT_TRUE(view().countdownRunning());
  screenshot(*window_, "settings_update_done.png");
  // A late or repeated report must not bring the window back to busy, which would lock its close
  // button after the update has finished.
  progress(400);
  EXPECT_EQ(view().barText(), juce::String::fromUTF8("升级完成！3秒后关闭")) << "a value going back changes nothing";
  EXPECT_FALSE(view().busy());

  // The countdown, one second apart: 2, 1, then the window closes.
  juce::Component::SafePointer<juce::Component> alive(window_);
  EXPECT_TRUE(pumpUntil([&] { return view().barText() == juce::String::fromUTF8("升级完成！2秒后关闭"); }, 3000));
  const juce::uint32 two = juce::Time::getMillisecondCounter() - start;
  EXPECT_TRUE(pumpUntil([&] { return view().barText() == juce::String::fromUTF8("升级完成！1秒后关闭"); }, 3000));
  const juce::uint32 one = juce::Time::getMillisecondCounter() - start;
  EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; }, 3000)) << "closed three seconds after completion";
  const juce::uint32 closed = juce::Time::getMillisecondCounter() - start;
  // One second apart at least; a loaded machine may only be late.
  EXPECT_GE(two, 900u);
  EXPECT_GE(one - two, 900u);
  EXPECT_GE(closed - one, 900u);
  EXPECT_LT(closed, 4500u);
  EXPECT_EQ(page_->settingsWindow(SettingsWindow::Update), nullptr);
}

TEST_F(UpdateWindow, ProgressBeyondTheEndAndABadDescriptionNeverTrap) {
  std::string crs(1024, '\r');
  // Nothing but carriage returns: at two columns each they would fill far more than 20 lines, so
  // this reaches the limit on the window's height.
  offer(crs);
  EXPECT_EQ(view().lineCount(), 20);
  // 20 lines give 520 and 3 lines give 265, so the 17 lines between them add 255 pixels, 15 for
  // each.
  EXPECT_EQ(view().getHeight(), 520);
  view().upgradeButton().triggerClick();
  pumpFor(20);
  progress(700);
  // A value far above the scale ends the update like 999 does, and the bar stops at full instead
  // of being handed 5.0.
  progress(5000);
  EXPECT_FALSE(view().busy()) << "beyond 1000 counts as done";
  EXPECT_DOUBLE_EQ(view().barFill(), 1.0);
  // A negative value after the end is ignored in the same way as one that goes back.
  progress(-3);
  EXPECT_FALSE(view().busy());
  juce::Component::SafePointer<juce::Component> alive(window_);
  // Closed by hand right away, without waiting for the countdown, which must not stop the window
  // from going.
  window_->closeButtonPressed();
  EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; })) << "done: the close button closes it";
}

TEST_F(UpdateWindow, DeviceLostWhileBusyLeavesItDisabledAndClosable) {
  offer("x");
  view().upgradeButton().triggerClick();
  pumpFor(20);
  progress(300);
  ASSERT_TRUE(view().busy());
  {
    // The log is set up before the event, because the message comes as soon as the device is lost;
    // without an observer it would open a modal box in the middle of the test.
    AlertLog alerts;
    state().handleEvent(1);  // DeviceLost
    pumpFor(20);
    EXPECT_FALSE(view().isEnabled());
    // Staying busy would be a trap for the user: no more progress can come, and a busy window
    // refuses to close.
    EXPECT_FALSE(view().busy()) << "an update without its device cannot finish";
    EXPECT_EQ(view().barText(), juce::String::fromUTF8("升级失败"));
    ASSERT_EQ(alerts.texts.size(), 1u) << "the user is told that it failed and what to do";
    EXPECT_TRUE(alerts.texts[0].contains(juce::String::fromUTF8("升级失败")));
    EXPECT_TRUE(alerts.texts[0].contains(juce::String::fromUTF8("再试")));
  }
  screenshot(*window_, "settings_update_failed.png");

  // Back with the offer standing: the update can start again, the bar still says what happened.
  device_.block[para::kUpdateHandshake] = 1;
  plug(kNewerR700);
  EXPECT_TRUE(view().isEnabled());
  EXPECT_TRUE(view().upgradeButton().isEnabled());
  EXPECT_EQ(view().barText(), juce::String::fromUTF8("升级失败"));

  // The device goes away a second time, now with no update running. The window has to close
  // without the busy refusal, so the new log must stay empty.
  state().handleEvent(1);
  pumpFor(20);
  juce::Component::SafePointer<juce::Component> alive(window_);
  AlertLog alerts;
  window_->closeButtonPressed();
  EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; }));
  EXPECT_TRUE(alerts.texts.empty());
}

// --- both layouts -------------------------------------------------------------------------

TEST_F(SettingsWindows, NormalLayoutScreenshots) {
  // The same windows as in the tests above, now in the larger layout. Nothing is asserted beyond
  // their opening; the pictures are for looking at.
  selectLayout(LayoutKind::Normal);
  for (const Model& model : kModels) {
    plug(model);
    auto& reverb = open<sub_window_reb_set>(SettingsWindow::Reverb);
    screenshot(reverb, std::string("settings_reverb_") + model.name + "_normal.png");
    reverb.closeWindow();
    pumpFor(30);
    auto& eq = open<sub_window_eq_set>(SettingsWindow::Eq);
    screenshot(eq, std::string("settings_eq_") + model.name + "_normal.png");
    eq.closeWindow();
    pumpFor(30);
    auto& texiao = open<sub_window_texiao_set>(SettingsWindow::Texiao);
    screenshot(texiao, std::string("settings_texiao_") + model.name + "_normal.png");
    texiao.closeWindow();
    pumpFor(30);
  }
  // The last model plugged in the loop is still connected, so the two remaining windows are
  // pictured once, for the R6S.
  auto& tone = open<sub_window_tone_set>(SettingsWindow::Tone);
  screenshot(tone, "settings_tone_normal.png");
  tone.closeWindow();
  auto& bass = open<sub_window_eq2_set>(SettingsWindow::BassTreble);
  screenshot(bass, "settings_bass_treble_normal.png");
  bass.closeWindow();
  pumpFor(30);
  // Puts back the layout the other tests use. SetUp selects it as well, so a test that ends early
  // does not pass the normal layout on.
  selectLayout(LayoutKind::Small);
}

}  // namespace
}  // namespace norix::panel
