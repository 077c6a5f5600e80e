// The software page against norixd and its virtual device, in this process:
// the routing presets and the three switches as the driver sees them, the
// audio settings boxes with their messages, the poll that shuts software mode
// down, the page's notifications, and effect_panel's toggles and side panel.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "common/control_records.h"
#include "common/ini_file.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/graph_document.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/software/software_mode_host.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

// What main_panel would do, counted.
struct FakeHost final : SoftwareModeHost, juce::MessageListener {
  // The host is its own message listener, so whatever the page posts to the main queue comes back
  // to handleMessage and lands in posted. Delivery needs a running message loop, so tests pump
  // before they look at posted.
  juce::MessageListener& mainQueue() override { return *this; }
  void startSoft(std::function<void()> then) override {
    ++starts;
    // The continuation runs inside the call, so a stop and reopen is over by the time the page's
    // setter returns and can be checked without pumping. A start without a continuation is still
    // counted.
    if (then) then();
  }
  void stopSoft() override { ++stops; }
  void stopRecording() override { ++recordingStops; }
  bool softwareModeSelected() override { return softwareMode; }
  void handleMessage(const juce::Message& message) override {
    // Only the command is kept, in order of arrival; the notification's text is dropped. Messages
    // that are not notifications are ignored.
    if (const my_message* m = asNotification(message)) posted.add(m->command);
  }
  int starts = 0, stops = 0, recordingStops = 0;
  bool softwareMode = false;
  juce::StringArray posted;
};

// Each test gets a fresh daemon and a second handle of its own, control, beside the page's.
// Expectations about the driver go through control, so they test what reached the device and not
// what the page believes.
class SoftPanelTest : public ::testing::Test {
 protected:
  // The daemon has to be ready before the handle is opened, because the handle connects to what
  // the daemon puts in its runtime folder.
  void SetUp() override {
    norixd = std::make_unique<testing::Norixd>(testing::scratchFolder() + "/norixd");
    ASSERT_TRUE(norixd->ready());
    ASSERT_TRUE(control.open());
  }
  void TearDown() override {
    control.close();
    norixd.reset();
    // The settings file lies in the program folder, which outlasts a single test; removing it
    // keeps a remembered toggle from leaking into the next one.
    std::filesystem::remove(programPath(kSettingsFile));
  }

  // Reads the whole table as the driver holds it. The reply carries cells from byte 0, while the
  // set request has its code in the first four bytes: cell 100 is read at byte 400 here but
  // written at byte 404 in setDriverTable.
  RoutingTable driverTable() {
    uint8_t request[kWireRequestBytes] = {}, reply[kWireRequestBytes] = {};
    storeI32(request, WIRE_GET_ROUTING);
    EXPECT_EQ(control.sendWireRequest(request, reply), 0);
    RoutingTable t;
    for (size_t i = 0; i < kRoutingCells; ++i) t.cells[i] = loadU32(reply + 4 * i);
    return t;
  }
  void setDriverTable(const RoutingTable& t) {
    uint8_t request[kWireRequestBytes] = {}, reply[kWireRequestBytes] = {};
    storeI32(request, WIRE_SET_ROUTING);
    for (size_t i = 0; i < kRoutingCells; ++i) storeU32(request + 4 + 4 * i, t.cells[i]);
    ASSERT_EQ(control.sendWireRequest(request, reply), 0);
  }
  // Takes an index in 32-bit words, so word 9 is read at byte 36 of the reply. The check inside is
  // an EXPECT because gtest's ASSERT macros work only in functions returning void; after a failed
  // request the test goes on with whatever the reply holds.
  uint32_t statusWord(int word) {
    uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    EXPECT_EQ(control.sendFormatRequest(request, reply), 0);
    return loadU32(reply + 4 * word);
  }
  // Pages made in one test share the host, so its counters run on from one page to the next unless
  // the test resets them.
  std::unique_ptr<soft_panel> makePage() {
    return std::make_unique<soft_panel>(host, formats, devices, nullptr, norixd->runtimeDir());
  }

  std::unique_ptr<testing::Norixd> norixd;
  ControlDevice control{ControlVariant::ControlPanel, testing::scratchFolder() + "/norixd/run"};
  FakeHost host;
  juce::AudioPluginFormatManager formats;
  juce::AudioDeviceManager devices;
};

TEST_F(SoftPanelTest, PresetsSetExactlyTheirCellsAndWriteTheWholeTable) {
  RoutingTable start = RoutingTable::defaults();
  start.cells[100] = 1;  // a route of someone else's: the presets keep it
  // The last cell: 2304 bytes of four-byte cells make 576, numbered 0 to 575. A table sent or read
  // short would lose this route.
  start.cells[575] = 1;
  // This must come before makePage, since the page reads the driver's table while it is
  // constructed.
  setDriverTable(start);
  auto page = makePage();
  ASSERT_TRUE(page->deviceOpen());
  EXPECT_EQ(page->routing().cells, start.cells) << "read at construction";
  EXPECT_FALSE(page->isEnabled());

  page->applyPreset(true);
  const RoutingTable first = driverTable();
  page->applyPreset(true);
  EXPECT_EQ(driverTable().cells, first.cells) << "the same 2304 bytes twice";
  // Every cell is checked, not just the preset's: a listed cell must hold its software value and
  // any other must still hold its starting value, so a stray write shows up too.
  for (size_t i = 0; i < kRoutingCells; ++i) {
    uint32_t expected = start.cells[i];
    for (const PresetCell& c : kRoutingPresetCells)
      if (c.cell == i) expected = c.software;
    EXPECT_EQ(first.cells[i], expected) << "cell " << i;
  }
  page->applyPreset(false);
  // The comparison includes the foreign routes in cells 100 and 575, so switching presets back and
  // forth must not reset them either.
  EXPECT_EQ(driverTable().cells, start.cells) << "the hardware preset is the device's start routes";

  // The three switches.
  page->setEffectToDeviceOutput(true);
  page->setPlaybackLoopback(true);
  page->setVoiceFilter(true);
  RoutingTable t = driverTable();
  // Cells 392 and 417 belong to the effect switch and cells 0 and 25 to playback loopback, as the
  // clearing further down shows. The voice filter is no route; it appears in the status record.
  for (size_t cell : {392u, 417u, 0u, 25u}) EXPECT_EQ(t.cells[cell], 1u) << cell;
  EXPECT_EQ(statusWord(StatusRecord::kVoiceCut), 1u);
  // Loopback is deliberately left on here, so that the zeros read after the page is destroyed can
  // only come from its destruction.
  page->setEffectToDeviceOutput(false);
  page->setVoiceFilter(false);
  t = driverTable();
  EXPECT_EQ(t.cells[392], 0u);
  EXPECT_EQ(t.cells[417], 0u);
  EXPECT_EQ(statusWord(StatusRecord::kVoiceCut), 0u);

  // The page goes: playback loopback with it.
  page.reset();
  t = driverTable();
  EXPECT_EQ(t.cells[0], 0u);
  EXPECT_EQ(t.cells[25], 0u);
  EXPECT_EQ(t.cells[100], 1u);
}

TEST_F(SoftPanelTest, ActivationInSoftwareModeStartsEffectsAndRefreshesTheStrips) {
  // Voice cut is set in the driver before any page exists, so the strip can show it only by
  // reading the status. The request buffer is static because the lambda returns a pointer to it;
  // the reply is a temporary that lives until the full expression ends.
  ASSERT_EQ(control.sendFormatRequest([] {
              static uint8_t r[kFormatRequestBytes] = {};
              storeI32(r, FORMAT_SET);
              storeI32(r + 4, ITEM_VOICE_CUT);
              storeI32(r + 8, 1);
              return r;
            }(), std::array<uint8_t, kFormatRequestBytes>{}.data()), 0);
  host.softwareMode = true;
  auto page = makePage();
  // The toggle is put off silently so that activation has a change to make. Were it already on, no
  // start request would be posted.
  page->effects().setStart(false, juce::dontSendNotification);
  ASSERT_TRUE(page->activate());
  EXPECT_TRUE(page->isEnabled());
  EXPECT_TRUE(page->effects().startOn());
  pumpFor(50);
  EXPECT_EQ(host.posted, juce::StringArray(kStartSoft)) << "the start toggle changed, so it asked";
  EXPECT_TRUE(page->modeStrip().effectToDeviceOutput());
  EXPECT_FALSE(page->modeStrip().playbackLoopback());
  EXPECT_TRUE(page->modeStrip().voiceFilter()) << "from status word 9";
  const RoutingTable t = driverTable();
  // Activation in software mode also applies the software preset, without a call to applyPreset
  // from the test.
  for (const PresetCell& c : kRoutingPresetCells) EXPECT_EQ(t.cells[c.cell], c.software) << c.cell;
  EXPECT_TRUE(page->polling());
}

TEST_F(SoftPanelTest, FormatBoxesSendTheirRequestsAndSaySo) {
  auto page = makePage();
  ASSERT_TRUE(page->activate());
  // The effects are off for the table of cases below, so its ASIO change must stop the host
  // without starting it again.
  page->effects().setStart(false, juce::dontSendNotification);
  format_panel& f = page->formats();
  testing::AlertLog alerts;
  EXPECT_FALSE(f.usbBufferBox().isEnabled());
  f.unlockButton().triggerClick();
  // triggerClick only posts the click, so the button's handler runs once messages are pumped.
  pumpFor(20);
  EXPECT_TRUE(f.unlocked());
  EXPECT_EQ(f.unlockButton().getButtonText(), juce::String::fromUTF8(kLockText));
  EXPECT_TRUE(f.usbBufferBox().isEnabled());

  const juce::String ok = juce::String::fromUTF8(kSetOk), warning = juce::String::fromUTF8(kLowBufferWarning);
  // Each row gives the item to select, the status word it must change, the value expected there
  // and the messages in order. USB ids equal milliseconds; ASIO id n stands for 16 times 2 to the
  // n, so id 3 gives 128. The sample rate row picks whichever item is not selected now, because
  // choosing the current item again is no change and sends nothing.
  const struct {
    juce::ComboBox* box;
    int id;
    int word;
    uint32_t value;
    std::vector<juce::String> said;
  } cases[] = {
      {&f.usbBufferBox(), 2, StatusRecord::kUsbBufferMs, 2, {warning, ok}},
      {&f.usbBufferBox(), 4, StatusRecord::kUsbBufferMs, 4, {ok}},
      {&f.sampleRateBox(), f.sampleRateBox().getSelectedId() == 1 ? 2 : 1, StatusRecord::kSampleRate,
       f.sampleRateBox().getSelectedId() == 1 ? 48000u : 44100u, {ok}},
      {&f.asioBufferBox(), 3, StatusRecord::kAsioBufferFrames, 128, {ok}},
  };
  for (const auto& c : cases) {
    alerts.alerts.clear();
    // Synchronous notification runs the change handler before this returns, so messages and status
    // can be checked without pumping.
    c.box->setSelectedId(c.id, juce::sendNotificationSync);
    EXPECT_EQ(alerts.texts(), c.said) << c.box->getText();
    EXPECT_EQ(statusWord(c.word), c.value) << c.box->getText();
  }
  // With real boxes: the low-buffer warning is read before the request goes out.
  {
    // Without an observer the alerts open as real windows instead of being recorded. The log
    // created after this block takes them over again.
    setAlertObserver(nullptr);
    const auto openBox = [] {
      juce::AlertWindow* box = nullptr;
      // Yields null if no alert window becomes modal within three seconds, which is why each
      // result is asserted before use.
      pumpUntil([&] { return (box = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent())); },
                3000);
      return box;
    };
    const auto closeBox = [](juce::AlertWindow& box) {
      // Clicks the first text button among the children. The click is posted, so the box closes
      // only when messages next run.
      for (juce::Component* child : box.getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*>(child)) return b->triggerClick();
    };
    // The last case left the device at 4 ms, so choosing 1 ms is a real change and low enough for
    // the warning.
    f.usbBufferBox().setSelectedId(1, juce::sendNotificationSync);
    juce::AlertWindow* box = openBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getAlertType(), juce::MessageBoxIconType::WarningIcon) << "the low-buffer warning";
    pumpFor(50);
    EXPECT_EQ(statusWord(StatusRecord::kUsbBufferMs), 4u) << "nothing changed while the warning is read";
    closeBox(*box);
    ASSERT_TRUE(pumpUntil([&] { return statusWord(StatusRecord::kUsbBufferMs) == 1u; }, 3000)) << "then it is";
    box = openBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getAlertType(), juce::MessageBoxIconType::InfoIcon) << "and only then is success said";
    closeBox(*box);
    pumpFor(50);
  }
  testing::AlertLog after;

  // The ASIO buffer change with the effects off: closed and left closed.
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(host.starts, 0);
  page->effects().setStart(true, juce::dontSendNotification);
  // Id 5 gives 16 times 32, that is 512 frames. With the start toggle on, the same change now
  // stops and then starts again.
  f.asioBufferBox().setSelectedId(5, juce::sendNotificationSync);
  EXPECT_EQ(host.stops, 2);
  EXPECT_EQ(host.starts, 1) << "reopened with the effects on";
  EXPECT_EQ(statusWord(StatusRecord::kAsioBufferFrames), 512u);

  f.unlockButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(f.unlockButton().getButtonText(), juce::String::fromUTF8(kUnlockText));
  EXPECT_FALSE(f.asioBufferBox().isEnabled());
}

TEST_F(SoftPanelTest, WithoutADeviceEveryBoxSaysSoAndNothingIsSent) {
  const std::string empty = testing::scratchFolder() + "/no-device";
  std::filesystem::create_directories(empty);
  // The page looks in an empty folder while control stays connected to the real device, so a
  // request sent by mistake could still be seen in the status.
  soft_panel page(host, formats, devices, nullptr, empty);
  EXPECT_FALSE(page.deviceOpen());
  EXPECT_FALSE(page.activate());
  testing::AlertLog alerts;
  const uint32_t usbBefore = statusWord(StatusRecord::kUsbBufferMs);
  // Each to an item other than its initial one, so each change is a change.
  page.formats().usbBufferBox().setSelectedId(1, juce::sendNotificationSync);
  page.formats().sampleRateBox().setSelectedId(2, juce::sendNotificationSync);
  page.formats().asioBufferBox().setSelectedId(1, juce::sendNotificationSync);
  EXPECT_EQ(alerts.texts(), std::vector<juce::String>(3, juce::String::fromUTF8(kDeviceNotOpen)));
  // Even the ASIO box, which otherwise stops the streams first, leaves the host alone when there
  // is no device.
  EXPECT_EQ(host.stops, 0);
  EXPECT_FALSE(page.setUsbBuffer(2));
  EXPECT_EQ(statusWord(StatusRecord::kUsbBufferMs), usbBefore);
}

// The device's folder or socket refused for safety: the user is told once, with
// the folder and what to do; a device that is merely absent is not a refusal.
TEST_F(SoftPanelTest, ARefusedDeviceFolderIsToldOnceWithWhatToDo) {
  namespace fs = std::filesystem;
  const fs::path run = norixd->runtimeDir();
  std::vector<fs::path> sockets;
  for (const auto& entry : fs::recursive_directory_iterator(run))
    if (entry.is_socket()) sockets.push_back(entry.path());
  ASSERT_FALSE(sockets.empty()) << "the device's sockets";
  const std::string absent = testing::scratchFolder() + "/no-device";
  fs::create_directories(absent);
  // The folder may be left over from another test, so its permissions are set outright: this case
  // must differ from the refused ones only in having no device.
  fs::permissions(absent, fs::perms::owner_all, fs::perm_options::replace);
  const struct {
    const char* why;
    std::string folder;
    std::vector<fs::path> loosened;  // what others may write to during the case
    bool told;
  } cases[] = {
      {"the runtime folder others may write to", run.string(), {run}, true},
      {"the device's socket others may write to", run.string(), sockets, true},
      {"an own folder without a device: not found, nothing refused", absent, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<fs::perms> before;
    for (const fs::path& p : c.loosened) {
      // Saved in the order of loosened, because they are put back by index.
      before.push_back(fs::status(p).permissions());
      fs::permissions(p, fs::perms::all, fs::perm_options::replace);
    }
    // The log has to exist before the page, whose constructor makes the first attempt to open the
    // device. That attempt and activate make two tries, yet one message is expected.
    testing::AlertLog alerts;
    soft_panel page(host, formats, devices, nullptr, c.folder);
    EXPECT_FALSE(page.deviceOpen());
    EXPECT_FALSE(page.activate()) << "a device arrival tries again";
    if (c.told) {
      ASSERT_EQ(alerts.alerts.size(), 1u) << "told once, not at every try";
      EXPECT_EQ(alerts.alerts[0].first, juce::String::fromUTF8(kAlertTitle));
      const juce::String text = alerts.alerts[0].second;
      EXPECT_TRUE(text.contains(juce::String::fromUTF8(c.folder.c_str()))) << text;
      EXPECT_TRUE(text.contains(juce::String::fromUTF8("不是您自己的"))) << text;
      EXPECT_TRUE(text.contains("XDG_RUNTIME_DIR")) << text;
      EXPECT_TRUE(text.contains(juce::String::fromUTF8("删除这个文件夹"))) << text;
    } else {
      EXPECT_TRUE(alerts.alerts.empty());
    }
    // The absent folder is skipped: nothing was loosened there, and activation would still find no
    // device.
    if (!c.loosened.empty()) {
      for (size_t i = 0; i < c.loosened.size(); ++i) fs::permissions(c.loosened[i], before[i], fs::perm_options::replace);
      // The same page object recovers, so a refusal is not remembered as final; the count of one
      // afterwards shows that success adds no message.
      EXPECT_TRUE(page.activate()) << "opens once the folder is the user's own again";
      EXPECT_EQ(alerts.alerts.size(), 1u);
    }
  }
  // The box as the user sees it.
  const fs::perms before = fs::status(run).permissions();
  fs::permissions(run, fs::perms::all, fs::perm_options::replace);
  {
    soft_panel page(host, formats, devices, nullptr, run.string());
    juce::AlertWindow* box = nullptr;
    // The alert is not up when the constructor returns, so the loop is pumped until it is modal.
    ASSERT_TRUE(pumpUntil([&] { return (box = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent())) != nullptr; }, 3000));
    pumpFor(100);
    testing::saveScreenshot(*box, "alert_device_folder_refused.png");
    // Ends the box without pressing a button; the pump after it lets the closing finish while the
    // page still exists.
    box->exitModalState(0);
    pumpFor(50);
  }
  fs::permissions(run, before, fs::perm_options::replace);
}

TEST_F(SoftPanelTest, OutOfRangeSettingsAreRefusedBeforeSending) {
  auto page = makePage();
  const uint32_t before = statusWord(StatusRecord::kAsioBufferFrames);
  // The accepted sizes run from 32 to 512 in powers of two: 0 and 16 lie below, 100 falls between
  // 64 and 128, and 1024 lies above.
  for (int frames : {0, 16, 100, 1024}) EXPECT_FALSE(page->setAsioBuffer(frames)) << frames;
  for (int ms : {0, 9}) EXPECT_FALSE(page->setUsbBuffer(ms)) << ms;
  for (int hz : {0, 96000}) EXPECT_FALSE(page->setSampleRate(hz)) << hz;
  EXPECT_EQ(statusWord(StatusRecord::kAsioBufferFrames), before);
}

TEST_F(SoftPanelTest, StatusRefreshSelectsTheBoxesAndLeavesAnUnknownAsioBufferAlone) {
  auto page = makePage();
  format_panel& f = page->formats();
  // The arguments are sample rate, USB milliseconds and ASIO frames. 256 is 16 times 2 to the 4,
  // hence item 4.
  f.showStatus(48000, 6, 256);
  EXPECT_EQ(f.sampleRateBox().getSelectedId(), 2);
  EXPECT_EQ(f.usbBufferBox().getSelectedId(), 6);
  EXPECT_EQ(f.asioBufferBox().getSelectedId(), 4);
  // Each box is decided on its own: the unknown 1024 leaves the ASIO box at item 4 while the other
  // two still follow the status.
  f.showStatus(44100, 2, 1024);
  EXPECT_EQ(f.sampleRateBox().getSelectedId(), 1);
  EXPECT_EQ(f.usbBufferBox().getSelectedId(), 2);
  EXPECT_EQ(f.asioBufferBox().getSelectedId(), 4) << "1024 is none of the items";
  f.showStatus(44100, 9, 32);
  EXPECT_EQ(f.usbBufferBox().getSelectedId(), 2) << "9 ms is none of the items";
  EXPECT_EQ(f.asioBufferBox().getSelectedId(), 1);
  EXPECT_EQ(host.stops, 0) << "refreshing sends no change";
}

// Streams stopped for good and a device that is gone end software mode the same way.
TEST_F(SoftPanelTest, ThePollShutsSoftwareModeDownWhenTheDeviceGoes) {
  for (const char* how : {"streams stopped", "unplugged"}) {
    SCOPED_TRACE(how);
    // The host outlives both rounds, so its counts start again from zero; otherwise the second
    // round would see two stops.
    host.stops = host.recordingStops = 0;
    auto page = makePage();
    ASSERT_TRUE(page->activate());
    page->effects().setStart(true, juce::dontSendNotification);
    // Gives the poll time to run against a healthy device, proving that it does not end software
    // mode by itself.
    pumpFor(700);
    EXPECT_TRUE(page->isEnabled());
    EXPECT_TRUE(page->polling());
    if (std::string(how) == "unplugged") {
      // A result of 0 means the answer begins with ok; text found nowhere at the start gives npos.
      ASSERT_EQ(norixd->admin("unplug").rfind("ok", 0), 0u);
    } else {
      // The streams are stopped through another handle, so nothing the page itself did tells it of
      // the change.
      ControlDevice other(ControlVariant::ControlPanel, norixd->runtimeDir());
      ASSERT_TRUE(other.open());
      uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
      storeI32(request, FORMAT_SET);
      storeI32(request + 4, ITEM_STOP_STREAMS);
      ASSERT_EQ(other.sendFormatRequest(request, reply), 0);
    }
    EXPECT_TRUE(pumpUntil([&] { return !page->isEnabled(); }, 3000));
    EXPECT_FALSE(page->deviceOpen());
    EXPECT_FALSE(page->effects().startOn());
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.recordingStops, 1);
    EXPECT_FALSE(page->polling()) << "stays stopped until the next activation";
    // The page and the test's handle go before the daemon they talk to. The next round then needs
    // a new daemon, as this one's device is unplugged or has its streams stopped.
    page.reset();
    control.close();
    norixd.reset();
    norixd = std::make_unique<testing::Norixd>(testing::scratchFolder() + "/norixd");
    ASSERT_TRUE(norixd->ready());
    ASSERT_TRUE(control.open());
  }
}

TEST_F(SoftPanelTest, DeviceInfoOffDisablesThePageAndOnLeavesIt) {
  auto page = makePage();
  ASSERT_TRUE(page->activate());
  // ON and an unrelated command go first, while the page is enabled, so a handler that disabled it
  // on the wrong message would be caught before OFF does so rightly.
  postNotification(page.get(), "hard_have_new_device_info", "ON");
  postNotification(page.get(), "stop all");
  pumpFor(50);
  EXPECT_TRUE(page->isEnabled());
  postNotification(page.get(), "hard_have_new_device_info", "OFF");
  pumpFor(50);
  EXPECT_FALSE(page->isEnabled());
  EXPECT_TRUE(page->deviceOpen()) << "the handle goes only with the device";
}

TEST_F(SoftPanelTest, EffectPanelTogglesAskAndRememberAndTheListWidensTheWindow) {
  const std::string settings = programPath(kSettingsFile);
  // Written before the page exists, so the remembered value is off however early the page reads
  // it.
  ini::writeString(settings, "pset", "auto_open", "0");
  auto page = makePage();
  effect_panel& e = page->effects();
  EXPECT_FALSE(e.startOn());
  ASSERT_TRUE(page->activate());
  EXPECT_FALSE(e.autoOpenOn());

  e.autoOpenToggle().triggerClick();
  pumpFor(20);
  // The empty default keeps a missing key from passing as a stored value, which matters most for
  // the 0 expected after the second click.
  EXPECT_EQ(ini::getString(settings, "pset", "auto_open", ""), "1");
  e.autoOpenToggle().triggerClick();
  pumpFor(20);
  EXPECT_EQ(ini::getString(settings, "pset", "auto_open", ""), "0");

  e.startToggle().triggerClick();
  pumpFor(20);
  e.startToggle().triggerClick();
  pumpFor(20);
  // Exactly two entries: activation with the host outside software mode has posted nothing, and
  // each click asks once.
  EXPECT_EQ(host.posted, juce::StringArray({kStartSoft, kStopSoft}));

  // Stands in for the main window: the page widens the component that holds it, so a plain parent
  // is enough to measure.
  juce::Component window;
  window.setSize(800, 580);
  window.addAndMakeVisible(*page);
  // The third entry of the pane's rectangle is its width, the amount by which the window must grow
  // and shrink.
  const int width = layoutTable()[layout::kEffectLibraryPane + 2];
  EXPECT_FALSE(e.effectListButton().isEnabled()) << "no sound card found yet";
  e.effectListButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(window.getWidth(), 800) << "a disabled toggle opens nothing";
  page->setEffectListEnabled(true);
  e.effectListButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(window.getWidth(), 800 + width);
  EXPECT_TRUE(e.effectListShown());
  EXPECT_TRUE(host.posted.contains(kShowEffectList));
  e.effectListButton().triggerClick();
  pumpFor(20);
  EXPECT_EQ(window.getWidth(), 800);
  e.effectListButton().triggerClick();
  pumpFor(20);
  // The direct call takes effect at once, unlike a click, so nothing is pumped before the width is
  // checked.
  page->closeEffectList();
  EXPECT_EQ(window.getWidth(), 800);
  EXPECT_FALSE(e.effectListShown());
  // Closing twice must not subtract twice, which would leave the window at 800 less the pane's
  // width.
  page->closeEffectList();
  EXPECT_EQ(window.getWidth(), 800) << "nothing to close";

  postNotification(&e, kSetEffectLabel, juce::String::fromUTF8("大厅混响"));
  pumpFor(20);
  EXPECT_EQ(e.effectLabel(), juce::String::fromUTF8("大厅混响"));
  // The window was declared after the page and is destroyed first, so the page is taken out while
  // both are alive.
  window.removeChildComponent(page.get());
}

// Every control of the page that a user sets says what it is: a caption beside it, clear of it.
TEST_F(SoftPanelTest, TheStartToggleAndTheThreeBoxesHaveTheirCaptionsBesideThem) {
  auto page = makePage();
  // The page needs a size first, because the checks below compare the bounds its layout gives to
  // captions and controls.
  page->setBounds(0, 0, 468, 522);
  const struct {
    juce::Component* control;
    juce::Component* parent;
    const char* caption;
  } cases[] = {
      {&page->effects().startToggle(), &page->effects(), kStartToggleText},
      {&page->formats().usbBufferBox(), &page->formats(), kUsbBufferCaption},
      {&page->formats().sampleRateBox(), &page->formats(), kSampleRateCaption},
      {&page->formats().asioBufferBox(), &page->formats(), kAsioBufferCaption},
  };
  for (const auto& c : cases) {
    const juce::Label* found = nullptr;
    for (juce::Component* child : c.parent->getChildren())
      if (auto* label = dynamic_cast<juce::Label*>(child); label != nullptr && label->getText() == juce::String::fromUTF8(c.caption))
        found = label;
    ASSERT_NE(found, nullptr) << c.caption;
    EXPECT_TRUE(found->isVisible()) << c.caption;
    // Bounds are relative to the parent, so this comparison relies on the caption and its control
    // being siblings.
    EXPECT_FALSE(found->getBounds().intersects(c.control->getBounds())) << c.caption << " clear of its control";
    // Whole-pixel rounding is allowed for: centres up to two pixels apart count as the same row.
    EXPECT_LT(std::abs(found->getBounds().getCentreY() - c.control->getBounds().getCentreY()), 3) << c.caption << " on its row";
  }
  // The auto-open toggle draws the start toggle's image at the start toggle's proportions.
  EXPECT_EQ(page->effects().autoOpenToggle().getWidth(), page->effects().startToggle().getWidth());
}

}  // namespace
}  // namespace norix::panel
