// AsioDriver over a scripted control device: the exchange cycle's exact block
// counts and halves, what the host's output becomes, the ASIO_OPEN reply's
// checks, the watchdog, and how the handle's close is kept apart from requests.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "asio/asio_driver.h"
#include "asio/device_handle.h"
#include "common/control_records.h"
#include "common/wire_format.h"

namespace norix::asio {
namespace {

// What the scripted device answers and what it saw. Shared between the test
// and the link the driver owns.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;

  bool deviceFound = true;
  bool openAccepted = true;
  AsioOpenReply openReply{0x5EED, 48000, 16, 8, 64};
  // One entry per ASIO_READ: the reply's byte count and the bytes after it.
  struct Read {
    int32_t count;
    std::vector<uint8_t> bytes;
  };
  std::deque<Read> reads;
  bool readsFail = false;
  int32_t streamsStopped = 0;  // status word 6
  // Holds the next status request inside the link until released.
  bool holdStatus = false;
  bool statusHeld = false;

  // Seen.
  int readsAfterScript = 0;  // reads answered with 0 bytes once `reads` ran out
  std::vector<std::vector<uint8_t>> writes;  // audio bytes of each ASIO_WRITE
  std::vector<int32_t> asioCommands;
  std::vector<uint32_t> tokens;  // word 1 of every command but ASIO_OPEN
  int opens = 0;
  int closes = 0;
  bool linkOpen = false;
  int requestsOnClosedLink = 0;

  template <typename Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

class ScriptedLink final : public KernelLink {
 public:
  explicit ScriptedLink(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  bool open() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->deviceFound) return false;
    ++s_->opens;
    s_->linkOpen = true;
    return true;
  }

  void close() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closes;
    s_->linkOpen = false;
    s_->changed.notify_all();
  }

  bool request(uint32_t code, const void* input, uint32_t inBytes, void* output, uint32_t outBytes) override {
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    std::unique_lock lock(s_->mutex);
    if (!s_->linkOpen) ++s_->requestsOnClosedLink;
    if (code == IOCTL_FORMAT_CHANNEL) {
      if (s_->holdStatus) {
        s_->statusHeld = true;
        s_->changed.notify_all();
        s_->changed.wait(lock, [&] { return !s_->holdStatus; });
      }
      EXPECT_EQ(inBytes, 128u);
      EXPECT_EQ(loadI32(in), FORMAT_GET);
      EXPECT_EQ(loadI32(in + 4), ITEM_STATUS);
      storeI32(out + 4 * 6, s_->streamsStopped);
      return true;
    }
    EXPECT_EQ(code, IOCTL_ASIO_CHANNEL);
    EXPECT_EQ(inBytes, outBytes);
    const int32_t command = loadI32(in);
    s_->asioCommands.push_back(command);
    if (command != ASIO_OPEN) s_->tokens.push_back(loadU32(in + 4));
    s_->changed.notify_all();
    switch (command) {
      case ASIO_OPEN:
        EXPECT_EQ(inBytes, 256u);
        if (!s_->openAccepted) return false;
        writeRecord(out, outBytes, s_->openReply);
        return true;
      case ASIO_READ: {
        EXPECT_EQ(inBytes, 61440u);
        if (s_->readsFail) return false;
        if (s_->reads.empty()) {
          ++s_->readsAfterScript;
          storeI32(out, 0);
          return true;
        }
        const Script::Read read = std::move(s_->reads.front());
        s_->reads.pop_front();
        storeI32(out, read.count);
        if (!read.bytes.empty()) std::memcpy(out + 4, read.bytes.data(), read.bytes.size());
        return true;
      }
      case ASIO_WRITE: {
        EXPECT_EQ(inBytes, 61440u);
        const int32_t n = loadI32(in + 8);
        s_->writes.emplace_back(in + 12, in + 12 + n);
        return true;
      }
      default:
        EXPECT_EQ(inBytes, 16u);
        return true;
    }
  }

 private:
  std::shared_ptr<Script> s_;
};

// The host side: one process-wide record, as ASIO callbacks carry no context.
struct Host {
  static inline std::mutex mutex;
  static inline std::vector<int> halves;
  static inline int resets = 0;
  // The records given to createBuffers; bufferSwitch copies record i into record i + pairs.
  static inline std::vector<ASIOBufferInfo> infos;
  static inline size_t pairs = 0;
  static inline size_t blockBytesPerChannel = 0;

  static void bufferSwitch(int32_t half, ASIOBool direct) {
    EXPECT_EQ(direct, ASIOTrue);
    std::lock_guard lock(mutex);
    halves.push_back(half);
    for (size_t i = 0; i < pairs; ++i)
      std::memcpy(infos[pairs + i].buffers[half], infos[i].buffers[half], blockBytesPerChannel);
  }
  static int32_t asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
    EXPECT_EQ(selector, kAsioResetRequest);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(opt, nullptr);
    std::lock_guard lock(mutex);
    ++resets;
    return 1;
  }
  static inline ASIOCallbacks callbacks{&bufferSwitch, nullptr, &asioMessage, nullptr};

  static void reset() {
    std::lock_guard lock(mutex);
    halves.clear();
    resets = 0;
    infos.clear();
    pairs = 0;
  }
};

class AsioDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Host::reset(); }

  std::unique_ptr<AsioDriver> makeDriver() {
    return std::make_unique<AsioDriver>(nullptr, std::make_unique<ScriptedLink>(script));
  }

  // Every input and output of the connection, in order: the way hosts ask.
  void createAllBuffers(AsioDriver& driver, int channels, int bytesPerSample, int frames) {
    Host::infos.assign(size_t(2 * channels), ASIOBufferInfo{});
    for (int i = 0; i < 2 * channels; ++i) {
      Host::infos[size_t(i)].isInput = i < channels ? ASIOTrue : ASIOFalse;
      Host::infos[size_t(i)].channelNum = i % channels;
    }
    Host::pairs = size_t(channels);
    Host::blockBytesPerChannel = size_t(bytesPerSample) * size_t(frames);
    ASSERT_EQ(driver.createBuffers(Host::infos.data(), 2 * channels, frames, &Host::callbacks), ASE_OK);
  }

  // Starts, waits until the scripted reads are used up and one more cycle began, stops.
  void runScript(AsioDriver& driver) {
    ASSERT_EQ(driver.start(), ASE_OK);
    ASSERT_TRUE(script->waitUntil([&] { return script->readsAfterScript >= 1; }));
    ASSERT_EQ(driver.stop(), ASE_OK);
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
};

// Distinct bytes, so a block that is cut, reordered or mixed up shows.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 7 + seed + i / 251);
  return v;
}

// Bytes of silence the first write after a start carries in front of the host's blocks: the
// output is written ahead of the mixer by the lead, for the transfer the first read showed.
size_t leadBytes(size_t firstReadBytes, size_t frameBytes) {
  return asioPlaybackLeadFrames(uint32_t(firstReadBytes / frameBytes), 64, 48000) * frameBytes;
}

// Takes the lead off the first write, checking that it is silence.
void dropLead(std::vector<std::vector<uint8_t>>& writes, size_t lead) {
  ASSERT_FALSE(writes.empty());
  ASSERT_GE(writes[0].size(), lead);
  EXPECT_EQ(std::vector<uint8_t>(writes[0].begin(), writes[0].begin() + long(lead)), std::vector<uint8_t>(lead, 0))
      << "the lead is silence";
  writes[0].erase(writes[0].begin(), writes[0].begin() + long(lead));
}

struct ExchangeCase {
  const char* why;
  int bits;
  std::vector<double> readsInBlocks;  // audio of each ASIO_READ reply, in blocks
  std::vector<int> halves;            // bufferSwitch halves, in order
  std::vector<int> writesInBlocks;    // blocks of each ASIO_WRITE
};

TEST_F(AsioDriverTest, ExchangeCycleRunsOneSwitchPerWholeBlockAndWritesTheOutputBack) {
  const ExchangeCase cases[] = {
      {"a read of 0 bytes runs no bufferSwitch and writes nothing", 16, {0}, {}, {}},
      {"1.5 blocks run one switch; half a block stays", 16, {1.5}, {0}, {1}},
      {"the half kept completes with the next read's half", 16, {1.5, 0.5}, {0, 1}, {1, 1}},
      {"3 blocks in one read run three, halves 0 1 0", 16, {3}, {0, 1, 0}, {3}},
      {"halves keep alternating across reads", 16, {1, 2}, {0, 1, 0}, {1, 2}},
      {"32-bit containers: 4 bytes a sample", 32, {2.5, 0.5}, {0, 1, 0}, {2, 1}},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.why);
    Host::reset();
    script = std::make_shared<Script>();
    script->openReply.bitsPerSample = c.bits;
    const size_t bytesPerSample = size_t(c.bits / 8);
    const size_t block = bytesPerSample * 8 * 64;
    std::vector<uint8_t> captured;
    for (size_t i = 0; i < c.readsInBlocks.size(); ++i) {
      const auto bytes = pattern(size_t(c.readsInBlocks[i] * double(block)), uint8_t(i));
      script->reads.push_back({int32_t(bytes.size()), bytes});
      captured.insert(captured.end(), bytes.begin(), bytes.end());
    }
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    createAllBuffers(*driver, 8, int(bytesPerSample), 64);
    runScript(*driver);

    EXPECT_EQ(Host::halves, c.halves);
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->writes.size(), c.writesInBlocks.size());
    if (!script->writes.empty()) dropLead(script->writes, leadBytes(size_t(c.readsInBlocks[0] * double(block)), block / 64));
    std::vector<uint8_t> written;
    for (size_t i = 0; i < script->writes.size(); ++i) {
      EXPECT_EQ(script->writes[i].size(), size_t(c.writesInBlocks[i]) * block);
      written.insert(written.end(), script->writes[i].begin(), script->writes[i].end());
    }
    // The host copied every input to its output: the kernel gets back the whole blocks it sent, in order.
    captured.resize(written.size());
    EXPECT_EQ(written, captured);
    for (uint32_t token : script->tokens) EXPECT_EQ(token, script->openReply.token);
  }
}

// The USB transfer length may change while the connection streams (the kernel does not end the
// connection for it). Once reads after empty polls show the new length twice, a lead that has to
// grow is topped up with silence on the next write; one sighting alone (a late read) is not taken.
TEST_F(AsioDriverTest, ATransferLengthChangeWhileStreamingTopsTheLeadUp) {
  const size_t frameBytes = 2 * 8;
  const size_t block = 64 * frameBytes;
  const auto transfer = [&](uint32_t frames, uint8_t seed) {
    return Script::Read{int32_t(frames * frameBytes), pattern(frames * frameBytes, seed)};
  };
  // 192-frame transfers (the block divides them: no lead), then 48-frame ones (lead 48).
  script->reads = {transfer(192, 1), {0, {}}, transfer(48, 2), {0, {}}, transfer(48, 3), {0, {}}, transfer(48, 4),
                   {0, {}}, transfer(48, 5)};
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createAllBuffers(*driver, 8, 2, 64);
  runScript(*driver);

  std::lock_guard lock(script->mutex);
  // Captured 192 + 4 x 48 = 384 frames: six blocks, written as 3, then 1 per read that completes one.
  ASSERT_EQ(script->writes.size(), 5u);
  EXPECT_EQ(script->writes[0].size(), 3 * block) << "no lead at first";
  EXPECT_EQ(script->writes[1].size(), block) << "the first 48-frame sighting changes nothing";
  // The second sighting tops the lead up on the next cycle, which runs on the part block left
  // over although its read brought nothing.
  const size_t extra = 48 * frameBytes;
  EXPECT_EQ(script->writes[2], std::vector<uint8_t>(extra, 0)) << "the second one tops the lead up with silence";
  EXPECT_EQ(script->writes[3].size(), block) << "once";
  EXPECT_EQ(script->writes[4].size(), block);
}

TEST_F(AsioDriverTest, ReadCountBeyondTheReplyBufferIsIgnored) {
  script->reads.push_back({61437, {}});
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createAllBuffers(*driver, 8, 2, 64);
  runScript(*driver);
  EXPECT_TRUE(Host::halves.empty());
  EXPECT_TRUE(script->writes.empty());
}

TEST_F(AsioDriverTest, StartWithoutCreateBuffersConsumesAndWritesSilenceButNeverCallsBack) {
  script->reads.push_back({2048, pattern(2048, 1)});
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  runScript(*driver);
  EXPECT_TRUE(Host::halves.empty());
  std::lock_guard lock(script->mutex);
  ASSERT_EQ(script->writes.size(), 1u);
  dropLead(script->writes, leadBytes(2048, 16));
  EXPECT_EQ(script->writes[0], std::vector<uint8_t>(2048, 0));
}

// A host that opens only some channels hears and feeds the channels it named.
TEST_F(AsioDriverTest, EachBufferRecordGetsTheChannelItNames) {
  std::vector<uint8_t> block(1024);
  for (int f = 0; f < 64; ++f)
    for (int ch = 0; ch < 8; ++ch) storeU16(&block[size_t(f * 8 + ch) * 2], uint16_t(ch * 1000 + f));
  script->reads.push_back({1024, block});
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  Host::infos = {ASIOBufferInfo{ASIOTrue, 5, {}}, ASIOBufferInfo{ASIOFalse, 2, {}}};
  Host::pairs = 1;
  Host::blockBytesPerChannel = 128;
  ASSERT_EQ(driver->createBuffers(Host::infos.data(), 2, 64, &Host::callbacks), ASE_OK);
  runScript(*driver);

  std::lock_guard lock(script->mutex);
  ASSERT_EQ(script->writes.size(), 1u);
  dropLead(script->writes, leadBytes(1024, 16));
  for (int f = 0; f < 64; ++f)
    for (int ch = 0; ch < 8; ++ch)
      EXPECT_EQ(loadU16(&script->writes[0][size_t(f * 8 + ch) * 2]), ch == 2 ? 5000 + f : 0)
          << "frame " << f << " channel " << ch;
}

TEST_F(AsioDriverTest, CreateBuffersRefusesRecordsThePoolsCannotServe) {
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  struct Case {
    const char* why;
    std::vector<ASIOBufferInfo> records;
    ASIOError expected;
  } cases[] = {
      {"all eight inputs and outputs", {}, ASE_OK},
      {"a channel past the connection's count", {{ASIOTrue, 8, {}}}, ASE_InvalidParameter},
      {"a negative channel", {{ASIOFalse, -1, {}}}, ASE_InvalidParameter},
      {"nine inputs", std::vector<ASIOBufferInfo>(9, ASIOBufferInfo{ASIOTrue, 0, {}}), ASE_InvalidParameter},
  };
  for (int i = 0; i < 16; ++i) cases[0].records.push_back({i < 8 ? ASIOTrue : ASIOFalse, i % 8, {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(driver->createBuffers(c.records.data(), int32_t(c.records.size()), 64, &Host::callbacks), c.expected);
    if (c.expected != ASE_OK) {
      for (const ASIOBufferInfo& r : c.records) EXPECT_EQ(r.buffers[0], nullptr);
    } else {
      for (const ASIOBufferInfo& r : c.records) EXPECT_NE(r.buffers[0], r.buffers[1]);
    }
  }
}

TEST_F(AsioDriverTest, InitTakesTheKernelsFormatOrRefusesOneThePoolsCannotHold) {
  struct Case {
    const char* why;
    bool found;
    bool accepted;
    AsioOpenReply reply;
    ASIOBool expected;
  } cases[] = {
      {"the kernel's usual format", true, true, {7, 48000, 16, 8, 64}, ASIOTrue},
      {"the largest block in 32-bit containers", true, true, {7, 96000, 32, 8, 512}, ASIOTrue},
      {"24-bit samples", true, true, {7, 48000, 24, 8, 128}, ASIOTrue},
      {"no device", false, true, {7, 48000, 16, 8, 64}, ASIOFalse},
      {"ASIO_OPEN refused (another connection is open)", true, false, {7, 48000, 16, 8, 64}, ASIOFalse},
      {"a width that is no sample type", true, true, {7, 48000, 20, 8, 64}, ASIOFalse},
      {"more channels than the pools", true, true, {7, 48000, 16, 9, 64}, ASIOFalse},
      {"a block longer than a channel buffer", true, true, {7, 48000, 32, 8, 2048}, ASIOFalse},
      {"no frames", true, true, {7, 48000, 16, 8, 0}, ASIOFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    script = std::make_shared<Script>();
    script->deviceFound = c.found;
    script->openAccepted = c.accepted;
    script->openReply = c.reply;
    auto driver = makeDriver();
    int32_t mn, mx, pref, gran;
    driver->getBufferSize(&mn, &mx, &pref, &gran);
    EXPECT_EQ(pref, 32);
    EXPECT_EQ(driver->init(nullptr), c.expected);
    driver->getBufferSize(&mn, &mx, &pref, &gran);
    EXPECT_EQ(pref, c.expected == ASIOTrue ? c.reply.bufferFrames : 32);
    EXPECT_EQ(mn, pref);
    EXPECT_EQ(mx, pref);
    EXPECT_EQ(driver->deviceOpen(), c.expected == ASIOTrue);
    std::lock_guard lock(script->mutex);
    if (c.found && c.accepted && c.expected == ASIOFalse) {
      // A connection the driver cannot use is given back, or it would lock every later host out.
      ASSERT_EQ(script->asioCommands.size(), 2u);
      EXPECT_EQ(script->asioCommands[1], ASIO_CLOSE);
      EXPECT_EQ(script->tokens.back(), c.reply.token);
    }
  }
}

TEST_F(AsioDriverTest, WatchdogClosesTheHandleOnceStreamsStopAndTheHostIsAskedToReset) {
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createAllBuffers(*driver, 8, 2, 64);
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(script->waitUntil([&] { return script->readsAfterScript >= 3; }));
  {
    std::lock_guard lock(script->mutex);
    script->streamsStopped = 1;
  }
  ASSERT_TRUE(script->waitUntil([&] { return script->closes == 1; }));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(Host::mutex);
      if (Host::resets > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(Host::mutex);
    EXPECT_EQ(Host::resets, 1);
  }
  EXPECT_FALSE(driver->deviceOpen());
  driver->stop();
  driver.reset();
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->closes, 1) << "the destructor closes a handle the watchdog closed already";
  EXPECT_EQ(script->requestsOnClosedLink, 0);
}

// A host that re-initialises the object after a reset request, instead of re-creating it,
// gets a new connection whether the watchdog ended or the old connection is still open.
TEST_F(AsioDriverTest, ASecondInitOnTheSameObjectOpensAFreshConnection) {
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createAllBuffers(*driver, 8, 2, 64);
  ASSERT_EQ(driver->start(), ASE_OK);
  {
    std::lock_guard lock(script->mutex);
    script->streamsStopped = 1;
  }
  ASSERT_TRUE(script->waitUntil([&] { return script->closes == 1; })) << "the watchdog ended";
  {
    std::lock_guard lock(script->mutex);
    script->streamsStopped = 0;
    script->openReply.token = 0x600D;
    script->readsAfterScript = 0;
  }
  EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "after the watchdog ended";
  EXPECT_TRUE(driver->deviceOpen());
  createAllBuffers(*driver, 8, 2, 64);
  const size_t before = [] {
    std::lock_guard lock(Host::mutex);
    return Host::halves.size();
  }();
  script->reads.push_back({int32_t(8 * 2 * 64), pattern(8 * 2 * 64, 1)});
  runScript(*driver);
  {
    std::lock_guard lock(Host::mutex);
    EXPECT_EQ(Host::halves.size(), before + 1) << "the new connection streams";
  }
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->tokens.back(), 0x600Du) << "commands carry the new token";
    script->openReply.token = 0x700D;
  }
  EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "while the previous connection is still open";
  driver.reset();
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->opens, 3);
  EXPECT_EQ(script->closes, 3) << "each handle closed once";
  EXPECT_EQ(script->requestsOnClosedLink, 0);
  const auto closes = std::count(script->asioCommands.begin(), script->asioCommands.end(), ASIO_CLOSE);
  EXPECT_GE(closes, 3) << "every connection given back";
}

// stop then start inside bufferSwitch (a host restarting from its callback): the buffer
// thread goes on as the started one and the host keeps getting callbacks.
TEST_F(AsioDriverTest, StopThenStartInsideBufferSwitchKeepsStreaming) {
  static AsioDriver* restarted = nullptr;
  static std::atomic<int> calls{0};
  static std::atomic<int> restartResult{-1};
  calls = 0;
  restartResult = -1;
  auto driver = makeDriver();
  restarted = driver.get();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  createAllBuffers(*driver, 8, 2, 64);
  static ASIOCallbacks callbacks = Host::callbacks;
  callbacks.bufferSwitch = [](int32_t half, ASIOBool direct) {
    Host::bufferSwitch(half, direct);
    if (calls.fetch_add(1) == 0) {
      restarted->stop();
      restartResult = restarted->start();
    }
  };
  ASSERT_EQ(driver->createBuffers(Host::infos.data(), int32_t(Host::infos.size()), 64, &callbacks), ASE_OK);
  for (int i = 0; i < 3; ++i) script->reads.push_back({int32_t(8 * 2 * 64), pattern(8 * 2 * 64, uint8_t(i))});
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(script->waitUntil([&] { return script->readsAfterScript >= 1; }));
  EXPECT_EQ(restartResult.load(), ASE_OK);
  EXPECT_EQ(calls.load(), 3) << "the blocks after the restart still reach the host";
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(std::count(script->asioCommands.begin(), script->asioCommands.end(), ASIO_START), 2);
  }
  ASSERT_EQ(driver->stop(), ASE_OK);
}

TEST_F(AsioDriverTest, DestructionClosesTheKernelConnectionAndTheHandle) {
  auto driver = makeDriver();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  driver.reset();
  std::lock_guard lock(script->mutex);
  ASSERT_FALSE(script->asioCommands.empty());
  EXPECT_EQ(script->asioCommands.back(), ASIO_CLOSE);
  EXPECT_EQ(script->closes, 1);
}

// The watchdog closes the handle while another thread is inside a request on it.
TEST(DeviceHandleTest, CloseWaitsForTheRequestInProgressAndLaterRequestsFail) {
  auto script = std::make_shared<Script>();
  DeviceHandle handle(std::make_unique<ScriptedLink>(script));
  ASSERT_TRUE(handle.open());
  script->holdStatus = true;

  uint8_t status[128] = {};
  uint8_t reply[128] = {};
  storeI32(status, FORMAT_GET);
  storeI32(status + 4, ITEM_STATUS);
  bool heldResult = false;
  std::thread inRequest([&] { heldResult = handle.request(IOCTL_FORMAT_CHANNEL, status, 128, reply, 128); });
  ASSERT_TRUE(script->waitUntil([&] { return script->statusHeld; }));

  std::thread closer([&] { handle.close(); });
  while (handle.isOpen()) std::this_thread::yield();
  // Closed for new requests, but the link stays until the request in progress is done.
  uint8_t request[16] = {};
  uint8_t small[16] = {};
  storeI32(request, ASIO_START);
  EXPECT_FALSE(handle.request(IOCTL_ASIO_CHANNEL, request, 16, small, 16));
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->closes, 0);
    EXPECT_TRUE(script->asioCommands.empty()) << "a request after the close reached the device";
    script->holdStatus = false;
    script->changed.notify_all();
  }
  inRequest.join();
  closer.join();
  EXPECT_TRUE(heldResult);
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->closes, 1);
  EXPECT_EQ(script->requestsOnClosedLink, 0);
}

}  // namespace
}  // namespace norix::asio
