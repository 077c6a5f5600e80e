// AsioDriver against norixd and its virtual device: the format the kernel
// reports, the fixed answers, the watchdog on status word 6, a start after a
// stop without init, and a host process killed while it holds the connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_driver.h"
#include "asio/control_device_link.h"
#include "common/control_device.h"
#include "common/control_records.h"
#include "common/wire_format.h"
#include "test_process.h"

namespace norix::asio {
namespace {

using testing::Norixd;
using testing::ScratchDir;

// The ASIO callbacks are plain function pointers with no context argument, so the counters live at
// file scope. They are atomic because the driver's threads raise them while the test thread polls.
std::atomic<int> g_switches{0};
std::atomic<int> g_resets{0};

void bufferSwitch(int32_t, ASIOBool) { g_switches.fetch_add(1); }
// Answers 1 to every selector but counts reset requests alone, so a repeated request shows as a
// count above 1.
int32_t asioMessage(int32_t selector, int32_t, void*, double*) {
  if (selector == kAsioResetRequest) g_resets.fetch_add(1);
  return 1;
}
// Two entries are null; a driver that called through either would crash the test.
ASIOCallbacks g_callbacks{&bufferSwitch, nullptr, &asioMessage, nullptr};

// Waits (bounded, generously) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  // The sleeps add up to at least ten seconds (2000 times 5 ms), but a condition that holds ends
  // the wait at the next poll.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

class AsioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters outlive each fixture, so counts from an earlier test would otherwise satisfy
    // the waits of the next one.
    g_switches = 0;
    g_resets = 0;
    ASSERT_TRUE(norixd->ready());
    ASSERT_TRUE(control.open());
  }

  std::unique_ptr<AsioDriver> makeDriver() {
    return std::make_unique<AsioDriver>(nullptr, std::make_unique<ControlDeviceLink>(norixd->runtimeDir()));
  }

  // Puts the command, item and value in the first three 32-bit words and leaves the rest zero.
  // Returns the send result, where 0 is success.
  int formatSet(int32_t item, int32_t value) {
    uint8_t request[128] = {};
    uint8_t reply[128] = {};
    storeI32(request, FORMAT_SET);
    storeI32(request + 4, item);
    storeI32(request + 8, value);
    return control.sendFormatRequest(request, reply);
  }

  // Sends a fresh status request at each call, so it can be polled. `word` counts 32-bit words:
  // word 6 is read at byte 24, and 31 is the last that fits the reply.
  uint32_t statusWord(int word) {
    uint8_t request[128] = {};
    uint8_t reply[128] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    // EXPECT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(control.sendFormatRequest(request, reply), 0);
    return loadU32(reply + 4 * word);
  }

  void createBuffers(AsioDriver& driver) {
    // Entries 0 to 7 are inputs and 8 to 15 outputs, each numbered from 0 again: entry 11 is
    // output channel 3.
    for (int i = 0; i < 16; ++i) infos[i] = ASIOBufferInfo{i < 8 ? ASIOTrue : ASIOFalse, i % 8, {}};
    ASSERT_EQ(driver.createBuffers(infos, 16, 64, &g_callbacks), ASE_OK);
  }

  // Declaration order matters: the daemon is built from the directory, and destruction runs
  // backwards, so `control` goes before the daemon and the directory last.
  ScratchDir dir;
  std::unique_ptr<Norixd> norixd = std::make_unique<Norixd>(dir);
  ControlDevice control{ControlVariant::ControlPanel, dir.file("rt")};
  ASIOBufferInfo infos[16] = {};
};

TEST_F(AsioDeviceTest, ReportsTheKernelsFormatAndItsFixedAnswers) {
  // A size other than the default, so a driver that assumes 64 shows.
  ASSERT_EQ(formatSet(ITEM_ASIO_BUFFER, 128), 0);
  auto driver = makeDriver();
  // `gran` starts at -1 so that the expected 0 proves the driver wrote it.
  int32_t mn = 0, mx = 0, pref = 0, gran = -1;
  driver->getBufferSize(&mn, &mx, &pref, &gran);
  EXPECT_EQ(pref, 32) << "before init";
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  driver->getBufferSize(&mn, &mx, &pref, &gran);
  EXPECT_EQ(mn, 128);
  EXPECT_EQ(mx, 128);
  EXPECT_EQ(pref, 128);
  EXPECT_EQ(gran, 0);
  // As these tests read it, this word is 0 without a connection, 1 after init and 2 once a host is
  // streaming.
  EXPECT_EQ(statusWord(StatusRecord::kAsioState), 1u) << "init opened a connection";

  EXPECT_EQ(driver->canSampleRate(44100.0), ASE_NoClock);
  EXPECT_EQ(driver->canSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(driver->setSampleRate(96000.0), ASE_NoClock);
  double rate = 0;
  driver->getSampleRate(&rate);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_EQ(statusWord(StatusRecord::kSampleRate), 48000u) << "setSampleRate changes nothing";

  int32_t inputs = 0, outputs = 0;
  driver->getChannels(&inputs, &outputs);
  EXPECT_EQ(inputs, 8);
  EXPECT_EQ(outputs, 8);

  // Channels 8 and -1 lie just outside the valid range 0 to 7, one past each end.
  struct ChannelCase {
    int32_t channel;
    ASIOBool isInput;
    ASIOError expected;
    const char* name;
  } channels[] = {
      {3, ASIOTrue, ASE_OK, "norix channel 3"},
      {3, ASIOFalse, ASE_OK, "norix channel 3"},  // inputs and outputs share names
      {0, ASIOTrue, ASE_OK, "norix channel 0"},
      {7, ASIOFalse, ASE_OK, "norix channel 7"},
      {8, ASIOTrue, ASE_InvalidParameter, ""},
      {-1, ASIOFalse, ASE_InvalidParameter, ""},
  };
  for (const ChannelCase& c : channels) {
    SCOPED_TRACE(c.channel);
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.isInput;
    ASSERT_EQ(driver->getChannelInfo(&info), c.expected);
    if (c.expected != ASE_OK) continue;
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.isActive, ASIOTrue);
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_EQ(info.type, ASIOSTInt16LSB);
  }

  // ASE_SUCCESS is a different value from ASE_OK, so a driver that answered ASE_OK here would
  // fail.
  struct FutureCase {
    int32_t selector;
    ASIOError expected;
  } futures[] = {{kAsioCanTimeInfo, ASE_SUCCESS}, {kAsioEnableTimeCodeRead, ASE_SUCCESS},
                 {kAsioCanTimeCode, ASE_SUCCESS}, {4, ASE_NotPresent}, {12, ASE_NotPresent}};
  for (const FutureCase& f : futures) EXPECT_EQ(driver->future(f.selector, nullptr), f.expected) << f.selector;
}

// What the path buffers at the kernel's format: input, the transfer the device gathers; output,
// the lead (the block less gcd(transfer, block)), the transfer until the mixer's take and the
// transfer the device is playing. Before init, the fixed answer.
TEST_F(AsioDeviceTest, GetLatenciesReportsThePathAtTheKernelsTransferLengthAndBlock) {
  auto fresh = makeDriver();
  int32_t input = 0, output = 0;
  ASSERT_EQ(fresh->getLatencies(&input, &output), ASE_OK);
  EXPECT_EQ(input, AsioDriver::kReportedLatencyFrames);
  EXPECT_EQ(output, AsioDriver::kReportedLatencyFrames);

  // At 48 kHz, 2 ms is a transfer of 96 frames. With block 256 the gcd is 32, the lead 256 - 32 =
  // 224, and the output latency 224 + 192 = 416.
  struct Case {
    int32_t ms;
    int32_t block;
    int32_t input;
    int32_t output;
  } cases[] = {
      {4, 64, 192, 0 + 2 * 192},       // the block divides the transfer: no lead
      {1, 64, 48, 48 + 2 * 48},        // gcd 16
      {2, 256, 96, 224 + 2 * 96},      // gcd 32
      {8, 512, 384, 384 + 2 * 384},    // gcd 128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms) + " ms, block " + std::to_string(c.block));
    // Both sizes are set before init, because from then on the driver reports the kernel's format
    // instead of its fixed answers.
    ASSERT_EQ(formatSet(ITEM_USB_BUFFER, c.ms), 0);
    ASSERT_EQ(formatSet(ITEM_ASIO_BUFFER, c.block), 0);
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, c.input);
    EXPECT_EQ(output, c.output);
    ASSERT_EQ(driver->stop(), ASE_OK);  // closes the connection for the next driver
  }
}

TEST_F(AsioDeviceTest, StreamsStoppedClosesTheHandleAndTheHostIsAskedToReset) {
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createBuffers(*driver);
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(eventually([] { return g_switches.load() > 10; })) << "the device clock paces bufferSwitch";
  // No reset may have come yet, so the one counted below must follow from the stopped streams.
  ASSERT_EQ(g_resets.load(), 0);

  ASSERT_EQ(formatSet(ITEM_STOP_STREAMS, 0), 0);
  ASSERT_TRUE(eventually([&] { return !driver->deviceOpen(); })) << "the watchdog saw status word 6";
  // Polled separately, since the closed handle and the host's callback need not be seen at the
  // same moment.
  EXPECT_TRUE(eventually([] { return g_resets.load() == 1; }));
  // Stopping after the watchdog's close must not raise a second request; the count stays at 1.
  driver->stop();
  EXPECT_EQ(g_resets.load(), 1);
}

TEST_F(AsioDeviceTest, StartAfterStopWithoutInitGetsTheResetRequestOnTheFirstExchange) {
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createBuffers(*driver);
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(eventually([] { return g_switches.load() > 10; }));
  ASSERT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(statusWord(StatusRecord::kAsioState), 0u) << "stop closed the kernel connection";
  EXPECT_EQ(g_resets.load(), 0) << "a stop is no reason to reset";

  // Taken after stop has returned. The later comparison is exact, so a single further bufferSwitch
  // would fail it.
  const int switchesBefore = g_switches.load();
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(eventually([] { return g_resets.load() == 1; }));
  EXPECT_EQ(g_switches.load(), switchesBefore) << "the stale token gets no audio";
  driver->stop();
}

// A host killed mid-stream never sends ASIO_CLOSE; its handle closing with the process ends its
// connection, so the next host (here in this process and in another) opens at once.
TEST_F(AsioDeviceTest, KilledHostsConnectionEndsWithItsProcessAndTheNextHostOpens) {
  // The children share this daemon's registry and runtime directory, so the host finds the driver
  // registered in the next step and reaches the same device.
  const std::vector<std::string> env = testing::childEnvironment(
      {"NORIX_REGISTRY=" + norixd->registry(), "NORIX_RUNTIME_DIR=" + norixd->runtimeDir(),
       "NORIX_DEBUG_LOG=" + dir.file("debug.log")});
  ASSERT_EQ(testing::run({NORIX_REGSVR_PATH, ASIO_LIBRARY_PATH}, env), 0);
  const pid_t host = testing::spawn({ASIO_HOST_PATH, "run", "norixAudioDriverasioPro", "--seconds", "60"}, env);
  // Guards the kill below: a pid of 0 would signal the test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(host, 0);
  // Kept in a variable and asserted after the kill and the wait, so a host that failed to start
  // its stream is not left running.
  const bool started = eventually([&] { return statusWord(StatusRecord::kAsioState) == 2; });
  kill(host, SIGKILL);
  testing::waitFor(host);
  ASSERT_TRUE(started) << "the host never started its connection";

  // Polled, because the daemon may notice the closed handle some time after the process has been
  // reaped.
  EXPECT_TRUE(eventually([&] { return statusWord(StatusRecord::kAsioState) == 0; }))
      << "the dead host's connection ended without a reset";
  EXPECT_EQ(testing::run({ASIO_HOST_PATH, "info", "norixAudioDriverasioPro"}, env), 0) << "another process opens";
  auto driver = makeDriver();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "and so does this one";
}

}  // namespace
}  // namespace norix::asio
