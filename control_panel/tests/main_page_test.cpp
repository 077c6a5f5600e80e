// The main page and the hardware page as a user works them, in this process
// under a private X server, over a fake HID library: the mode buttons and
// their alerts, the five level controls, the status and battery display with
// its one timer, the scenes, switches and lists of the hardware page, the
// refresh from the block (bad values included), the model adaptation and
// where the settings windows open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/code_page.h"
#include "common/ini_file.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/software/mode_panel.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

using testing::AlertLog;
using testing::pumpFor;
using testing::pumpUntil;

// --- a fake device behind the HID library's exports ------------------------------------

struct FakeDevice {
  // What fakeGet hands to the panel at each read. A test changes bytes here and then raises an
  // event such as 3 to make the panel read them. Sends from the panel do not alter it, so after a
  // click it still holds the old values until the test changes them.
  UiParaBlock block{};
  DeviceInfoRecord info{};
  // One entry for each call of the send function, oldest first. The tests compare the count to see
  // whether an action sent anything and read back() for the block it sent, so back() needs a send
  // since the last clear.
  std::vector<UiParaBlock> sent;
};
// The exports are plain function pointers with no context argument, so the fakes find their device
// through this pointer. They dereference it unchecked: it must be set before a window can call
// them and stay set until that window is gone.
FakeDevice* gDevice = nullptr;

// Keeps a copy, because the pointer's memory belongs to the caller and may change after the call.
// The caller must pass a full block, since copy.size() bytes are read whatever it holds.
int fakeSend(unsigned char* block) {
  UiParaBlock copy;
  std::memcpy(copy.data(), block, copy.size());
  gDevice->sent.push_back(copy);
  return 0;
}
// Answers with the block as it is at the time of the call, so a test can change bytes between two
// events. The destination must have room for kUiParaBlockBytes.
int fakeGet(unsigned char* block) {
  std::memcpy(block, gDevice->block.data(), kUiParaBlockBytes);
  return 0;
}
int fakeInfo(unsigned char* record) {
  std::memcpy(record, gDevice->info.data(), kDeviceInfoRecordBytes);
  return 0;
}

// Sets the three entry points these tests exercise; the other members of HidExports keep their
// defaults.
HidExports fakeExports() {
  HidExports e;
  e.SendUIPara = &fakeSend;
  e.getUIPara = &fakeGet;
  e.getDeviceInfo = &fakeInfo;
  return e;
}

// Clears the whole field before copying, so a shorter text leaves no tail of a longer one: "R7S"
// written over "R700" would otherwise read "R7S0". The text must fit in info::kFieldBytes, as the
// copy is not bounded and a longer one would run into what follows.
void putText(DeviceInfoRecord& record, size_t offset, const std::string& text) {
  std::memset(record.data() + offset, 0, info::kFieldBytes);
  std::memcpy(record.data() + offset, text.data(), text.size());
}

// --- a software page that records what the main page asks of it ------------------------

class FakeSoftwarePage : public juce::Component, public juce::MessageListener, public SoftwarePage {
 public:
  FakeSoftwarePage() : strip_(*this) { addAndMakeVisible(strip_); }
  juce::Component& component() override { return *this; }
  mode_panel& modeStrip() override { return strip_; }
  bool deviceOpen() const override { return open; }
  bool activate() override {
    calls.push_back("activate");
    return true;
  }
  juce::MessageListener& notifications() override { return *this; }
  void applyPreset(bool software) override { calls.push_back(software ? "preset soft" : "preset hard"); }
  void setStartToggle(bool on) override { calls.push_back(on ? "start on" : "start off"); }
  void closeEffectList() override { calls.push_back("close list"); }
  void setEffectListEnabled(bool enabled) override { effectListEnabled = enabled; }
  void setPlaybackLoopback(bool on) override { calls.push_back(on ? "loopback on" : "loopback off"); }
  void setVoiceFilter(bool on) override { calls.push_back(on ? "voice filter on" : "voice filter off"); }
  void setEffectToDeviceOutput(bool on) override { calls.push_back(on ? "effect out on" : "effect out off"); }
  void handleMessage(const juce::Message&) override {}
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  bool open = false;
  bool effectListEnabled = false;
  std::vector<std::string> calls;

 private:
  mode_panel strip_;
};

using Calls = std::vector<std::string>;

// A click as the user makes it: the button acts on the message loop.
void click(juce::Button& button) {
  // triggerClick() posts the click instead of running it, so the handlers have not run when it
  // returns. Without the pumping after it, a check would see the state from before the click.
  button.triggerClick();
  pumpFor(40);
}

// What main_panel receives, as command texts.
struct MainPanelMessages : juce::MessageListener {
  std::vector<std::string> commands;
  void handleMessage(const juce::Message& message) override {
    // A message that asNotification does not recognise is passed over, so the list holds
    // notification commands and nothing else that reaches this listener.
    if (const my_message* note = asNotification(message)) commands.push_back(note->command.toStdString());
  }
};

// The two texts in the device information that the page adapts to. For an R700 the hardware
// version matters as well: "3.9.9" and "4.0.0" lie on either side of the change tested in
// ModelsAdaptThePage.
struct ModelCase {
  const char* model;
  const char* hardware;
};

// The usual order in a test is: prepare device_ and the settings, openWindow(), connect(), then
// clicks and events. Preparing first matters because the information and parameters are read
// during connect(); a later change to device_ needs its own event to be seen.
class MainPageTest : public ::testing::Test {
 protected:
  // The level bytes get 2, 3, 4, 5 and 6, all different, so a control wired to its neighbour's
  // byte shows a wrong value. Scene 1 is not zero either, which lets a test see that a send
  // carries the rest of the block.
  void SetUp() override {
    gDevice = &device_;
    // The settings file outlives a test, so an auto_open key left by an earlier one would decide
    // whether software mode starts here.
    ini::removeSection(programPath(kSettingsFile), "pset");
    setModel({"R700", "4.1.0"});
    putText(device_.info, info::kName, "Velmo");
    putText(device_.info, info::kFirmware, "1.0.6");
    device_.block[para::kScene] = 1;
    for (int n = 0; n < 5; ++n) device_.block[para::kLevelControls + size_t(n)] = uint8_t(n + 2);
  }
  // The window goes first because its page holds the fake exports, which dereference gDevice.
  // Clearing the pointer while the page still exists would turn a late call into a null access.
  void TearDown() override {
    window_.reset();
    gDevice = nullptr;
    testing::setPmode(nullptr);
  }

  // Changes the fake's record alone. The panel learns of it when it reads the device information,
  // so tests call this before openWindow() and connect().
  void setModel(ModelCase c) {
    putText(device_.info, info::kModel, c.model);
    putText(device_.info, info::kHardware, c.hardware);
  }
  // Can be called repeatedly in one test: the old window is destroyed before the new one is built,
  // so each case starts with a fresh page and toggles. The bytes in device_ and the settings file
  // are kept from case to case.
  void openWindow() {
    window_.reset();
    auto software = std::make_unique<FakeSoftwarePage>();
    // Taken before the move, since the window owns the page afterwards. The pointer is valid until
    // the window is reset, and each openWindow() replaces it.
    software_ = software.get();
    window_ = std::make_unique<MainHostWindow>(std::make_unique<hard_panel>(fakeExports()), std::move(software));
    // Redirects the notifications meant for main_panel to the recorder. The lines below drop what
    // construction has already logged, so that the first check in a test sees its own actions
    // alone.
    left().setMainPanel(&mainMessages_);
    software_->take();
    mainMessages_.commands.clear();
    device_.sent.clear();
  }
  // The library's events, as its callback would deliver them.
  void event(int code) {
    // Goes straight to the device state, without a library thread. The pumping lets work that the
    // event has posted finish before the test looks at the controls.
    page().state().handleEvent(code);
    pumpFor(30);
  }
  // Arrived, information read, parameters read: ready.
  void connect() {
    // Information (2) comes before parameters (3), so the model is known when the block is shown.
    // The logs are cleared afterwards, which makes a later sends() count start from zero.
    for (int code : {7, 2, 3}) event(code);
    device_.sent.clear();
    software_->take();
  }

  left_panel& left() { return window_->mainPanel().leftPanel(); }
  hard_panel& page() { return window_->hardwarePage(); }
  // The panel's own copy of the block, separate from device_.block. A user's change is compared
  // with this copy to decide on a send, and a refresh overwrites it from the device.
  UiParaBlock& shared() { return page().state().block(); }
  size_t sends() const { return device_.sent.size(); }

  FakeDevice device_;
  FakeSoftwarePage* software_ = nullptr;
  MainPanelMessages mainMessages_;
  std::unique_ptr<MainHostWindow> window_;
};

// --- mode buttons -----------------------------------------------------------------------

TEST_F(MainPageTest, SoftwareButtonWithoutAControlDeviceStaysInHardwareMode) {
  // In both cases `open` stays false, and that is what makes software mode fail. Whether the HID
  // device is connected changes just the advice given in the alert.
  const struct {
    bool deviceReady;
    const char* alert;
  } cases[] = {
      {false, "打开软件模式失败,请检查设备是否插上,或者软件是否安装正确."},
      {true, "打开软件模式失败,请将声卡和电脑断开连接，静置10秒，再将声卡接入电脑"},
  };
  for (const auto& c : cases) {
    openWindow();
    if (c.deviceReady) connect();
    AlertLog log;
    click(left().softwareButton());
    pumpFor(50);
    ASSERT_EQ(log.alerts.size(), 1u);
    EXPECT_EQ(log.alerts[0].first, juce::String::fromUTF8("提示"));
    EXPECT_EQ(log.alerts[0].second, juce::String::fromUTF8(c.alert));
    EXPECT_FALSE(left().softwareButton().getToggleState()) << "turned off again";
    EXPECT_TRUE(left().hardwareButton().getToggleState());
    EXPECT_TRUE(page().isVisible()) << "the hardware page stays";
    EXPECT_FALSE(software_->isVisible());
    EXPECT_EQ(software_->take(), (Calls{"preset soft"})) << "the routing is asked for before the handle is checked";
    EXPECT_TRUE(mainMessages_.commands.empty());
  }
}

// A missing auto_open key counts as "1". With "0" the panel still changes pages and still tells
// the device to go to soft, but it sends no "start soft" and sets the start toggle off.
TEST_F(MainPageTest, SoftwareModeFollowsAutoOpen) {
  const struct {
    const char* autoOpen;  // nullptr: no key
    bool starts;
  } cases[] = {{nullptr, true}, {"1", true}, {"0", false}};
  for (const auto& c : cases) {
    if (c.autoOpen == nullptr)
      ini::removeKey(programPath(kSettingsFile), "pset", "auto_open");
    else
      ini::writeString(programPath(kSettingsFile), "pset", "auto_open", c.autoOpen);
    openWindow();
    connect();
    // Set after openWindow(), which has just replaced the software page by one whose flag is
    // false.
    software_->open = true;
    click(left().softwareButton());
    pumpFor(50);
    const std::string why = c.autoOpen ? c.autoOpen : "missing";
    EXPECT_TRUE(left().softwareButton().getToggleState()) << why;
    EXPECT_FALSE(left().hardwareButton().getToggleState()) << why;
    EXPECT_TRUE(software_->isVisible()) << why;
    EXPECT_FALSE(page().isVisible()) << why;
    ASSERT_FALSE(device_.sent.empty());
    EXPECT_EQ(device_.sent.back()[para::kOperatingMode], 1) << "\"set to soft\" " << why;
    EXPECT_EQ(mainMessages_.commands, c.starts ? std::vector<std::string>{"start soft"} : std::vector<std::string>{})
        << why;
    EXPECT_EQ(software_->take(), (Calls{"preset soft", c.starts ? "start on" : "start off", "effect out on"}))
        << "the loopback toggle was off already, so only effect output changes " << why;
    EXPECT_TRUE(software_->modeStrip().effectToDeviceOutput());

    // Clicking it again while in software mode changes nothing but the pages.
    click(left().softwareButton());
    EXPECT_TRUE(left().softwareButton().getToggleState());
    EXPECT_EQ(software_->take(), Calls{});

    // Back to hardware mode: byte 45 = 0, "stop soft", the side panel closed, the strip all off.
    mainMessages_.commands.clear();
    click(left().hardwareButton());
    pumpFor(50);
    EXPECT_TRUE(left().hardwareButton().getToggleState()) << why;
    EXPECT_FALSE(left().softwareButton().getToggleState()) << why;
    EXPECT_TRUE(page().isVisible()) << why;
    EXPECT_EQ(device_.sent.back()[para::kOperatingMode], 0) << why;
    EXPECT_EQ(mainMessages_.commands, std::vector<std::string>{"stop soft"}) << why;
    // No "start off" is expected here, even in the cases that started the software: the stop goes
    // out as the "stop soft" command checked above.
    EXPECT_EQ(software_->take(), (Calls{"preset hard", "close list", "effect out off"})) << why;
  }
}

// Runs without connect(), so the sound pad must open with no device present. The sound effect
// button stands apart from the two mode buttons: it changes the visible page while the hardware
// button stays on.
TEST_F(MainPageTest, SoundEffectButtonShowsTheSoundPadAndKeepsTheMode) {
  openWindow();
  click(left().soundEffectButton());
  EXPECT_TRUE(left().soundEffectButton().getToggleState());
  EXPECT_TRUE(left().hardwareButton().getToggleState()) << "the mode buttons keep their state";
  EXPECT_TRUE(left().soundPadPage().isVisible());
  EXPECT_FALSE(page().isVisible());
  EXPECT_FALSE(software_->isVisible());
  click(left().soundEffectButton());
  EXPECT_TRUE(left().soundEffectButton().getToggleState()) << "a second click leaves it on";
  click(left().hardwareButton());
  EXPECT_FALSE(left().soundEffectButton().getToggleState());
  EXPECT_FALSE(left().soundPadPage().isVisible());
  EXPECT_TRUE(page().isVisible());
}

TEST_F(MainPageTest, DeviceLostInSoftwareModeSwitchesItsParts) {
  openWindow();
  connect();
  software_->open = true;
  click(left().softwareButton());
  software_->take();
  EXPECT_TRUE(software_->effectListEnabled) << "the card is found";
  event(1);
  EXPECT_EQ(software_->take(), (Calls{"start off", "effect out off"}));
  EXPECT_FALSE(software_->effectListEnabled) << "\"音效列表 >>\" with the other device controls";
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("未找到Velmo声卡"));
  for (int n = 1; n <= 5; ++n) EXPECT_FALSE(left().level(n).isEnabled()) << n;
  EXPECT_FALSE(window_->mainPanel().effectLibraryPane().isEnabled());
  EXPECT_FALSE(page().isEnabled());
}

// --- level controls and status ---------------------------------------------------------

TEST_F(MainPageTest, LevelControlsSendOnlyAChange) {
  openWindow();
  for (int n = 1; n <= 5; ++n) EXPECT_FALSE(left().level(n).isEnabled()) << "disabled at start: " << n;
  connect();
  for (int n = 1; n <= 5; ++n) {
    levelControl& control = left().level(n);
    EXPECT_TRUE(control.isEnabled());
    EXPECT_EQ(int(control.getValue()), n + 1) << "set from byte " << 14 + n << " by the refresh";
    EXPECT_EQ(control.isRotary(), n <= 2) << n;
  }
  EXPECT_EQ(sends(), 0u) << "a refresh never sends";

  const struct {
    int control;
    double value;
    bool sent;
    const char* why;
  } steps[] = {
      {1, 2, false, "the value it has"},
      {1, 7, true, "a new value"},
      {1, 2, true, "back: different from the shared block"},
      {5, 6, false, "control 5 holds 6"},
      {5, 9, true, "the fader to its top"},
      {3, 12, true, "beyond the range: held at 9"},
  };
  // A drag shows the value while it lasts, beside the control.
  for (int n : {1, 4}) {
    levelControl& control = left().level(n);
    const juce::Point<int> centre = control.getScreenBounds().getCentre();
    testing::xdo("mousemove " + testing::at(centre) + " mousedown 1");
    testing::xdo("mousemove " + testing::at(centre.translated(0, -20)));
    juce::Component* readout = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return (readout = control.getCurrentPopupDisplay()) != nullptr; }, 2000)) << n;
    if (n == 4) testing::saveScreen("main_level_readout.png");
    testing::xdo("mouseup 1");
    pumpFor(100);
  }
  connect();

  for (const auto& s : steps) {
    const size_t before = sends();
    left().level(s.control).setValue(s.value, juce::sendNotificationSync);
    EXPECT_EQ(sends(), before + (s.sent ? 1 : 0)) << s.why;
    if (s.sent) {
      EXPECT_EQ(device_.sent.back()[size_t(14 + s.control)], uint8_t(std::min(s.value, 9.0))) << s.why;
      EXPECT_EQ(device_.sent.back()[para::kScene], 1) << "the whole block goes: " << s.why;
    }
  }
}

// Raises the events one by one and puts 3 before 2, the reverse of connect(), to cover parameters
// that arrive before the model. The text at the start ends in 设备 and the one after a loss in 声卡,
// so the two states can be told apart.
TEST_F(MainPageTest, StatusFollowsTheDevice) {
  openWindow();
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("未找到Velmo设备"));
  event(7);
  EXPECT_TRUE(left().reading());
  EXPECT_TRUE(left().animating());
  EXPECT_TRUE(pumpUntil([&] { return left().statusText().endsWith(".."); }, 3000)) << "the reading dots advance";
  EXPECT_TRUE(left().statusText().startsWith(juce::String::fromUTF8("Velmo声卡读取")));
  event(3);
  // Event 2 has not come yet in this window, so the expected text uses deviceType() as it stands
  // rather than a fixed model.
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("找到Velmo") + juce::String::fromUTF8(deviceType().c_str()))
      << "parameters while reading: found";
  event(2);
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("找到VelmoR700")) << "with the model once it is read";
  EXPECT_FALSE(left().animating());
  event(1);
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("未找到Velmo声卡"));
}

TEST_F(MainPageTest, ProjectionLabelFollowsByte37) {
  openWindow();
  connect();
  // Exactly 1 shows the label. 2 and 255 must hide it, unlike the switches of the hardware page,
  // where any non-zero byte is on. The second 1 checks that it comes back after being hidden.
  for (uint8_t value : {1, 0, 2, 1, 255}) {
    device_.block[para::kProjection] = value;
    event(3);
    EXPECT_EQ(left().projectionLabel().isVisible(), value == 1) << int(value);
  }
  EXPECT_EQ(left().projectionLabel().getText(), juce::String::fromUTF8("投屏模式"));
}

TEST_F(MainPageTest, BatteryLevelsAndCharging) {
  openWindow();
  connect();
  EXPECT_FALSE(left().batteryIcon().isVisible()) << "hidden at start";
  const struct {
    uint8_t battery;
    int image;  // the icon's image after the report
  } reports[] = {{201, 6}, {160, 1}, {0, 1}, {200, 5}};
  for (const auto& r : reports) {
    device_.block[para::kBattery] = r.battery;
    event(4);
    EXPECT_TRUE(left().batteryLabel().isVisible()) << int(r.battery);
    EXPECT_TRUE(left().batteryIcon().isVisible()) << int(r.battery);
    EXPECT_EQ(left().batteryIcon().level(), r.image) << "battery 0 shows the icon and keeps its image";
  }

  device_.block[para::kChargeState] = 2;
  event(8);
  EXPECT_TRUE(left().charging());
  EXPECT_TRUE(left().animating());
  std::vector<int> images;
  pumpUntil([&] {
    if (images.empty() || images.back() != left().batteryIcon().level()) images.push_back(left().batteryIcon().level());
    return images.size() >= 4 && images.back() != 5;  // a frame that is not the level reported
  }, 5000);
  ASSERT_GE(images.size(), 4u);
  for (size_t i = 2; i < images.size(); ++i) EXPECT_EQ(images[i], images[i - 1] % 6 + 1) << "steps 1..6 in turn";
  device_.block[para::kChargeState] = 0;
  event(8);
  EXPECT_FALSE(left().charging());
  EXPECT_FALSE(left().animating());
  EXPECT_EQ(left().batteryIcon().level(), 5) << "charging over: the level last reported, not the animation's frame";
}

TEST_F(MainPageTest, ChargingWhileReadingSharesTheOneTimer) {
  openWindow();
  event(7);
  const int step = left().animationStep();
  device_.block[para::kChargeState] = 2;
  event(8);
  EXPECT_TRUE(left().charging());
  EXPECT_EQ(left().animationStep(), step) << "no second start: the step is not reset";
  // Both animations take the same step on each tick.
  ASSERT_TRUE(pumpUntil([&] { return left().batteryIcon().level() >= 2; }, 3000));
  // What follows 读取 is a row of dots, one for each step, so its length can be compared with the
  // icon's image: two dots go with image 2.
  const juce::String dots = left().statusText().fromFirstOccurrenceOf(juce::String::fromUTF8("读取"), false, false);
  EXPECT_EQ(dots.length(), left().batteryIcon().level());
  // Ends the reading, which is one of the two reasons for the timer to run. The charge state is
  // still 2, so the timer must not stop along with it.
  event(2);
  event(3);
  EXPECT_FALSE(left().reading());
  EXPECT_TRUE(left().animating()) << "the charging animation goes on once the device is read";
}

// --- the hardware page ------------------------------------------------------------------

TEST_F(MainPageTest, ScenesAreARadioGroupAndSwitchTheSettingsButtons) {
  openWindow();
  connect();
  juce::TextButton& reverb = page().settingsButton(SettingsWindow::Reverb);
  juce::TextButton& common = page().settingsButton(SettingsWindow::CommonEffect);
  // The steps start from scene 1, set by SetUp, so 0 is a change and the second 0 is not. Scene 0
  // is the one that disables the two settings buttons; the step to 1 checks that they come back.
  const struct {
    int scene;
    bool sent;
    const char* why;
  } steps[] = {
      {0, true, "原声"}, {0, false, "the scene already on"}, {1, true, "流行"}, {4, true, "自定义"}, {2, true, "专业"},
  };
  for (const auto& s : steps) {
    const size_t before = sends();
    click(page().sceneButton(s.scene));
    EXPECT_EQ(sends(), before + (s.sent ? 1 : 0)) << s.why;
    EXPECT_EQ(shared()[para::kScene], s.scene) << s.why;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(page().sceneButton(i).getToggleState(), i == s.scene) << s.why << " " << i;
    EXPECT_EQ(reverb.isEnabled(), s.scene != 0) << s.why;
    EXPECT_EQ(common.isEnabled(), s.scene != 0) << s.why;
  }
}

TEST_F(MainPageTest, SwitchesAndListsWriteTheirBytes) {
  openWindow();
  connect();
  // Walks the page's own table, so a switch added there is tested too. The switch bytes are zero
  // at first, hence 1 after the first click and 0 after the second.
  for (size_t i = 0; i < hard_panel::hardSwitches().size(); ++i) {
    const HardSwitch& s = hard_panel::hardSwitches()[i];
    // The byte for 充电 depends on the model, so the table's value is not used for it. This
    // fixture's R700 has hardware 4.1.0 and uses kCharge.
    const size_t byte = std::string(s.text) == "充电" ? size_t(para::kCharge) : s.byte;
    click(page().switchToggle(i));
    ASSERT_FALSE(device_.sent.empty()) << s.text;
    EXPECT_EQ(device_.sent.back()[byte], 1) << s.text;
    click(page().switchToggle(i));
    EXPECT_EQ(device_.sent.back()[byte], 0) << s.text;
  }
  click(page().phoneStandardToggle());
  EXPECT_EQ(device_.sent.back()[para::kPhoneStandard], 1);
  EXPECT_EQ(page().phoneStandardToggle().getButtonText(), juce::String::fromUTF8("手机标准(港)"));
  click(page().phoneStandardToggle());
  EXPECT_EQ(page().phoneStandardToggle().getButtonText(), juce::String::fromUTF8("手机标准(国)"));

  const std::pair<juce::ComboBox*, size_t> lists[] = {{&page().noiseReductionList(), para::kNoiseReduction},
                                                      {&page().duckingList(), para::kDucking}};
  for (auto [list, byte] : lists) {
    // Item ids are the byte plus one, because a ComboBox reserves id 0 for "nothing selected". Id
    // 4 therefore writes 3, and choosing it again finds 3 in the block and sends nothing.
    list->setSelectedId(4, juce::sendNotificationSync);
    EXPECT_EQ(device_.sent.back()[byte], 3) << byte;
    const size_t before = sends();
    list->setSelectedId(4, juce::sendNotificationSync);
    EXPECT_EQ(sends(), before) << "the same item again";
  }
  EXPECT_EQ(page().noiseReductionList().getItemText(0), juce::String::fromUTF8("降噪关闭"));
  EXPECT_EQ(page().duckingList().getItemText(4), juce::String::fromUTF8("闪避模式4"));
}

TEST_F(MainPageTest, RefreshSetsEveryControlAndNeverSends) {
  openWindow();
  connect();
  device_.block[para::kScene] = 3;
  device_.block[para::kStereoMix] = 1;
  device_.block[para::kBluetooth] = 5;
  device_.block[para::kPhoneStandard] = 1;
  device_.block[para::kNoiseReduction] = 2;
  device_.block[para::kDucking] = 4;
  device_.block[para::kCharge] = 1;
  event(3);
  // Gives list changes that are delivered later through the message loop time to arrive. Checking
  // the count at once could miss a send they cause.
  pumpFor(50);
  EXPECT_EQ(sends(), 0u) << "the lists' handler finds the block unchanged";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page().sceneButton(i).getToggleState(), i == 3);
  EXPECT_TRUE(page().switchToggle(0).getToggleState()) << "立体混音";
  EXPECT_TRUE(page().switchToggle(5).getToggleState()) << "蓝牙伴奏: non-zero is on";
  EXPECT_TRUE(page().switchToggle(6).getToggleState()) << "充电 reads byte 38 on a newer R700";
  EXPECT_EQ(page().phoneStandardToggle().getButtonText(), juce::String::fromUTF8("手机标准(港)"));
  // Byte 2 selects id 3, and ducking byte 4 selects id 5.
  EXPECT_EQ(page().noiseReductionList().getSelectedId(), 3);
  EXPECT_EQ(page().duckingList().getSelectedId(), 5);
  EXPECT_TRUE(page().isEnabled());
}

// Bad bytes must neither be sent back nor upset the page. List byte 9 would need item id 10, which
// does not exist, so the list shows no text, and a level of 200 stops at the control's maximum of
// 9.
TEST_F(MainPageTest, BlockValuesOutOfRangeShowWhatTheyCan) {
  openWindow();
  connect();
  device_.block[para::kScene] = 7;
  device_.block[para::kNoiseReduction] = 9;
  device_.block[para::kDucking] = 255;
  device_.block[para::kCustomNameLength] = 200;
  for (int n = 0; n < 5; ++n) device_.block[para::kLevelControls + size_t(n)] = 200;
  event(3);
  pumpFor(50);
  EXPECT_EQ(sends(), 0u) << "nothing is sent back";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(page().sceneButton(i).getToggleState()) << "scene 7 leaves all off";
  EXPECT_EQ(page().noiseReductionList().getText(), juce::String()) << "no item for list byte 9";
  // The cap changes the panel's copy and not device_.block, which still holds 200. Since nothing
  // is sent, the device keeps its own value.
  EXPECT_EQ(shared()[para::kCustomNameLength], 20) << "a shown length above 20 is stored back as 20";
  EXPECT_EQ(shared()[para::kNoiseReduction], 9) << "the byte itself stays";
  EXPECT_EQ(int(left().level(1).getValue()), 9) << "a knob shows as far as it goes";
}

TEST_F(MainPageTest, CustomSceneCaptionComesFromTheAnsiName) {
  openWindow();
  connect();
  const struct {
    std::string utf8;
    const char* why;
  } cases[] = {
      {"我的效果一二", "ten bytes in the ANSI code page"},
      {"Live 1", "ASCII"},
      {"", "length 0: an empty caption"},
  };
  for (const auto& c : cases) {
    const std::string ansi = codepage::utf8ToAnsi(c.utf8);
    ASSERT_LE(ansi.size(), 12u) << c.why;
    device_.block[para::kCustomNameLength] = uint8_t(ansi.size());
    // Overwrites just the new name's bytes, so the end of the longer first name is still behind
    // "Live 1". The caption is right only if the panel stops at the length byte. The empty case
    // copies nothing and must still give an empty caption.
    std::memcpy(device_.block.data() + para::kCustomName, ansi.data(), ansi.size());
    event(3);
    EXPECT_EQ(page().sceneCaption(4).getText(), juce::String::fromUTF8(c.utf8.c_str())) << c.why;
  }
  EXPECT_EQ(page().sceneCaption(1).getText(), juce::String::fromUTF8("流行"));
}

TEST_F(MainPageTest, ModelsAdaptThePage) {
  // R700 is tested on both sides of hardware 4.0.0. R7S with 3.9.9 shows that the version limit
  // does not apply to it: bass and treble stay enabled and 充电 uses kCharge. R6S shares the R7S
  // place for the phone standard switch.
  const struct {
    ModelCase model;
    bool phantomShown;
    bool bassTrebleEnabled;
    int phoneStandardEntry;
    size_t chargeByte;
  } cases[] = {
      {{"R700", "3.9.9"}, false, false, layout::kPhoneStandardToggle, para::kChargeOlderR700},
      {{"R700", "4.0.0"}, false, true, layout::kPhoneStandardToggle, para::kCharge},
      {{"R7S", "3.9.9"}, true, true, layout::kPhoneStandardToggleR7S, para::kCharge},
      {{"R6S", "4.1.0"}, true, true, layout::kPhoneStandardToggleR7S, para::kCharge},
  };
  for (const auto& c : cases) {
    const std::string why = std::string(c.model.model) + " " + c.model.hardware;
    setModel(c.model);
    openWindow();
    EXPECT_FALSE(page().phantomToggle().isVisible()) << "hidden until the model is known: " << why;
    connect();
    EXPECT_EQ(page().phantomToggle().isVisible(), c.phantomShown) << why;
    EXPECT_EQ(page().settingsButton(SettingsWindow::BassTreble).isEnabled(), c.bassTrebleEnabled) << why;
    const LayoutRect r = layoutRect(c.phoneStandardEntry);
    EXPECT_EQ(page().phoneStandardToggle().getBounds(), juce::Rectangle<int>(r.x, r.y, r.width, r.height)) << why;
    EXPECT_EQ(page().chargeByte(), c.chargeByte) << why;

    device_.block[c.chargeByte] = 1;
    event(3);
    EXPECT_TRUE(page().switchToggle(6).getToggleState()) << "充电 reads its model's byte: " << why;
    click(page().switchToggle(6));
    ASSERT_FALSE(device_.sent.empty()) << why;
    EXPECT_EQ(device_.sent.back()[c.chargeByte], 0) << why;
    // The click's send did not change the fake's block, so the byte is cleared by hand. Left at 1,
    // it could make a later case pass while reading the wrong model's byte.
    device_.block[c.chargeByte] = 0;
  }
}

TEST_F(MainPageTest, SettingsWindowsOpenBesideTheirButtons) {
  // The window positions are offsets from a button's place on the screen and depend on the layout.
  // No pmode at all gives the small layout.
  const struct {
    const char* pmode;
    int below;  // "n": y + 35 in the normal layout, y + 5 in the small one
    juce::Point<int> texiao;
  } layouts[] = {{nullptr, 5, {-20, -70}}, {"2", 35, {-100, 35}}};
  for (const auto& l : layouts) {
    testing::setPmode(l.pmode);
    for (const char* model : {"R700", "R6S"}) {
      setModel({model, "4.1.0"});
      openWindow();
      connect();
      std::vector<std::pair<SettingsWindow, juce::Point<int>>> opened;
      // Replaces the opener of each settings window by one that notes the window and the requested
      // position, so the click can be checked without the real windows.
      for (int w = 0; w < int(SettingsWindow::Count); ++w)
        page().setWindowOpener(SettingsWindow(w), [&opened, w](hard_panel&, juce::Point<int> at) {
          opened.push_back({SettingsWindow(w), at});
        });
      const auto screen = [&](SettingsWindow which) { return page().settingsButton(which).getScreenPosition(); };
      const juce::Point<int> reverb = screen(SettingsWindow::Reverb);
      // R6S moves the Texiao window 110 further left, and no other one. In the small layout that
      // makes -20 - 110 = -130 across and -70 down from its button; in the normal layout -210 and
      // 35.
      const int r6s = std::string(model) == "R6S" ? 110 : 0;
      const struct {
        SettingsWindow window;
        juce::Point<int> expected;
      } cases[] = {
          {SettingsWindow::Reverb, reverb + juce::Point<int>(-250, l.below)},
          {SettingsWindow::Tone, screen(SettingsWindow::Tone) + juce::Point<int>(-150, l.below)},
          {SettingsWindow::Eq, screen(SettingsWindow::Eq) + juce::Point<int>(-382, l.below)},
          {SettingsWindow::BassTreble, screen(SettingsWindow::BassTreble) + juce::Point<int>(-50, l.below)},
          {SettingsWindow::Texiao, screen(SettingsWindow::Texiao) + l.texiao - juce::Point<int>(r6s, 0)},
          {SettingsWindow::CommonEffect, reverb + juce::Point<int>(35, 35)},
      };
      for (const auto& c : cases) {
        opened.clear();
        click(page().settingsButton(c.window));
        ASSERT_EQ(opened.size(), 1u) << int(c.window);
        EXPECT_EQ(opened[0].first, c.window);
        EXPECT_EQ(opened[0].second, c.expected)
            << model << " window " << int(c.window) << " pmode " << (l.pmode ? l.pmode : "1");
      }
      // Ctrl+K, wherever the focus is in the window.
      opened.clear();
      ASSERT_NE(window_->getPeer(), nullptr);
      // Enters the key at the window's native peer, so it takes the usual route through the window
      // instead of being handed to one component. The result is true when something has consumed
      // the key.
      EXPECT_TRUE(window_->getPeer()->handleKeyPress(juce::KeyPress('k', juce::ModifierKeys::ctrlModifier, 0)));
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0].first, SettingsWindow::Advanced);
      EXPECT_EQ(opened[0].second, reverb + juce::Point<int>(-150, l.below));
      opened.clear();
      window_->getPeer()->handleKeyPress(juce::KeyPress('k', juce::ModifierKeys(), 0));
      EXPECT_TRUE(opened.empty()) << "K without Ctrl";
    }
  }
}

TEST_F(MainPageTest, MissingImageDrawsNothingAndSaysSoOnce) {
  static const images::ImageSet kAbsent = {"absent", images::Root::Layout, "absent/", images::Style::Button, nullptr,
                                           {images::File{"nothing.png", images::Role::Normal}}, 1, {10, 10}, -1};
  // Asked for twice on purpose: both calls must return an invalid image, while the log may name
  // the path a single time, so that a missing file does not fill it on repeated drawing.
  EXPECT_FALSE(uiImage(kAbsent, images::Role::Normal).isValid());
  EXPECT_FALSE(uiImage(kAbsent, images::Role::Normal).isValid());
  int lines = 0;
  for (const std::string& line : testing::debugLines())
    if (line.find("absent/nothing.png") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
}

// Saves a picture for each of the two layouts with four devices, eight in all, for a person to
// look at. What the test itself checks is that the visible direct children of the hardware page
// lie inside it.
TEST_F(MainPageTest, BothLayoutsAndEveryModelLookRight) {
  const ModelCase models[] = {{"R700", "3.2.0"}, {"R700", "4.1.0"}, {"R7S", "4.1.0"}, {"R6S", "4.1.0"}};
  for (const char* pmode : {"1", "2"}) {
    testing::setPmode(pmode);
    for (const ModelCase& m : models) {
      setModel(m);
      // Battery, projection and custom name are filled in so that the pictures also show parts
      // which stay hidden or empty with a zero block.
      device_.block[para::kBattery] = 195;
      device_.block[para::kProjection] = 1;
      device_.block[para::kCustomNameLength] = 4;
      std::memcpy(device_.block.data() + para::kCustomName, "Live", 4);
      openWindow();
      connect();
      // The battery report; connect() alone raises no event 4, and this is the one that brings out
      // the battery label and icon.
      event(4);
      pumpFor(150);
      // The versions are compared as text: "3.2.0" sorts before "4" and gets "older_", while
      // "4.1.0" sorts after it. Without that part the two R700 cases would write to the same file.
      // This works for major versions of one digit.
      const std::string name = std::string("main_page_fake_") + (std::string(m.hardware) < "4" ? "older_" : "") +
                               m.model + "_" + (std::string(pmode) == "1" ? "small" : "normal") + ".png";
      testing::saveScreenshot(*window_, name);
      for (juce::Component* child : page().getChildren())
        if (child->isVisible()) {
          EXPECT_TRUE(page().getLocalBounds().contains(child->getBounds())) << name;
        }
    }
  }
}

}  // namespace
}  // namespace norix::panel
