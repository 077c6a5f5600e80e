// Endurance: a streaming device unplugged and plugged again many times with an ASIO host and a
// JACK client attached, and norixd's threads, descriptors and resident memory afterwards.
//
// NORIX_REPLUG_CYCLES sets the number of replugs (default 100); a longer run shows whether the
// resident memory keeps growing with the cycles or levels off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "asio/asio_driver.h"
#include "asio/control_device_link.h"
#include "host/tests/jack_test_support.h"

namespace norix {
namespace {

using namespace std::chrono_literals;
using testing::adminCommand;
using testing::countEntries;
using testing::JackServer;
using testing::ToneClient;
using testing::waitFor;

// The device's filter as its two JACK clients.
constexpr char kPlaybackClient[] = "norix R700 2in 4out Audio Pro playback";
constexpr char kCaptureClient[] = "norix R700 2in 4out Audio Pro capture";

// Cycles before the first measurement: the allocator's arenas and the first appearance's
// one-time allocations (JACK's shared memory, the registry's pages) settle in these.
constexpr int kWarmUpCycles = 5;

// Resident memory may grow by this much from the first measurement to the last. Measured with
// both hosts attached: +344 kB after 100 cycles, +480 kB after 300: the growth levels off. It is
// the virtual device's log of control requests (bounded at 4096 records, about 350 kB when
// full, reached within some 200 replugs), the registry's SQLite page cache and malloc's
// per-thread arenas; heaptrack finds no block left behind. A leak worth the name is far larger:
// a pin left behind holds 90 kB of buffers it has written, 9 MB in 100 cycles; a thread left
// behind shows in the thread count.
constexpr long kRssGrowthBoundKb = 4096;

struct ProcessFigures {
  long rssKb = -1;
  size_t fds = 0;
  size_t threads = 0;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(testing::readFile(proc + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  f.fds = countEntries(proc + "/fd");
  f.threads = countEntries(proc + "/task");
  return f;
}

std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
  return out << "RSS " << f.rssKb << " kB, " << f.fds << " fds, " << f.threads << " threads";
}

std::atomic<int> g_switches{0};
std::atomic<int> g_resets{0};

void bufferSwitch(int32_t, ASIOBool) { g_switches.fetch_add(1); }
int32_t asioMessage(int32_t selector, int32_t, void*, double*) {
  if (selector == kAsioResetRequest) g_resets.fetch_add(1);
  return 1;
}
ASIOCallbacks g_callbacks{&bufferSwitch, nullptr, &asioMessage, nullptr};

// An ASIO host as one behaves on a reset request: it stops, disposes its buffers, lets the
// driver go and loads it afresh.
class AsioHost {
 public:
  explicit AsioHost(std::string runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}
  ~AsioHost() { unload(); }

  bool load(std::string& why) {
    driver_ = std::make_unique<asio::AsioDriver>(nullptr, std::make_unique<asio::ControlDeviceLink>(runtimeDir_));
    if (driver_->init(nullptr) != ASIOTrue) {
      why = "init refused";
      return false;
    }
    for (int i = 0; i < 4; ++i) infos_[i] = ASIOBufferInfo{i < 2 ? ASIOTrue : ASIOFalse, i % 2, {}};
    if (driver_->createBuffers(infos_, 4, 64, &g_callbacks) != ASE_OK) {
      why = "createBuffers refused";
      return false;
    }
    if (driver_->start() != ASE_OK) {
      why = "start refused";
      return false;
    }
    return true;
  }
  void unload() {
    if (!driver_) return;
    driver_->stop();
    driver_->disposeBuffers();
    driver_.reset();
  }

 private:
  std::string runtimeDir_;
  std::unique_ptr<asio::AsioDriver> driver_;
  ASIOBufferInfo infos_[4] = {};
};

class NorixdEnduranceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nxen-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("JACK_DEFAULT_SERVER", server_.name().c_str(), 1);
    setenv("NORIX_DEBUG_LOG", (root_ + "/debug.log").c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) testing::stopProcess(pid_);
    unsetenv("JACK_DEFAULT_SERVER");
    unsetenv("NORIX_DEBUG_LOG");
    std::filesystem::remove_all(root_);
  }

  std::string runtime() const { return root_ + "/run"; }
  std::string log() const { return testing::readFile(root_ + "/norixd.log"); }

  JackServer server_;
  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(NorixdEnduranceTest, ReplugsWithAsioAndJackAttachedLeaveNoThreadsDescriptorsOrMemoryBehind) {
  int cycles = 100;
  if (const char* text = std::getenv("NORIX_REPLUG_CYCLES")) cycles = std::max(1, std::atoi(text));

  ASSERT_TRUE(server_.start()) << server_.log();
  pid_ = testing::spawnProcess(
      {NORIXD_PATH, "--runtime-dir", runtime(), "--registry", root_ + "/registry.db", "--mic", "sine:440:-6"},
      root_ + "/norixd.log");
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(waitFor([&] { return log().find("norixd: ready\n") != std::string::npos; }, 30s)) << log();

  ToneClient tones(server_.name(), {{1000, 0.25}}, 1, size_t(server_.rate()));
  ASSERT_TRUE(tones.ok());
  const std::string playback = std::string(kPlaybackClient) + ":", capture = std::string(kCaptureClient) + ":";
  AsioHost host(runtime());

  ProcessFigures first, last;
  for (int cycle = 0; cycle < kWarmUpCycles + cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Both hosts attach and stream.
    std::string why;
    ASSERT_TRUE(host.load(why)) << why;
    ASSERT_TRUE(waitFor([&] { return jack_port_by_name(tones.client(), (capture + "capture_1").c_str()) != nullptr; },
                        15s))
        << log();
    // The ports show a moment before the client takes connections.
    ASSERT_TRUE(waitFor([&] { return tones.connect(tones.port("out_1"), playback + "playback_1"); }, 5s)) << log();
    ASSERT_TRUE(waitFor([&] { return tones.connect(capture + "capture_1", tones.port("in_1")); }, 5s)) << log();
    tones.restartRecording();
    const int switches = g_switches.load();
    ASSERT_TRUE(waitFor([&] { return g_switches.load() >= switches + 32; }, 10s)) << "the ASIO host streams";
    ASSERT_TRUE(waitFor(
        [&] {
          const std::vector<float> recorded = tones.recording(0);
          float peak = 0;
          for (float s : recorded) peak = std::max(peak, std::fabs(s));
          return peak > 0.25f;
        },
        10s))
        << "the microphone reaches the JACK client";

    // Measured while both stream: the same state every time.
    if (cycle == kWarmUpCycles || cycle == kWarmUpCycles + cycles - 1) {
      ProcessFigures& figures = cycle == kWarmUpCycles ? first : last;
      figures = figuresOf(pid_);
      // A joined thread and a closed descriptor leave /proc a moment after; the counts hold still.
      waitFor(
          [&] {
            const ProcessFigures again = figuresOf(pid_);
            const bool still = again.threads == figures.threads && again.fds == figures.fds;
            figures = again;
            return still;
          },
          2s);
    }

    const int resets = g_resets.load();
    ASSERT_EQ(adminCommand(runtime(), "unplug"), "ok");
    ASSERT_TRUE(waitFor([&] { return g_resets.load() > resets; }, 10s)) << "the ASIO host is asked to reset";
    host.unload();
    ASSERT_EQ(adminCommand(runtime(), "plug"), "ok");
  }

  std::printf("after %d warm-up cycles: %s\n", kWarmUpCycles, (std::ostringstream() << first).str().c_str());
  std::printf("after %d more cycles:   %s\n", cycles, (std::ostringstream() << last).str().c_str());
  ASSERT_EQ(kill(pid_, 0), 0) << "norixd is still up";
  EXPECT_EQ(last.threads, first.threads) << "a thread per cycle stays behind";
  EXPECT_EQ(last.fds, first.fds) << "a descriptor per cycle stays behind";
  // Under a sanitizer the allocator holds freed memory back and shadows every mapping: its
  // resident memory says nothing about norixd's (AddressSanitizer checks for leaks at the exit).
  if (!NORIX_SANITIZED) {
    EXPECT_LE(last.rssKb - first.rssKb, kRssGrowthBoundKb) << first << " then " << last;
  }

  EXPECT_EQ(testing::stopProcess(pid_, 20s), 0) << log();
  pid_ = -1;
}

}  // namespace
}  // namespace norix
