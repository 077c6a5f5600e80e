// The control panel's window, tray and settings as the user meets them, in
// this process under a private X server: the layouts with screenshots of the
// main window, the title-bar buttons, the tray menu's four items, and the
// whole road to the device: norixd with the virtual device, the HID library
// stand-in loaded from the program folder, its events reaching hard_panel,
// changes travelling both ways, and the device going and coming back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/ini_file.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/app/left_panel.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/panel_set.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/app/shell_actions.h"
#include "control_panel/app/tray_icon.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;
using testing::AlertLog;
using testing::pumpUntil;
using testing::saveScreenshot;
using testing::setPmode;

// A window whose hardware page binds no library: the shell alone.
std::unique_ptr<MainHostWindow> windowWithoutLibrary() {
  // The default constructor, used by the device test, is expected to bind the library instead.
  return std::make_unique<MainHostWindow>(std::make_unique<hard_panel>(HidExports{}));
}

juce::MouseEvent doubleClickAt(juce::Component& component, juce::Point<float> at) {
  // Built by hand and passed straight to the handler, so no real pointer moves. The same point
  // serves as the current and the mouse-down position, the 2 is the click count and the last false
  // says the mouse was not dragged.
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys(),
                          juce::MouseInputSource::defaultPressure, 0, 0, 0, 0, &component, &component,
                          juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 2, false);
}

// --- layouts ----------------------------------------------------------------------------

TEST(PanelLayouts, PmodeChoosesTheWindowAndItsImageFolder) {
  const struct {
    const char* pmode;
    LayoutKind kind;
    int width, height, titleBar;
    const char* screenshot;
  } cases[] = {
      {nullptr, LayoutKind::Small, 800, 580, 28, "control_panel_small.png"},
      {"2", LayoutKind::Normal, 800, 800, 35, "control_panel_normal.png"},
  };
  for (const auto& c : cases) {
    // The mode is written before the window is built, so the window starts under this case's
    // layout.
    setPmode(c.pmode);
    auto window = windowWithoutLibrary();
    EXPECT_EQ(selectedLayout(), c.kind) << (c.pmode ? c.pmode : "missing");
    EXPECT_EQ(window->getWidth(), c.width);
    EXPECT_EQ(window->getHeight(), c.height);
    EXPECT_EQ(window->getTitleBarHeight(), c.titleBar);
    // For a window 800 wide the panel must be 1400 wide.
    EXPECT_EQ(window->mainPanel().getWidth(), c.width + 600) << "the side area lies beyond the window";
    const std::string background = images::imagePath(programFolder(), layoutFolder(), images::kMainBackground, 0);
    // The folder is checked as well as the image, because a valid image alone would also pass if
    // it came from the other layout's folder.
    EXPECT_NE(background.find(std::string("/ui/") + layoutFolderOf(c.kind)), std::string::npos);
    EXPECT_TRUE(uiImage(images::kMainBackground, images::Role::Only).isValid()) << background;
    EXPECT_EQ(window->mainPanel().leftPanel().statusText(), juce::String::fromUTF8("未找到Velmo设备"));
    EXPECT_FALSE(window->hardwarePage().isEnabled()) << "disabled until a device is ready";
    // The condition never holds, so this only runs the message loop for its full time limit, which
    // lets pending painting happen before the screenshot.
    pumpUntil([] { return false; }, 200);
    saveScreenshot(*window, c.screenshot);
  }
  // The settings file is shared by the tests of this process, so the key is removed again for
  // those that follow.
  setPmode(nullptr);
}

// --- title bar --------------------------------------------------------------------------

TEST(PanelTitleBar, CloseHidesMaximiseNeedsAnOfferDoubleClickOpensInformation) {
  auto window = windowWithoutLibrary();
  int deviceInfoOpened = 0, updateOpened = 0;
  // Counting openers stand in for the real ones, so the test sees that a settings window was asked
  // for without one appearing.
  window->hardwarePage().setWindowOpener(SettingsWindow::DeviceInfo, [&](hard_panel&, juce::Point<int>) { ++deviceInfoOpened; });
  window->hardwarePage().setWindowOpener(SettingsWindow::Update, [&](hard_panel&, juce::Point<int>) { ++updateOpened; });

  EXPECT_FALSE(window->updateButtonShown()) << "no offer at start";
  window->maximiseButtonPressed();
  EXPECT_EQ(updateOpened, 0) << "without an offer the update window does not open";

  // y = 10 lies inside the title bar of either layout (28 or 35 high), and y = 300 further down
  // lies below both.
  window->mouseDoubleClick(doubleClickAt(*window, {200.0f, 10.0f}));
  EXPECT_EQ(deviceInfoOpened, 1) << "a double-click in the title bar";
  window->mouseDoubleClick(doubleClickAt(*window, {200.0f, 300.0f}));
  EXPECT_EQ(deviceInfoOpened, 1) << "a double-click below it does nothing";

  window->closeButtonPressed();
  EXPECT_FALSE(window->isVisible()) << "close only hides";
  // The tray icon is given the window by reference, so it is declared after it and is destroyed
  // first.
  mytrayicon tray(*window);
  tray.leftButtonDown();
  EXPECT_TRUE(window->isVisible()) << "the tray icon shows it again";
}

// --- tray menu --------------------------------------------------------------------------

TEST(PanelTray, MenuHoldsTheFourItemsInOrder) {
  // Ids and texts are compared as ordered pairs, so a changed number, a changed text or two
  // swapped items each fail the test.
  const juce::PopupMenu menu = mytrayicon::menu();
  juce::PopupMenu::MenuItemIterator item(menu);
  std::vector<std::pair<int, juce::String>> items;
  while (item.next()) items.push_back({item.getItem().itemID, item.getItem().text});
  const std::vector<std::pair<int, juce::String>> expected = {
      {1, juce::String::fromUTF8("导出版本信息")},
      {2, juce::String::fromUTF8("面板显示设置")},
      {3, juce::String::fromUTF8("关于面板")},
      {4, juce::String::fromUTF8("退出面板")},
  };
  EXPECT_EQ(items, expected);
}


TEST(PanelTray, AboutNamesTheVersionFile) {
  // The log must exist before the menu item is chosen, since it catches only alerts shown during
  // its lifetime. The size is asserted before alerts[0] is read.
  AlertLog log;
  auto window = windowWithoutLibrary();
  mytrayicon tray(*window);
  tray.menuItemChosen(kAboutPanel);
  ASSERT_EQ(log.alerts.size(), 1u);
  EXPECT_EQ(log.alerts[0].first, juce::String::fromUTF8("关于"));
  EXPECT_EQ(log.alerts[0].second, juce::String::fromUTF8("Velmo控制面板 1.0.0"));
}

TEST(PanelTray, VersionReportGoesToTheDesktop) {
  AlertLog log;
  auto window = windowWithoutLibrary();
  mytrayicon tray(*window);
  tray.menuItemChosen(kExportVersionInfo);
  ASSERT_EQ(log.alerts.size(), 1u);
  EXPECT_EQ(log.alerts[0].first, juce::String::fromUTF8("提示"));
  EXPECT_EQ(log.alerts[0].second, juce::String::fromUTF8("版本信息保存在桌面\\版本信息.txt，请把此文件发给Velmo客服！"));

  const juce::File report = desktopFolder().getChildFile(juce::String::fromUTF8("版本信息.txt"));
  ASSERT_TRUE(report.existsAsFile()) << report.getFullPathName();
  // Read as raw bytes rather than as decoded text, so that the CRLF line ends and the absence of a
  // byte-order mark can be checked below.
  juce::MemoryBlock bytes;
  report.loadFileAsData(bytes);
  const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("控制面板:1.0.0\r\n\r\n设备信息:\r\n  名字:\r\n  型号:\r\n", 0), 0u)
      << "no device: the five device lines carry only their labels\n" << text;
  // The system's name and the driver version depend on the machine and the program folder, so the
  // expected lines are put together at run time instead of being fixed strings.
  const SystemVersion system = readSystemVersion();
  const std::string driverVer =
      ini::getString(programPath(driverInfFor(system.major)), "Version", "DriverVer", "");
  // Checked first because getString falls back to "" here: with an empty driverVer the next check
  // would also pass on a report whose version was blank.
  EXPECT_NE(driverVer.find(",1.0.9.0"), std::string::npos) << "this build's DriverVer: " << driverVer;
  EXPECT_NE(text.find("  驱动版本:" + driverVer + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  对应系统:" + system.name + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos) << "no byte-order mark";
}

TEST(PanelSettings, TogglesShowAndWritePmode) {
  // A missing key and "1" select the small layout. "3" shows as normal just like "2", although the
  // clicks below store only "2" or "1".
  const struct {
    const char* stored;  // nullptr: no key
    bool smallOn;
  } cases[] = {{nullptr, true}, {"1", true}, {"2", false}, {"3", false}};
  for (const auto& c : cases) {
    setPmode(c.stored);
    norix_panel_set view;
    EXPECT_EQ(view.smallToggle().getToggleState(), c.smallOn) << (c.stored ? c.stored : "missing");
    EXPECT_EQ(view.normalToggle().getToggleState(), !c.smallOn) << (c.stored ? c.stored : "missing");
  }
  // The loop's last case left "3" in the file, so this view opens with the normal toggle already
  // on, and clicking it must still store "2".
  norix_panel_set view;
  // Looks the value up in the settings file at each call, so the test judges what was written and
  // not what the view shows.
  const auto pmode = [] { return ini::getString(programPath(kSettingsFile), "pset", "pmode", ""); };
  view.normalToggle().triggerClick();
  // triggerClick only posts the click, so the message loop has to run before the file can change.
  // The check after the wait prints the value found if the time runs out.
  pumpUntil([&] { return pmode() == "2"; }, 2000);
  EXPECT_EQ(pmode(), "2");
  EXPECT_FALSE(view.smallToggle().getToggleState()) << "the two behave as a radio pair";
  view.smallToggle().triggerClick();
  pumpUntil([&] { return pmode() == "1"; }, 2000);
  EXPECT_EQ(pmode(), "1");

  sub_norix_panel_set* window = openPanelSettings();
  EXPECT_TRUE(window->isCurrentlyModal());
  EXPECT_EQ(window->getContentComponent()->getWidth(), 340);
  EXPECT_EQ(window->getContentComponent()->getHeight(), 204);
  // A SafePointer turns null when its component is deleted, so it can still be examined after the
  // close, when the raw window pointer may dangle.
  juce::Component::SafePointer<juce::Component> alive(window);
  window->closeButtonPressed();
  pumpUntil([&] { return alive == nullptr; }, 2000);
  EXPECT_EQ(alive, nullptr) << "closing deletes the window";
  setPmode(nullptr);
}

// --- the road to the device -----------------------------------------------------------

TEST(PanelDevice, EventsAndChangesTravelBetweenPanelAndVirtualDevice) {
  testing::Norixd norixd(testing::scratchFolder() + "/norixd");
  ASSERT_TRUE(norixd.ready());
  // Set before the window is made, so that the library it loads finds this test's norixd and its
  // runtime directory.
  setenv("NORIX_RUNTIME_DIR", norixd.runtimeDir().c_str(), 1);

  auto window = std::make_unique<MainHostWindow>();
  // page, state and left refer into the window, so none of them may be used after window.reset()
  // at the end.
  hard_panel& page = window->hardwarePage();
  HardwareState& state = page.state();
  left_panel& left = window->mainPanel().leftPanel();
  ASSERT_NE(state.exports().getUIPara, nullptr) << "hidctrllib.so bound from the program folder";

  // DeviceArrived, DeviceInfoReady, ParametersChanged: ready with the record and the block read.
  ASSERT_TRUE(pumpUntil([&] {
    // The conditions are awaited together because Ready alone does not show that the block was
    // read. An empty block is all zeros, so a non-zero scene byte marks one that has been filled.
    return state.connectionState() == ConnectionState::Ready && state.block()[para::kScene] != 0 && page.isEnabled();
  })) << "state " << int(state.connectionState());
  EXPECT_EQ(infoText(state.deviceInfo(), info::kModel), "R700");
  EXPECT_EQ(deviceType(), "R700");
  EXPECT_EQ(state.firmwareVersionNumber(), 106);
  EXPECT_EQ(state.hardwareVersionNumber(), 410);
  EXPECT_EQ(left.statusText(), juce::String::fromUTF8("找到VelmoR700"));
  // Fetched over norixd's admin socket and not through the library, so the comparison sets the
  // panel's copy against an independent reading of every byte.
  const std::vector<uint8_t> device = norixd.deviceBlock();
  EXPECT_EQ(std::vector<uint8_t>(state.block().begin(), state.block().end()), device);
  pumpUntil([] { return false; }, 300);
  saveScreenshot(*window, "control_panel_device_found.png");

  // A knob turned on the device reaches the panel's block.
  ASSERT_EQ(norixd.admin("hid-set 4 17"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return state.block()[4] == 17; })) << "ParametersChanged after the device's change";

  // A change made by the panel reaches the device.
  EXPECT_TRUE(state.change([](UiParaBlock& b) { b[5] = 3; }));
  EXPECT_TRUE(pumpUntil([&] {
    // deviceBlock() is empty when the command fails, so the size must be tested before b[5] is
    // read.
    const auto b = norixd.deviceBlock();
    return b.size() == kUiParaBlockBytes && b[5] == 3;
  }));

  // Battery and an update offer.
  ASSERT_EQ(norixd.admin("hid-battery 201"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return state.block()[para::kBattery] == 201; }));
  // The doubled backslash sends a backslash and an n, not a line break, so the command stays on
  // one line.
  ASSERT_EQ(norixd.admin("hid-offer 1.1.0 4.1.0 修复问题\\n更稳定"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return window->updateButtonShown(); })) << "UpdateOffer shows the update button";
  EXPECT_STREQ(state.updateInfo().hardware.data(), "4.1.0");
  juce::Point<int> updateAt;
  page.setWindowOpener(SettingsWindow::Update, [&](hard_panel&, juce::Point<int> at) { updateAt = at; });
  window->maximiseButtonPressed();
  // The opener gets a screen position: the scene buttons' top-left corner moved 5 right and 19 up.
  // If that corner were at (100, 200) in the page, the window would be placed at page point (105,
  // 181), converted to screen coordinates.
  const LayoutRect scene = layoutRect(layout::kSceneButtons);
  EXPECT_EQ(updateAt, page.localPointToGlobal(juce::Point<int>(scene.x, scene.y)).translated(5, -19));

  // Unplugged: DeviceLost clears everything.
  ASSERT_EQ(norixd.admin("unplug"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return state.connectionState() == ConnectionState::Absent; }));
  // There is no further waiting from here on, so everything must already be cleared by the time
  // the state reads Absent.
  EXPECT_EQ(state.block(), UiParaBlock{});
  EXPECT_EQ(state.deviceInfo(), DeviceInfoRecord{});
  EXPECT_FALSE(window->updateButtonShown());
  EXPECT_FALSE(page.isEnabled());
  // The text after a loss differs from the one a fresh window shows: it ends in 声卡 here and in 设备
  // in the layout test.
  EXPECT_EQ(left.statusText(), juce::String::fromUTF8("未找到Velmo声卡"));

  // Plugged again: found again, and the device kept its block.
  ASSERT_EQ(norixd.admin("plug"), "ok");
  // Byte 4 is awaited along with Ready, since the block may be read later than the state changes.
  // 17 was set on the device and 3 by the panel, so both kinds of change must survive the
  // unplugging.
  EXPECT_TRUE(pumpUntil([&] { return state.connectionState() == ConnectionState::Ready && state.block()[4] == 17; }));
  EXPECT_EQ(state.block()[5], 3);

  // The window goes first, while norixd still runs and the variable still points to it; norixd
  // itself ends with the scope.
  window.reset();
  unsetenv("NORIX_RUNTIME_DIR");
}

}  // namespace
}  // namespace norix::panel
