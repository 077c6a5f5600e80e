// The parameter block's one change pattern and the eight HID events: what each
// event does to the state and which parts of the program hear of it.
#include "control_panel/hardware/hardware_state.h"
#include "control_panel/shell/parameter_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <vector>

namespace norix::panel {
namespace {

// The library as the panel binds it: plain functions over one fake device.
struct FakeLibrary {
  UiParaBlock block{};
  DeviceInfoRecord info{};
  int32_t progress = 0;
  std::string offeredHardware;
  std::vector<UiParaBlock> sent;
  int sendsOutsideLock = 0;
};
// The exports are plain function pointers and carry no context, so the fakes reach the current
// test's device through this global. SetUp points it at the fixture's library and TearDown clears
// it; a fake called outside that span would dereference null.
FakeLibrary* gLibrary = nullptr;

// Whether another thread could take parameterLock while a block is sent.
bool lockFreeDuringSend() {
  // The question is put from a second thread because try_lock tells nothing in the thread that may
  // hold the lock: it succeeds on a recursive mutex and is undefined on a plain one. launch::async
  // forces that thread; a deferred task would run in the caller at get().
  return std::async(std::launch::async, [] {
    if (!parameterLock().try_lock()) return false;
    parameterLock().unlock();
    return true;
  }).get();
}

// Keeps a copy of the block, since the pointer is the caller's, and probes the lock while the call
// is still in progress. A send made without parameterLock raises sendsOutsideLock, which a test
// can check at its end.
int fakeSend(unsigned char* block) {
  UiParaBlock copy;
  std::memcpy(copy.data(), block, copy.size());
  gLibrary->sent.push_back(copy);
  if (lockFreeDuringSend()) ++gLibrary->sendsOutsideLock;
  return 0;
}
int fakeGet(unsigned char* block) {
  std::memcpy(block, gLibrary->block.data(), kUiParaBlockBytes);
  return 0;
}
int fakeInfo(unsigned char* record) {
  std::memcpy(record, gLibrary->info.data(), kDeviceInfoRecordBytes);
  return 0;
}
int fakeUpdate(int32_t* progress, char* firmware, char* hardware, char* description) {
  *progress = gLibrary->progress;
  // strncpy fills the rest of the 19 bytes with zeros, so a short text leaves nothing of a longer
  // one behind. A text of 19 characters or more would get no terminator here; the tests' versions
  // have five.
  std::strncpy(hardware, gLibrary->offeredHardware.c_str(), 19);
  std::strcpy(firmware, "1.1.0");
  std::strcpy(description, "x");
  return 0;
}

// The complete set of exports, bound to the fakes above. Tests of absent exports use a default
// HidExports instead.
HidExports fullExports() {
  HidExports e;
  e.SendUIPara = &fakeSend;
  e.getUIPara = &fakeGet;
  e.getDeviceInfo = &fakeInfo;
  e.getUpdateInfo = &fakeUpdate;
  return e;
}

// Every call the state makes on the rest of the program, as text.
struct RecordingSink : HardwareEventSink {
  std::vector<std::string> calls;
  // Set to false, this makes activateSoftwarePage report failure; the call is recorded either way.
  bool activateSucceeds = true;
  void refreshPage() override { calls.push_back("refresh"); }
  void disablePage() override { calls.push_back("disable"); }
  void adaptToModel() override { calls.push_back("adapt"); }
  void repaintPage() override { calls.push_back("repaint"); }
  void showUpdateButton(bool shown) override { calls.push_back(shown ? "update button shown" : "update button hidden"); }
  void notifyDeviceInfoWindow() override { calls.push_back("info window"); }
  void notifySoftwarePage(const std::string& argument) override { calls.push_back("software " + argument); }
  bool activateSoftwarePage() override {
    calls.push_back("activate");
    return activateSucceeds;
  }
  void showAlert(const std::string& text) override { calls.push_back("alert " + text); }
  void leftPanelDeviceLost() override { calls.push_back("left lost"); }
  void leftPanelDeviceConnecting() override { calls.push_back("left connecting"); }
  void leftPanelDeviceReady() override { calls.push_back("left ready"); }
  void notifyLeftPanel(const std::string& command, const std::string& argument) override {
    // The blank is added only with an argument, so a bare command compares equal to "left
    // hard_have_charge_para_on" with nothing trailing.
    calls.push_back("left " + command + (argument.empty() ? "" : " " + argument));
  }
  void settingsWindowsDeviceLost() override { calls.push_back("windows lost"); }
  void notifyProgress() override { calls.push_back("progress"); }
  // Hands over the list and empties it, so each check sees only the calls made since the previous
  // take().
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

// The field is cleared first because memcpy brings no terminator: "R7S" written over "R700" would
// otherwise read "R7S0". The text must be shorter than kFieldBytes to leave a zero after it.
void putText(DeviceInfoRecord& record, size_t offset, const char* text) {
  std::memset(record.data() + offset, 0, info::kFieldBytes);
  std::memcpy(record.data() + offset, text, std::strlen(text));
}

// Gives each test a fresh fake device, an R700 with readable information and a block with two
// known bytes, and an empty sink. Tests change library_ first and then raise an event, which is
// what makes the state read it.
class HardwareStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLibrary = &library_;
    putText(library_.info, info::kName, "Velmo");
    putText(library_.info, info::kModel, "R700");
    putText(library_.info, info::kFirmware, "1.0.6");
    putText(library_.info, info::kHardware, "4.1.0");
    putText(library_.info, info::kSerial, "VM1");
    library_.block[para::kScene] = 1;
    library_.block[4] = 10;
  }
  void TearDown() override { gLibrary = nullptr; }

  FakeLibrary library_;
  RecordingSink sink_;
};

// Byte 4 is walked through four values, each row compared with what the row before left in the
// shared block. Going 10, 10, 11, 10, 10 gives two sends, for the third and fourth of these
// values.
TEST_F(HardwareStateTest, ChangePatternSendsOnlyADifferentBlock) {
  HardwareState state(fullExports(), sink_);
  // Event 3 reads the fake's block into the state, so the first step starts from 10 and not from
  // an empty block.
  state.handleEvent(3);
  ASSERT_EQ(state.block()[4], 10);
  const struct {
    uint8_t value;
    bool sent;
    const char* why;
  } steps[] = {
      {10, false, "the value the byte has"},
      {11, true, "a new value"},
      {10, true, "back to the old value: different from the shared block"},
      {10, false, "the same again"},
  };
  for (const auto& s : steps) {
    const size_t before = library_.sent.size();
    // change() returns whether the edited block differed, and the count of sends must agree with
    // that result.
    EXPECT_EQ(state.change([&](UiParaBlock& b) { b[4] = s.value; }), s.sent) << s.why;
    EXPECT_EQ(library_.sent.size(), before + (s.sent ? 1 : 0)) << s.why;
    EXPECT_EQ(state.block()[4], s.value) << s.why;
  }
  EXPECT_EQ(library_.sent.back()[4], 10);
  EXPECT_EQ(library_.sent.back()[para::kScene], 1) << "the whole block goes, as read";
  // A mode command is sent too, so the lock count below covers this path as well as change().
  state.setOperatingMode(true);
  EXPECT_EQ(library_.sendsOutsideLock, 0) << "every send holds parameterLock";
}

// Unlike change(), setOperatingMode sends a block that is equal to the last one. The second
// identical call would add nothing to `sent` if it compared first.
TEST_F(HardwareStateTest, ModeCommandsSendWithoutComparing) {
  HardwareState state(fullExports(), sink_);
  state.setOperatingMode(true);
  state.setOperatingMode(true);
  ASSERT_EQ(library_.sent.size(), 2u) << "sent even when byte 45 already holds the mode";
  EXPECT_EQ(library_.sent[1][para::kOperatingMode], 1);
  state.setOperatingMode(false);
  EXPECT_EQ(library_.sent.back()[para::kOperatingMode], 0);
}

// Walks one state object through absent, connecting, ready and absent again. The steps build on
// each other: event 3 makes the device ready only after event 7 has set Connecting, and a take()
// after each step keeps its calls apart.
TEST_F(HardwareStateTest, ConnectionStatesFollowTheEvents) {
  HardwareState state(fullExports(), sink_);
  state.handleEvent(3);
  EXPECT_EQ(state.connectionState(), ConnectionState::Absent) << "parameters while absent refresh only";
  EXPECT_EQ(sink_.take(), (Calls{"refresh"}));

  state.handleEvent(7);
  EXPECT_EQ(state.connectionState(), ConnectionState::Connecting);
  EXPECT_EQ(sink_.take(), (Calls{"info window", "software Connect", "left connecting"}));
  state.handleEvent(7);
  EXPECT_EQ(sink_.take(), Calls{}) << "a second arrival is ignored";

  state.handleEvent(3);
  EXPECT_EQ(state.connectionState(), ConnectionState::Ready);
  EXPECT_EQ(sink_.take(), (Calls{"refresh", "info window", "software ON", "left ready"}));
  state.handleEvent(3);
  EXPECT_EQ(sink_.take(), (Calls{"refresh"})) << "when ready, a refresh only";

  // Loss of the device also wipes what was read: the block filled by event 3 must equal a zeroed
  // one afterwards.
  state.handleEvent(1);
  EXPECT_EQ(state.connectionState(), ConnectionState::Absent);
  EXPECT_EQ(sink_.take(), (Calls{"update button hidden", "info window", "software OFF", "left lost", "disable",
                                 "windows lost"}));
  EXPECT_EQ(state.block(), UiParaBlock{});
  EXPECT_EQ(state.deviceInfo(), DeviceInfoRecord{});

  // The state is Absent here, so event 2 reaches Ready without passing through Connecting.
  state.handleEvent(2);
  EXPECT_EQ(state.connectionState(), ConnectionState::Ready) << "information ready sets ready from any state";
}

// Versions are expected as their digits joined, so "3.9.9" gives 399 and the fixture's firmware
// "1.0.6" gives 106. The rows 399 and 400 sit on both sides of the limit for an older R700, and
// the R7S row shows that the model counts as well as the number.
TEST_F(HardwareStateTest, DeviceInformationGivesVersionsAndModel) {
  const struct {
    const char* model;
    const char* hardware;
    int number;
    bool older;
  } cases[] = {
      {"R700", "3.9.9", 399, true},
      {"R700", "4.0.0", 400, false},
      {"R7S", "3.9.9", 399, false},
      {"R700", "1.2.3", 123, true},
  };
  for (const auto& c : cases) {
    putText(library_.info, info::kModel, c.model);
    putText(library_.info, info::kHardware, c.hardware);
    // A new state for each row, so that the unread version number can be checked before event 2
    // replaces it.
    HardwareState state(fullExports(), sink_);
    EXPECT_EQ(state.hardwareVersionNumber(), kUnreadVersionNumber);
    state.handleEvent(2);
    EXPECT_EQ(state.hardwareVersionNumber(), c.number) << c.hardware;
    EXPECT_EQ(state.firmwareVersionNumber(), 106);
    EXPECT_EQ(deviceType(), c.model);
    EXPECT_EQ(state.olderR700(), c.older) << c.model << " " << c.hardware;
    EXPECT_EQ(sink_.take(), (Calls{"left ready", "activate", "info window", "adapt", "repaint"}));
  }
}

// A failed activation adds an alert right after the attempt but does not cut the sequence short:
// the info window, adaptation and repaint still follow.
TEST_F(HardwareStateTest, FailedSoftwareActivationIsShown) {
  HardwareState state(fullExports(), sink_);
  sink_.activateSucceeds = false;
  state.handleEvent(2);
  EXPECT_EQ(sink_.take(), (Calls{"left ready", "activate", "alert 打开设备失败，请重新拔插设备", "info window", "adapt",
                                 "repaint"}));
}

// The values come from the edges of each level: above 200 is 6, 190 to 200 is 5, 178 to 189 is 4,
// 174 to 177 is 3, 161 to 173 is 2, and 1 to 160 is 1. Moving a limit by one breaks a row.
TEST_F(HardwareStateTest, BatteryLevelsAndChargeState) {
  HardwareState state(fullExports(), sink_);
  const struct {
    uint8_t battery;
    const char* level;
  } cases[] = {
      {201, "6"}, {255, "6"}, {200, "5"}, {190, "5"}, {189, "4"}, {178, "4"}, {177, "3"},
      {174, "3"}, {173, "2"}, {161, "2"}, {160, "1"}, {1, "1"},
  };
  for (const auto& c : cases) {
    library_.block[para::kBattery] = c.battery;
    state.handleEvent(4);
    EXPECT_EQ(sink_.take(), (Calls{std::string("left hard_have_battery_para ") + c.level, "refresh"})) << int(c.battery);
  }
  library_.block[para::kBattery] = 0;
  state.handleEvent(4);
  EXPECT_EQ(sink_.take(), (Calls{"left hard_have_battery_para 0"})) << "no battery: level 0 and no refresh";

  // Charge state 2 is reported as on and 1 as off. Both events run before the single take(), so
  // their order is checked too.
  library_.block[para::kChargeState] = 2;
  state.handleEvent(8);
  library_.block[para::kChargeState] = 1;
  state.handleEvent(8);
  EXPECT_EQ(sink_.take(), (Calls{"left hard_have_charge_para_on", "left hard_have_charge_para_off"}));
}

// Follows an offer through its life: event 6 rereads the update information and shows or hides the
// button, event 5 passes on progress, and event 1 drops the offer.
TEST_F(HardwareStateTest, UpdateOfferAndProgress) {
  HardwareState state(fullExports(), sink_);
  library_.offeredHardware = "4.1.0";
  state.handleEvent(6);
  EXPECT_TRUE(state.updateInfo().offered());
  EXPECT_STREQ(state.updateInfo().firmware.data(), "1.1.0");
  EXPECT_EQ(sink_.take(), (Calls{"update button shown"}));
  library_.progress = 500;
  state.handleEvent(5);
  EXPECT_EQ(state.updateInfo().progress, 500);
  EXPECT_EQ(sink_.take(), (Calls{"progress"}));
  library_.offeredHardware = "";
  state.handleEvent(6);
  EXPECT_EQ(sink_.take(), (Calls{"update button hidden"})) << "withdrawn or installed: nothing left to offer";
  library_.offeredHardware = "4.1.0";
  state.handleEvent(6);
  EXPECT_EQ(sink_.take(), (Calls{"update button shown"}));
  state.handleEvent(1);
  EXPECT_FALSE(state.updateInfo().offered()) << "the offer's texts go with the device";
}

// With no exports bound, each event must still do the part that needs no library call. The rows
// share one state, so their order matters: event 7 has to come before event 3 for the device to
// become ready.
TEST_F(HardwareStateTest, MissingExportsSkipOnlyTheirCalls) {
  HidExports none;
  HardwareState state(none, sink_);
  const struct {
    int code;
    Calls calls;
    ConnectionState after;
    const char* why;
  } steps[] = {
      {7, {"info window", "software Connect", "left connecting"}, ConnectionState::Connecting, "arrival needs no call"},
      {3, {"refresh", "info window", "software ON", "left ready"}, ConnectionState::Ready,
       "without getUIPara the page still refreshes and the device becomes ready"},
      {5, {"progress"}, ConnectionState::Ready, "without getUpdateInfo the windows still hear of progress"},
      {6, {"update button hidden"}, ConnectionState::Ready, "without getUpdateInfo no update is ever offered"},
      {2, {}, ConnectionState::Ready, "without getDeviceInfo nothing follows the ready state"},
  };
  for (const auto& s : steps) {
    state.handleEvent(s.code);
    EXPECT_EQ(sink_.take(), s.calls) << s.why;
    EXPECT_EQ(state.connectionState(), s.after) << s.why;
  }
  EXPECT_FALSE(state.updateInfo().offered()) << "nothing was read";
  // change() reports that the block differs, not that a send took place, so it returns true here
  // as well.
  EXPECT_TRUE(state.change([](UiParaBlock& b) { b[0] = 1; }));
  EXPECT_EQ(state.block()[0], 1) << "the shared block still changes";
  EXPECT_TRUE(library_.sent.empty()) << "no send without SendUIPara";
}

TEST_F(HardwareStateTest, UnknownCodesAreIgnored) {
  HardwareState full(fullExports(), sink_);
  for (int code : {0, 9, 255, -1}) full.handleEvent(code);
  EXPECT_EQ(sink_.take(), Calls{}) << "codes outside 1..8 are ignored";
  // 0x107 has the low byte 7, so it acts as an arrival. By the same rule -1 above becomes 255,
  // which is outside 1..8.
  full.handleEvent(0x107);
  EXPECT_EQ(full.connectionState(), ConnectionState::Connecting) << "only the low byte counts";
}

TEST(CustomSceneName, LengthAboveTwentyIsStoredBackAsTwenty) {
  UiParaBlock block{};
  const char name[] = "\xD7\xD4\xB6\xA8\xD2\xE5";  // "自定义" in GBK
  std::memcpy(block.data() + para::kCustomName, name, 6);
  // The length counts GBK bytes, not characters: three characters of two bytes each make 6.
  block[para::kCustomNameLength] = 6;
  EXPECT_EQ(customSceneName(block), "自定义");
  block[para::kCustomNameLength] = 200;
  // The returned text does not matter here; the call is made for its effect on the block, whose
  // length byte 200 is written back as 20.
  customSceneName(block);
  EXPECT_EQ(block[para::kCustomNameLength], 20);
}

}  // namespace
}  // namespace norix::panel
