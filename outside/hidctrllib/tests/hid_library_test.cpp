// The library against the device's side of the report protocol, joined by a
// loop-back channel in place of the driver: the events it raises and when,
// what its exports return, and what reaches the device.
#include "outside/hidctrllib/hid_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "common/code_page.h"

namespace norix::hidctrl {
namespace {

using hid::HidProtocol;
using hid::Report;

// The device on its cable; the channel reaches it while it is plugged.
struct Cable {
  std::shared_ptr<HidProtocol> device;
  bool plugged = true;
  bool answers = true;  // false: a HID interface that never answers
  bool loseTexiaoData = false;  // every 1000th data report of a download is lost on the way
  // The time handed to the device with each report; tests move it forward to run through an update
  // without waiting.
  uint64_t nowMs = 1000;
  std::mutex mutex;
  std::map<uint8_t, int> writesByCommand;
};

// Runs the device inside write: the answer, if there is one, is queued there, and read only takes
// the oldest. An empty queue fails at once, standing in for the driver's time-out without the real
// wait. The queue belongs to the channel, so a newly opened one starts without leftovers.
class LoopbackChannel final : public ReportChannel {
 public:
  explicit LoopbackChannel(Cable& cable) : cable_(cable) {}
  bool write(const Report& report) override {
    std::lock_guard<std::mutex> lock(cable_.mutex);
    if (!cable_.plugged) return false;
    ++cable_.writesByCommand[report[0]];
    if (!cable_.answers) return true;
    // The write still succeeds, so the loss shows only at the device. The count runs on across
    // attempts: the 1000th, 2000th and so on data reports vanish, whichever attempt they fall in.
    if (cable_.loseTexiaoData && report[0] == hid::kTexiaoData && cable_.writesByCommand[report[0]] % 1000 == 0) return true;
    if (auto answer = cable_.device->handle(report, cable_.nowMs)) answers_.push_back(*answer);
    return true;
  }
  bool read(Report& report) override {
    std::lock_guard<std::mutex> lock(cable_.mutex);
    if (!cable_.plugged || answers_.empty()) return false;
    report = answers_.front();
    answers_.pop_front();
    return true;
  }

 private:
  Cable& cable_;
  std::deque<Report> answers_;
};

// Events as the callback saw them; the callback is a plain function, as the panel's is.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> events;
};
// The callback has no context argument, so it finds the running test's log through this pointer;
// it must be set whenever the library can raise an event.
EventLog* gLog = nullptr;
// With it set, each UpdateProgress also records the progress the library reports at that moment.
HidLibrary* gProgressSource = nullptr;
std::vector<int32_t> gProgress;
// Asks the library for the progress before taking the log's lock, which works because the library
// raises events without holding its own. The value is stored ahead of the event and the notify, so
// a test woken by an UpdateProgress finds its number already there. The two locks follow one
// another and never nest, as the mutex is not recursive.
int recordEvent(int event) {
  if (event == UpdateProgress && gProgressSource != nullptr) {
    int32_t progress = -1;
    gProgressSource->getUpdateInfo(&progress, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(gLog->mutex);
    gProgress.push_back(progress);
  }
  std::lock_guard<std::mutex> lock(gLog->mutex);
  gLog->events.push_back(event);
  gLog->changed.notify_all();
  return 0;
}

// Joins a library to a simulated device through the cable. A test either steps the passes itself,
// so that each pass's events can be compared exactly, or runs the event thread and waits on the
// log. Both log through the same callback.
class HidLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = &log_;
    cable_.device = std::make_shared<HidProtocol>(hid::defaultIdentity("R700", 7));
    library_ = std::make_unique<HidLibrary>([this]() -> std::unique_ptr<ReportChannel> {
      std::lock_guard<std::mutex> lock(cable_.mutex);
      if (!cable_.plugged) return nullptr;
      return std::make_unique<LoopbackChannel>(cable_);
    });
  }
  void TearDown() override {
    // The library goes first: its destructor stops the event thread, which could otherwise still
    // call back after the log pointer is cleared.
    library_.reset();
    gProgressSource = nullptr;
    gProgress.clear();
    gLog = nullptr;
  }

  // Starts the event thread.
  void startThread() { library_->init(&recordEvent); }
  // Sets the callback without a thread; the test runs the passes itself.
  void startStepping() { library_->setCallback(&recordEvent); }
  std::vector<int> takeEvents() {
    std::lock_guard<std::mutex> lock(log_.mutex);
    return std::exchange(log_.events, {});
  }
  std::vector<int> stepEvents() {
    library_->step();
    return takeEvents();
  }
  // Waits (event thread running) until `event` arrives; the events so far.
  std::vector<int> waitFor(int event) {
    // Events logged earlier count too, so a test that waits for a repeat of an event must empty
    // the log first. After 20 seconds the events so far come back anyway, and the test's own
    // checks have to notice the gap.
    std::unique_lock<std::mutex> lock(log_.mutex);
    log_.changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(log_.events.begin(), log_.events.end(), event) != log_.events.end();
    });
    return log_.events;
  }
  // Waits (event thread running) until the progress reports so far satisfy `done`.
  bool pumpProgressUntil(const std::function<bool(const std::vector<int32_t>&)>& done) {
    std::unique_lock<std::mutex> lock(log_.mutex);
    // `done` runs with the log's mutex held, so it must not lock it again; the result is false
    // when 20 seconds pass without success.
    return log_.changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(gProgress); });
  }
  std::array<uint8_t, hid::kParaBlockBytes> panelBlock() {
    std::array<uint8_t, hid::kParaBlockBytes> block{};
    library_->getUiPara(block.data());
    return block;
  }
  void setNow(uint64_t ms) {
    std::lock_guard<std::mutex> lock(cable_.mutex);
    cable_.nowMs = ms;
  }

  EventLog log_;
  Cable cable_;
  std::unique_ptr<HidLibrary> library_;
};

class TexiaoFile {
 public:
  explicit TexiaoFile(size_t bytes, const std::string& utf8Name) {
    char pattern[] = "/tmp/texiao_XXXXXX";
    dir_ = mkdtemp(pattern);
    pathUtf8_ = dir_ + "/" + utf8Name + ".bin";
    data_.resize(bytes);
    // Bytes run 5, 36, 67 and so on modulo 256, so neighbouring bytes differ and a misplaced
    // report shows in the comparison.
    for (size_t i = 0; i < bytes; ++i) data_[i] = uint8_t(i * 31 + 5);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test passes its path on.
    std::ofstream(pathUtf8_, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()), bytes);
  }
  ~TexiaoFile() { std::filesystem::remove_all(dir_); }
  std::string ansiPath() const { return codepage::utf8ToAnsi(pathUtf8_); }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::string dir_;
  std::string pathUtf8_;
  std::vector<uint8_t> data_;
};

TEST_F(HidLibraryTest, ASessionRaisesArrivalInformationParametersThenBatteryAndCharge) {
  startStepping();
  EXPECT_EQ(stepEvents(), (std::vector<int>{DeviceArrived, DeviceInfoReady, ParametersChanged}));
  EXPECT_EQ(stepEvents(), (std::vector<int>{BatteryReport, ChargeReport}));
  EXPECT_EQ(stepEvents(), std::vector<int>{}) << "quiet while nothing changes";

  std::array<uint8_t, hid::kDeviceInfoBytes> info{};
  EXPECT_EQ(library_->getDeviceInfo(info.data()), 0);
  EXPECT_EQ(info, cable_.device->deviceInfo());
  EXPECT_EQ(panelBlock(), cable_.device->paraBlock());
}

TEST_F(HidLibraryTest, SilentWithoutADeviceOrWithAForeignHidInterface) {
  startStepping();
  cable_.plugged = false;
  EXPECT_EQ(stepEvents(), std::vector<int>{});
  uint8_t block[hid::kParaBlockBytes] = {};
  EXPECT_EQ(library_->sendUiPara(block), -1) << "nothing to send to";
  EXPECT_EQ(library_->updateTexiao(1, "/nonexistent.bin"), 0);

  cable_.plugged = true;
  // Writes now succeed but reads find nothing, so the channel opens and the library still must not
  // announce a device.
  cable_.answers = false;
  EXPECT_EQ(stepEvents(), std::vector<int>{}) << "a HID interface that does not answer is not ours";
  EXPECT_FALSE(library_->connected());
}

TEST_F(HidLibraryTest, ChangesOnTheDeviceRaiseTheirEvents) {
  startStepping();
  stepEvents();
  stepEvents();
  const struct {
    size_t byte;
    uint8_t value;
    int event;
  } cases[] = {
      {4, 17, ParametersChanged},
      {hid::kBatteryByte, 201, BatteryReport},
      {hid::kChargeByte, 2, ChargeReport},
      {hid::kBatteryByte, 0, BatteryReport},
  };
  // Each value differs from the one before it, as an unchanged byte would raise nothing: the
  // battery goes from 190 to 201 and then to 0, which counts as a reading like any other.
  for (const auto& c : cases) {
    cable_.device->setParaByte(c.byte, c.value);
    EXPECT_EQ(stepEvents(), std::vector<int>{c.event}) << "byte " << c.byte;
    EXPECT_EQ(panelBlock()[c.byte], c.value) << "byte " << c.byte;
  }
}

TEST_F(HidLibraryTest, SendsOnlyWhatThePanelChanged) {
  startStepping();
  stepEvents();
  stepEvents();
  auto block = panelBlock();

  // A knob on the device moves byte 10 while the panel, not knowing it yet, changes byte 4.
  cable_.device->setParaByte(10, 40);
  block[4] = 19;
  ASSERT_EQ(library_->sendUiPara(block.data()), 0);
  EXPECT_EQ(panelBlock()[4], 19) << "readers see the block as sent before it went out";
  EXPECT_EQ(stepEvents(), std::vector<int>{ParametersChanged}) << "the knob's change, not the panel's own";
  EXPECT_EQ(cable_.device->paraBlock()[4], 19);
  EXPECT_EQ(cable_.device->paraBlock()[10], 40) << "the panel's stale byte 10 was not sent";
  EXPECT_EQ(panelBlock()[10], 40);

  cable_.writesByCommand.clear();
  ASSERT_EQ(library_->sendUiPara(panelBlock().data()), 0);
  stepEvents();
  EXPECT_EQ(cable_.writesByCommand[hid::kWritePara], 0) << "an unchanged block sends nothing";
  EXPECT_EQ(cable_.writesByCommand[hid::kCommitPara], 0);

  // Battery and charge are the device's: the panel's copy does not overwrite them.
  block = panelBlock();
  block[hid::kBatteryByte] = 77;
  library_->sendUiPara(block.data());
  stepEvents();
  // 190 is the device's own battery value; the panel's 77 stays in neither side's block.
  EXPECT_EQ(cable_.device->paraBlock()[hid::kBatteryByte], 190);
  EXPECT_EQ(panelBlock()[hid::kBatteryByte], 190);
}

TEST_F(HidLibraryTest, LosingTheDeviceClearsEverythingAndItIsFoundAgain) {
  startStepping();
  stepEvents();
  stepEvents();
  // Changed while the library has not polled yet, so finding 3 after the reconnection shows the
  // block was read afresh from the device.
  cable_.device->setParaByte(4, 3);
  cable_.plugged = false;
  EXPECT_EQ(stepEvents(), std::vector<int>{DeviceLost});
  EXPECT_EQ(panelBlock(), (std::array<uint8_t, hid::kParaBlockBytes>{}));
  std::array<uint8_t, hid::kDeviceInfoBytes> info{};
  library_->getDeviceInfo(info.data());
  EXPECT_EQ(info, (std::array<uint8_t, hid::kDeviceInfoBytes>{}));
  EXPECT_EQ(stepEvents(), std::vector<int>{}) << "lost once, not again";

  cable_.plugged = true;
  EXPECT_EQ(stepEvents(), (std::vector<int>{DeviceArrived, DeviceInfoReady, ParametersChanged}));
  EXPECT_EQ(panelBlock()[4], 3) << "the device kept its block";
}

TEST_F(HidLibraryTest, UpdateOfferHandshakeAndProgressToDone) {
  startStepping();
  stepEvents();
  stepEvents();
  cable_.device->offerUpdate("1.1.0", "4.1.0", "修复问题");
  EXPECT_EQ(stepEvents(), (std::vector<int>{ParametersChanged, UpdateOffer}));
  int32_t progress = -1;
  char firmware[20] = {}, hardware[20] = {}, description[1024] = {};
  library_->getUpdateInfo(&progress, firmware, hardware, description);
  EXPECT_STREQ(firmware, "1.1.0");
  EXPECT_STREQ(hardware, "4.1.0");
  EXPECT_EQ(codepage::convert(description, "CP936", "UTF-8"), "修复问题");

  auto block = panelBlock();
  ASSERT_EQ(block[hid::kUpdateHandshakeByte], 1);
  // Writing 2 accepts the offer. As the panel's own change it raises no ParametersChanged, and the
  // update's clock starts at the cable's time, 1000.
  block[hid::kUpdateHandshakeByte] = 2;
  library_->sendUiPara(block.data());
  EXPECT_EQ(stepEvents(), std::vector<int>{UpdateProgress});
  library_->getUpdateInfo(&progress, nullptr, nullptr, nullptr);
  EXPECT_EQ(progress, 0);
  const TexiaoFile sound(100, "a");
  EXPECT_EQ(library_->updateTexiao(1, sound.ansiPath().c_str()), 0) << "no download while the firmware is flashed";

  // Half the duration gives half the range, with the division rounding down: 999 / 2 is 499.
  setNow(1000 + hid::kUpdateDurationMs / 2);
  EXPECT_EQ(stepEvents(), std::vector<int>{UpdateProgress});
  library_->getUpdateInfo(&progress, nullptr, nullptr, nullptr);
  EXPECT_EQ(progress, hid::kProgressDone / 2);

  setNow(1000 + hid::kUpdateDurationMs);
  EXPECT_EQ(stepEvents(), (std::vector<int>{ParametersChanged, DeviceInfoReady, UpdateProgress}))
      << "done: the new firmware's record, then the last progress";
  library_->getUpdateInfo(&progress, firmware, hardware, nullptr);
  EXPECT_EQ(progress, hid::kProgressDone);
  EXPECT_STREQ(hardware, "") << "the offer is gone";
  std::array<uint8_t, hid::kDeviceInfoBytes> info{};
  library_->getDeviceInfo(info.data());
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + hid::kInfoFirmware), "1.1.0");
}

TEST_F(HidLibraryTest, EffectSoundDownloadReachesTheSlotWithProgress) {
  startThread();
  // ChargeReport ends the opening sequence, so the takeEvents below removes all of it. Emptying
  // matters because the opening already raised a ParametersChanged, and the later wait would
  // otherwise return at once.
  waitFor(ChargeReport);
  takeEvents();
  const TexiaoFile file(20000, "新掌声");
  ASSERT_EQ(library_->updateTexiao(4, file.ansiPath().c_str()), 1);
  // This event comes after the last progress, so it marks the end of the download and the checks
  // below need no further waiting.
  const std::vector<int> events = waitFor(ParametersChanged);
  EXPECT_EQ(cable_.device->effectSound(4), file.data());

  int32_t progress = 0;
  library_->getUpdateInfo(&progress, nullptr, nullptr, nullptr);
  EXPECT_EQ(progress, hid::kProgressDone);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), UpdateProgress);
  EXPECT_GE(std::count(events.begin(), events.end(), int(UpdateProgress)), 3) << "start, some steps, done";

  // Slots count from 1, so slot 4 is the entry at index 3. An entry is a length byte followed by
  // the name in the ANSI code page.
  const size_t at = hid::kEffectNamesByte + 3 * hid::kEffectNameStride;
  const std::string name = codepage::utf8ToAnsi("新掌声");
  const auto block = panelBlock();
  EXPECT_EQ(block[at], name.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + at + 1), name.size()), name);
}

TEST_F(HidLibraryTest, AFullSizeDownloadReportsProgressFromOneTo999ThenTheName) {
  startThread();
  waitFor(ChargeReport);
  takeEvents();
  gProgressSource = library_.get();
  const TexiaoFile file(hid::kTexiaoLimitR700, "长掌声");
  const size_t at = hid::kEffectNamesByte + 2 * hid::kEffectNameStride;
  const std::string name = codepage::utf8ToAnsi("长掌声");
  // The slot must not carry this name beforehand, or the final check would prove nothing.
  ASSERT_NE(std::string(reinterpret_cast<const char*>(panelBlock().data() + at + 1), name.size()), name);
  ASSERT_EQ(library_->updateTexiao(3, file.ansiPath().c_str()), 1);
  waitFor(ParametersChanged);
  EXPECT_EQ(cable_.device->effectSound(3), file.data());

  std::vector<int32_t> progress;
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    progress = gProgress;
  }
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0) << "waiting: the device took the download";
  EXPECT_EQ(progress.back(), hid::kProgressDone);
  // The first and last values are left out: they are the 0 and the done value checked above. The
  // last jump to done is therefore not held to the limit of 20, which is about 2 % of 999.
  for (size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_GE(progress[i], 1) << i;
    EXPECT_LE(progress[i], hid::kProgressDone - 1) << i;
    EXPECT_GT(progress[i], progress[i - 1]) << "rising at " << i;
    EXPECT_LE(progress[i] - progress[i - 1], 20) << "no step above 2 % at " << i;
  }
  const auto block = panelBlock();
  EXPECT_EQ(block[at], name.size()) << "the slot's name is in the block once the download is done";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + at + 1), name.size()), name);
}

TEST_F(HidLibraryTest, ADownloadThatFailsEveryAttemptFallsBackToWaiting) {
  startThread();
  waitFor(ChargeReport);
  takeEvents();
  gProgressSource = library_.get();
  const auto before = cable_.device->effectSound(2);
  cable_.loseTexiaoData = true;
  // A report holds at most 7 data bytes after its command byte, so 60000 bytes need at least 8572
  // reports and every full attempt loses eight or more of them.
  const TexiaoFile file(60000, "坏");
  ASSERT_EQ(library_->updateTexiao(2, file.ansiPath().c_str()), 1);
  // The download also starts with a 0, so the size test keeps that first value from passing for
  // the fall-back.
  ASSERT_TRUE(pumpProgressUntil([&](const std::vector<int32_t>& p) { return p.size() > 2 && p.back() == 0; }))
      << "the end of a failed download is told";
  EXPECT_EQ(cable_.device->effectSound(2), before) << "the slot keeps its sound";
  // The event thread is still running and may append, so the count needs the lock; it is released
  // at the end of the body, before TearDown stops the thread.
  std::lock_guard<std::mutex> lock(log_.mutex);
  EXPECT_EQ(std::count(gProgress.begin(), gProgress.end(), hid::kProgressDone), 0) << "never reported as done";
}

TEST_F(HidLibraryTest, EffectSoundDownloadsThatCannotStart) {
  cable_.device = std::make_shared<HidProtocol>(hid::defaultIdentity("R7S", 7));
  startThread();
  waitFor(ChargeReport);
  const TexiaoFile small(100, "a");
  const TexiaoFile large(hid::kTexiaoLimitR7S + 1, "b");
  const struct {
    int slot;
    std::string path;
    const char* why;
  } cases[] = {
      {0, small.ansiPath(), "slot 0"},
      {10, small.ansiPath(), "slot 10"},
      {1, "/nonexistent/x.bin", "no such file"},
      {1, "/dev/null", "an empty file"},
      {1, large.ansiPath(), "larger than the R7S takes: the device refuses it"},
  };
  // The good download comes last to show that none of the refused ones leaves the library busy.
  for (const auto& c : cases) EXPECT_EQ(library_->updateTexiao(c.slot, c.path.c_str()), 0) << c.why;
  EXPECT_EQ(library_->updateTexiao(1, small.ansiPath().c_str()), 1) << "and still a good one starts";
}

TEST(EffectSoundName, BaseNameCutToTenBytesOfWholeCharacters) {
  // A code page set in the environment could change the byte counts the table relies on.
  unsetenv(codepage::kAnsiCodePageVariable);
  const struct {
    const char* pathUtf8;
    const char* expectedUtf8;
    const char* why;
  } cases[] = {
      {"/p/repsound/掌声.bin", "掌声", "folder and extension go"},
      {"掌声", "掌声", "no folder, no extension"},
      {"/p/abcdefghijkl.bin", "abcdefghij", "ten bytes of ASCII"},
      {"/p/一二三四五六.bin", "一二三四五", "five double-byte characters are ten bytes"},
      {"/p/a一二三四五.bin", "a一二三四", "a sixth character would split: nine bytes"},
      {"C:\\repsound\\欢呼.bin", "欢呼", "a backslash separates too"},
      {"/p/.bin", ".bin", "a name that is only an extension stays"},
  };
  // The table is UTF-8, but the cut is made on ANSI bytes: one letter and five double-byte
  // characters make 11 bytes, so the last is dropped whole and 9 remain. Cutting the UTF-8 form
  // would give other results, at three bytes a character.
  for (const auto& c : cases)
    EXPECT_EQ(codepage::ansiToUtf8(effectSoundName(codepage::utf8ToAnsi(c.pathUtf8))), c.expectedUtf8) << c.why;
}

}  // namespace
}  // namespace norix::hidctrl
