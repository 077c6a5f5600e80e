// The settings windows end to end: the panel's main window in this process
// under a private X server, the HID library of the program folder, norixd with
// a virtual device. Every window is opened the way a user opens it (its button
// on the hardware page, Ctrl+K, a double-click on the title bar, the maximise
// button) and one control in it is moved with the mouse through the X server;
// the device's own block, read through the admin socket, shows the change. A
// whole firmware update runs from the offer to the closed window, and the
// information window then shows the device's new firmware. Screenshots of the
// screen with each window go to the test artifacts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "common/ini_file.h"
#include "control_panel/hardware/deviceinfo_set.h"
#include "control_panel/hardware/eq2_set.h"
#include "control_panel/hardware/eq_set.h"
#include "control_panel/hardware/highmode_set.h"
#include "control_panel/hardware/reb_set.h"
#include "control_panel/hardware/texiao_set.h"
#include "control_panel/hardware/tone_set.h"
#include "control_panel/hardware/update_set.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/app/left_panel.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/gui_session.h"

namespace norix::panel {
namespace {

using testing::at;
using testing::click;
using testing::drag;
using testing::pumpFor;
using testing::pumpUntil;
using testing::saveScreen;
using testing::xdo;

namespace fs = std::filesystem;

// Filled by the environment before the first test; each test's norixd gets its own folder below
// it.
std::string gScratch;

// The folders and variables come first and the GUI session last, so that what the session starts
// or reads already sees them. TearDown goes the other way: the session ends before the folder it
// may still use is removed.
class DeviceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = testing::makeTemporaryFolder("settings-device-test");
    // The list includes "hidctrllib.so" because these tests go through the real library, while
    // settings_windows_test.cpp hands the page its own exports and needs images alone.
    testing::makeProgramFolder(gScratch + "/app", {"ui", "img", "icon.png", "current_version.txt", "effect", "hidctrllib.so"});
    fs::create_directories(gScratch + "/home");
    setenv(kProgramFolderVariable, (gScratch + "/app").c_str(), 1);
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
// Registered while the globals are initialised, so it is in place before the tests run. GoogleTest
// takes ownership of the object; the pointer exists just to have something to initialise.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

// One norixd and one main window per test. A test calls start() itself, because the model and
// layout differ, and TearDown copes with a start() that stopped half way.
class SettingsWindowsOnDevice : public ::testing::Test {
 protected:
  // norixd with `model`, then the main window in `pmode`'s layout, found the device.
  void start(const char* model, const char* pmode) {
    norixd_ = std::make_unique<testing::Norixd>(gScratch + "/norixd-" + model,
                                                std::vector<std::string>{"--virtual", model});
    ASSERT_TRUE(norixd_->ready());
    // The variable has to be set before the window is built, so that the panel looks for its
    // device in this norixd's folder; TearDown takes it out again for the next test.
    setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
    // Also before the window: the layout is read from the settings file, so writing it later would
    // leave the window in the earlier layout.
    ini::writeString(programPath(kSettingsFile), "pset", "pmode", pmode);
    window_ = std::make_unique<MainHostWindow>();
    // Three conditions, since each covers something the tests use: a ready connection, a page that
    // accepts clicks, and a block whose scene byte is filled in, so values read from it are the
    // device's.
    ASSERT_TRUE(pumpUntil([&] {
      return page().state().connectionState() == ConnectionState::Ready && page().isEnabled() &&
             page().state().block()[para::kScene] != 0;
    })) << "the virtual device is found";
    window_->toFront(true);
    pumpFor(300);
  }
  void TearDown() override {
    // window_ is null when start() gave up early, and settingsWindow() gives null for a window
    // that is not open; both are passed over.
    for (int w = 0; w < int(SettingsWindow::Count); ++w)
      if (SettingsWindowLink* link = window_ ? page().settingsWindow(SettingsWindow(w)) : nullptr) link->closeWindow();
    // Closed windows are deleted from the message loop, so it has to run while the page they
    // belong to still exists. After that the main window goes, and norixd last, so the panel does
    // not lose its device while closing.
    pumpFor(100);
    window_.reset();
    if (norixd_) norixd_->stop();
    unsetenv("NORIX_RUNTIME_DIR");
  }

  hard_panel& page() { return window_->hardwarePage(); }
  // The centre of a settings button of the hardware page on the screen.
  juce::Point<int> button(SettingsWindow which) {
    return page().settingsButton(which).getScreenBounds().getCentre();
  }
  // The window its button opened, once it shows: on the screen and clear of its edges,
  // over its button's column (the page's settings buttons) and, when no wider than the
  // main window, within its width.
  template <typename Window>
  Window* opened(SettingsWindow which) {
    // Returns null after three seconds without the window. That is a usable answer, not a failure:
    // the older R700's bass/treble step expects it.
    Window* window = nullptr;
    pumpUntil([&] { return (window = dynamic_cast<Window*>(page().settingsWindow(which))) != nullptr; }, 3000);
    if (window == nullptr) return nullptr;
    // Leaves time for the window to be placed and painted before its bounds are measured and its
    // controls are clicked.
    pumpFor(200);
    const juce::Rectangle<int> bounds = window->getScreenBounds(), main = window_->getScreenBounds();
    const juce::Rectangle<int> screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_TRUE(screen.reduced(kScreenMargin).contains(bounds)) << window->getName() << " " << bounds.toString();
    // The remaining windows open from a key, the title bar or the maximise button, so there is no
    // button column for them to sit over.
    if (which == SettingsWindow::Reverb || which == SettingsWindow::Tone || which == SettingsWindow::Eq ||
        which == SettingsWindow::BassTreble || which == SettingsWindow::Texiao) {
      const int column = page().settingsButton(which).getScreenBounds().getCentreX();
      // The right edge of a rectangle is exclusive: a window at x 100 that is 300 wide covers
      // columns 100 to 399, so a button centre at 400 would already be beside it.
      EXPECT_TRUE(bounds.getX() <= column && column < bounds.getRight()) << window->getName() << " near its button";
    }
    if (bounds.getWidth() <= main.getWidth())
      EXPECT_TRUE(bounds.getX() >= main.getX() && bounds.getRight() <= main.getRight())
          << window->getName() << " " << bounds.toString() << " within the main window " << main.toString();
    return window;
  }
  // Waits until the device's byte `index` satisfies `ok`; its last value.
  int deviceByte(size_t index, const std::function<bool(int)>& ok) {
    // -1 means that no complete block was read. A real byte is 0 to 255, so the two cannot be
    // confused, and on a timeout the caller's EXPECT_EQ prints the last value the device had.
    int value = -1;
    pumpUntil([&] {
      const auto block = norixd_->deviceBlock();
      value = block.size() == kUiParaBlockBytes ? block[index] : -1;
      return value >= 0 && ok(value);
    }, 5000);
    return value;
  }
  void closeAndWait(juce::DocumentWindow& window) {
    // The pointer turns null when the window is deleted. After the click the wait looks at it
    // alone, because the reference may no longer be valid.
    juce::Component::SafePointer<juce::Component> alive(&window);
    click(window.getCloseButton()->getScreenBounds().getCentre());
    EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; }, 3000)) << "its close button closes it";
  }

  std::unique_ptr<testing::Norixd> norixd_;
  // Declared after norixd_, so it is destroyed before it.
  std::unique_ptr<MainHostWindow> window_;
};

struct ModelAndLayout {
  const char* model;  // norixd's --virtual
  const char* pmode;  // "1" small, "2" normal
  const char* layout;
};

// Runs the whole walk through the windows once for each pairing of model and layout listed at the
// instantiation below.
class EveryWindow : public SettingsWindowsOnDevice, public ::testing::WithParamInterface<ModelAndLayout> {};

TEST_P(EveryWindow, OpensFromThePageAndChangesTheDevice) {
  const ModelAndLayout& p = GetParam();
  start(p.model, p.pmode);
  const std::string layout = std::string(p.model) + "_" + p.layout;
  const bool olderR700 = std::string(p.model) == "r700-old";

  // Reverb: slider 1 clicked near its top.
  click(button(SettingsWindow::Reverb));
  auto* reverb = opened<sub_window_reb_set>(SettingsWindow::Reverb);
  ASSERT_NE(reverb, nullptr) << "the reverb button opens the reverb window";
  // Taken from the panel's copy of the block before the click, to prove that the click moved the
  // slider and did not just land on the value it already had.
  const int reverbBefore = page().state().block()[0];
  const auto slider = reverb->content().slider(0).getScreenBounds();
  // Twelve pixels inside the top edge gives a high value, but which one depends on the layout. The
  // expected byte is therefore read back from the slider and not worked out from pixels.
  click({slider.getCentreX(), slider.getY() + 12});
  const int reverbNow = int(reverb->content().slider(0).getValue());
  EXPECT_NE(reverbNow, reverbBefore);
  EXPECT_EQ(deviceByte(0, [&](int v) { return v == reverbNow; }), reverbNow) << "byte 0 on the device";
  saveScreen("device_reverb_" + layout + ".png");
  closeAndWait(*reverb);

  // EQ: band 1 clicked near its bottom.
  click(button(SettingsWindow::Eq));
  auto* eq = opened<sub_window_eq_set>(SettingsWindow::Eq);
  ASSERT_NE(eq, nullptr) << "the EQ button opens the EQ window";
  const auto band = eq->content().band(0).getScreenBounds();
  click({band.getCentreX(), band.getBottom() - 12});
  const int gain = int(eq->content().band(0).getValue());
  EXPECT_LT(gain, 0);
  // Gains can be negative and the byte cannot, so the device holds the gain plus 24: a gain of -20
  // arrives as 4, and a flat band is 24.
  EXPECT_EQ(deviceByte(para::kEqBands, [&](int v) { return v == gain + 24; }), gain + 24) << "byte 7 on the device";
  saveScreen("device_eq_" + layout + ".png");
  closeAndWait(*eq);

  // Bass/treble: the bass knob dragged up (the older R700 has no such window).
  click(button(SettingsWindow::BassTreble));
  // On the older R700 this waits out its full three seconds, as no window comes.
  auto* bass = opened<sub_window_eq2_set>(SettingsWindow::BassTreble);
  if (olderR700) {
    EXPECT_EQ(bass, nullptr) << "its button is disabled on the older R700";
  } else {
    ASSERT_NE(bass, nullptr) << "the bass/treble button opens its window";
    const auto knob = bass->content().knob(0).getScreenBounds();
    // Dragging upwards raises the knob; 60 pixels is enough to get above zero, which the next
    // check requires.
    drag(knob.getCentre(), knob.getCentre().translated(0, -60));
    const int bassValue = int(bass->content().knob(0).getValue());
    EXPECT_GT(bassValue, 0);
    // The same idea as for the bands with a smaller offset: a bass value of 3 is sent as 7.
    EXPECT_EQ(deviceByte(para::kBass, [&](int v) { return v == bassValue + 4; }), bassValue + 4) << "byte 39";
    saveScreen("device_bass_treble_" + layout + ".png");
    closeAndWait(*bass);
  }

  // Electric voice: the electric voice mode.
  click(button(SettingsWindow::Tone));
  auto* tone = opened<sub_window_tone_set>(SettingsWindow::Tone);
  ASSERT_NE(tone, nullptr) << "the electric voice button opens its window";
  click(tone->content().modeToggle(1).getScreenBounds().getCentre());
  EXPECT_EQ(deviceByte(para::kVoiceMode, [](int v) { return v == 1; }), 1) << "byte 22";
  EXPECT_TRUE(tone->content().keyToggle(0).isVisible());
  saveScreen("device_tone_" + layout + ".png");
  closeAndWait(*tone);

  // Special effects: effect 4, shown on every model.
  click(button(SettingsWindow::Texiao));
  auto* texiao = opened<sub_window_texiao_set>(SettingsWindow::Texiao);
  ASSERT_NE(texiao, nullptr) << "the special-effect button opens its window";
  // Buttons are indexed from 0 and the device numbers effects from 1, so index 3 has to arrive as
  // 4.
  click(texiao->content().effectButton(3).getScreenBounds().getCentre());
  EXPECT_EQ(deviceByte(para::kSelectedEffect, [](int v) { return v == 4; }), 4) << "byte 53";
  saveScreen("device_texiao_" + layout + ".png");
  closeAndWait(*texiao);

  // Advanced: Ctrl+K on the page, then projection on.
  xdo("mousemove " + at(page().sceneButton(0).getScreenBounds().getCentre()));
  xdo("key ctrl+k");
  auto* advanced = opened<sub_window_highmode_set>(SettingsWindow::Advanced);
  ASSERT_NE(advanced, nullptr) << "Ctrl+K opens the advanced window";
  click(advanced->content().choice(AdvancedPage::Projection, 1).getScreenBounds().getCentre());
  EXPECT_EQ(deviceByte(para::kProjection, [](int v) { return v == 1; }), 1) << "byte 37";
  // The change was made in another window; that the main page follows shows that the sent byte was
  // passed on to it.
  EXPECT_TRUE(pumpUntil([&] { return window_->mainPanel().leftPanel().projectionLabel().isVisible(); }))
      << "the main page's \"投屏模式\" follows the sent change";
  saveScreen("device_advanced_" + layout + ".png");
  closeAndWait(*advanced);
}

INSTANTIATE_TEST_SUITE_P(Models, EveryWindow,
                         ::testing::Values(ModelAndLayout{"r700", "2", "normal"}, ModelAndLayout{"r700-old", "1", "small"},
                                           ModelAndLayout{"r7s", "2", "normal"}, ModelAndLayout{"r6s", "1", "small"}),
                         [](const auto& info) {
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // the hyphen of "r700-old" is replaced: the second entry becomes
                           // "r700_old_small".
                           std::string name = std::string(info.param.model) + "_" + info.param.layout;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST_F(SettingsWindowsOnDevice, FirmwareUpdateRunsFromTheOfferToTheNewVersion) {
  start("r700", "1");
  // The device information window from a double-click on the title bar.
  const juce::Point<int> titleBar = window_->getScreenPosition().translated(200, window_->getTitleBarHeight() / 2);
  xdo("mousemove " + at(titleBar) + " click --repeat 2 --delay 80 1");
  auto* info = opened<sub_window_deviceinfo_set>(SettingsWindow::DeviceInfo);
  ASSERT_NE(info, nullptr) << "a double-click on the title bar opens the information window";
  EXPECT_EQ(info->content().value(1), "R700");
  EXPECT_EQ(info->content().value(2), "1.0.6");
  saveScreen("device_info_before_update.png");
  closeAndWait(*info);

  // The doubled backslashes put a backslash and an "n" into the command, not line breaks, so the
  // command stays one line; the window must still show three lines of description.
  ASSERT_EQ(norixd_->admin("hid-offer 1.1.0 4.1.0 修复问题\\n提升稳定性\\n新增音效"), "ok");
  ASSERT_TRUE(pumpUntil([&] { return window_->updateButtonShown(); })) << "UpdateOffer shows the update button";
  click(window_->getMaximiseButton()->getScreenBounds().getCentre());
  auto* update = opened<sub_window_update_set>(SettingsWindow::Update);
  ASSERT_NE(update, nullptr) << "the maximise button opens the update window";
  EXPECT_EQ(update->content().lineCount(), 3);
  EXPECT_EQ(update->content().getHeight(), 265);
  // Handshake 1 means that the offer stands on the device. Waiting for it here keeps the upgrade
  // click below from coming too early.
  ASSERT_TRUE(pumpUntil([&] { return page().state().block()[para::kUpdateHandshake] == 1; }));
  saveScreen("device_update_offer.png");

  // A stall holds the window busy: its close button is refused.
  click(update->content().upgradeButton().getScreenBounds().getCentre());
  EXPECT_TRUE(pumpUntil([&] { return update->content().busy(); })) << update->content().barText();
  ASSERT_EQ(norixd_->admin("hid-update stall"), "ok");
  // A progress report sent before the stall may still be on its way. The text is noted after it
  // has had time to arrive, or the later comparison could see it change.
  pumpFor(300);
  const juce::String stalledAt = update->content().barText();
  saveScreen("device_update_busy.png");
  // With an observer the refusal's message is not shown as a box. A real box would be modal and
  // would stand over the update window for the rest of the test.
  setAlertObserver([](const juce::String&, const juce::String&) {});
  click(update->getCloseButton()->getScreenBounds().getCentre());
  pumpFor(300);
  setAlertObserver({});
  EXPECT_EQ(page().settingsWindow(SettingsWindow::Update), update) << "busy: still open";
  EXPECT_EQ(update->content().barText(), stalledAt) << "stalled: no progress";
  ASSERT_EQ(norixd_->admin("hid-update resume"), "ok");

  // Done: the countdown closes the window.
  juce::Component::SafePointer<juce::Component> alive(update);
  // The countdown may already have deleted the window between two looks, so the pointer is tested
  // first and done() is asked of a living window alone.
  ASSERT_TRUE(pumpUntil([&] { return alive == nullptr || update->content().done(); }, 15000));
  if (alive != nullptr) saveScreen("device_update_done.png");
  EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; }, 5000)) << "closed by its countdown";
  // The device comes back with its new version, and the page's own state has to carry it before
  // the information window is opened to show it.
  EXPECT_EQ(infoText(page().state().deviceInfo(), info::kFirmware), "1.1.0");

  xdo("mousemove " + at(titleBar) + " click --repeat 2 --delay 80 1");
  info = opened<sub_window_deviceinfo_set>(SettingsWindow::DeviceInfo);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->content().value(2), "1.1.0") << "the device's new firmware";
  saveScreen("device_info_after_update.png");
  closeAndWait(*info);
}

// A failure half way through must end the busy state, tell the user and leave the offer usable,
// with the old firmware still reported.
TEST_F(SettingsWindowsOnDevice, FailedUpdateLeavesTheWindowDisabledNotBusy) {
  start("r7s", "1");
  ASSERT_EQ(norixd_->admin("hid-offer 1.2.0 4.1.0 x"), "ok");
  ASSERT_TRUE(pumpUntil([&] { return window_->updateButtonShown(); }));
  click(window_->getMaximiseButton()->getScreenBounds().getCentre());
  auto* update = opened<sub_window_update_set>(SettingsWindow::Update);
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return page().state().block()[para::kUpdateHandshake] == 1; }));
  click(update->content().upgradeButton().getScreenBounds().getCentre());
  ASSERT_TRUE(pumpUntil([&] { return update->content().busy(); }));
  ASSERT_EQ(norixd_->admin("hid-update fail"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return !update->content().isEnabled(); })) << "the device restarts: lost";
  EXPECT_FALSE(update->content().busy());
  juce::AlertWindow* box = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    // No observer is set in this test, so the message is a real box and is found as the current
    // modal component.
    return (box = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent())) != nullptr;
  })) << "the failure is said";
  saveScreen("device_update_failed.png");
  juce::TextButton* ok = nullptr;
  // The box offers its buttons as children; the loop picks out the text button by type, so it does
  // not depend on the caption's language.
  for (juce::Component* child : box->getChildren())
    if (auto* b = dynamic_cast<juce::TextButton*>(child)) ok = b;
  ASSERT_NE(ok, nullptr);
  click(ok->getScreenBounds().getCentre());
  // Modal components are stacked: dismissing the box must bring the update window back as the
  // current one, or its close button at the end would not react.
  EXPECT_TRUE(pumpUntil([&] { return juce::Component::getCurrentlyModalComponent() == update; }))
      << "the update window is on top again";
  // The window stays open throughout the restart. Both it and its upgrade button have to be
  // enabled again, which takes the device's return as well as an offer that still stands.
  EXPECT_TRUE(pumpUntil([&] { return update->content().isEnabled() && update->content().upgradeButton().isEnabled(); }))
      << "back with the offer standing: the update can start again";
  EXPECT_EQ(infoText(page().state().deviceInfo(), info::kFirmware), "1.0.6");
  closeAndWait(*update);
}

}  // namespace
}  // namespace norix::panel
