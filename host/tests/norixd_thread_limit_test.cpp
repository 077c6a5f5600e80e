// norixd when no thread can be had (pthread_create failing as under a low RLIMIT_NPROC, by a
// library preloaded into norixd alone): it refuses to start, or refuses the device, pin or
// connection it cannot serve, and serves the rest; it never aborts and leaves no socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/tests/jack_test_support.h"

namespace norix {
namespace {

using namespace std::chrono_literals;
using testing::adminCommand;
using testing::JackServer;
using testing::ToneClient;
using testing::socketsUnder;
using testing::waitFor;

namespace fs = std::filesystem;

// The capture side of the device's filter.
constexpr char kCaptureClient[] = "norix R700 2in 4out Audio Pro capture";

size_t threadCount(pid_t pid) { return testing::countEntries("/proc/" + std::to_string(pid) + "/task"); }

// The count once it holds still: a JACK client that is set up again (after a server that did
// not answer in time) has threads that come and go for a moment. Ten readings 50 ms apart that
// agree, within 10 s; the last reading otherwise.
size_t steadyThreadCount(pid_t pid) {
  size_t last = threadCount(pid);
  int same = 0;
  for (int i = 0; i < 200 && same < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = threadCount(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

class NorixdThreadLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nxtl-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("JACK_DEFAULT_SERVER", server_.name().c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) testing::stopProcess(pid_);
    unsetenv("JACK_DEFAULT_SERVER");
    fs::remove_all(root_);
  }

  std::string runtime() const { return root_ + "/run"; }
  std::string logPath() const { return root_ + "/norixd.log"; }
  std::string log() const { return testing::readFile(logPath()); }
  size_t logLines(const std::string& part) const {
    std::istringstream in(log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }

  // No more threads than `limit` (the main thread counted) from now on; -1: no limit.
  void limitThreads(long limit) {
    const std::string path = root_ + "/thread-limit";
    if (limit < 0) {
      fs::remove(path);
      return;
    }
    std::ofstream(path + ".new") << limit << "\n";
    fs::rename(path + ".new", path);
  }

  // norixd with the shim preloaded (it alone: norixctl and this test are not limited), by env(1)
  // so that the variables reach norixd and no program before it.
  void spawnNorixd(std::vector<std::string> extra) {
    fs::remove(logPath());
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + options;
    std::vector<std::string> args = {"/usr/bin/env",
                                     asan,
                                     std::string("LD_PRELOAD=") + THREAD_LIMIT_SHIM,
                                     "NORIX_THREAD_LIMIT_FILE=" + root_ + "/thread-limit",
                                     NORIXD_PATH,
                                     "--runtime-dir",
                                     runtime(),
                                     "--registry",
                                     root_ + "/registry.db",
                                     // The counts below are of threads that stay: the PipeWire
                                     // publisher's tries to reach a daemon come and go every 5 s.
                                     "--no-pipewire"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::spawnProcess(args, logPath());
  }

  // Waits until norixd is ready (true) or has exited (false, its exit status in `exitStatus`:
  // 128 + the signal that ended it).
  bool readyOrExited(int& exitStatus) {
    exitStatus = -1;
    bool ready = false;
    waitFor(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
          }
          return ready = log().find("norixd: ready\n") != std::string::npos;
        },
        30s);
    return ready;
  }

  int norixctl(const std::vector<std::string>& command, std::string& out) {
    std::vector<std::string> args = {NORIXCTL_PATH, "--runtime-dir", runtime()};
    args.insert(args.end(), command.begin(), command.end());
    const std::string outPath = root_ + "/norixctl.out";
    fs::remove(outPath);
    const pid_t pid = testing::spawnProcess(args, outPath);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    out = testing::readFile(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  JackServer server_;
  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(NorixdThreadLimitTest, WithTooFewThreadsToStartItExitsWithAnErrorAndLeavesNoSocket) {
  // How many threads a started norixd has (with its JACK bridge, no server to find).
  spawnNorixd({});
  int exitStatus = -1;
  ASSERT_TRUE(readyOrExited(exitStatus)) << log();
  const size_t started = threadCount(pid_);
  ASSERT_EQ(testing::stopProcess(pid_), 0) << log();
  pid_ = -1;

  // Every thread it makes before it is ready, refused in turn.
  for (size_t limit = 1; limit < started; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " threads");
    limitThreads(long(limit));
    spawnNorixd({});
    const bool ready = readyOrExited(exitStatus);
    if (ready) {
      // A thread that ended before the count was taken: this limit sufficed.
      EXPECT_EQ(testing::stopProcess(pid_), 0) << log();
      pid_ = -1;
      continue;
    }
    EXPECT_EQ(exitStatus, 1) << "refused, not aborted: " << log();
    EXPECT_NE(log().find("thread"), std::string::npos) << "the log says why: " << log();
    EXPECT_EQ(socketsUnder(runtime()), std::vector<std::string>{});
  }
}

TEST_F(NorixdThreadLimitTest, WithoutThreadsToSpareItRefusesADeviceAndAPinAndServesTheRest) {
  ASSERT_TRUE(server_.start()) << server_.log();
  spawnNorixd({"--mic", "sine:440:-6"});
  int exitStatus = -1;
  ASSERT_TRUE(readyOrExited(exitStatus)) << exitStatus << log();
  ToneClient tones(server_.name(), {}, 1, size_t(server_.rate()));
  ASSERT_TRUE(tones.ok());
  const std::string capture = std::string(kCaptureClient) + ":capture_1";
  ASSERT_TRUE(waitFor([&] { return jack_port_by_name(tones.client(), capture.c_str()) != nullptr; }, 15s)) << log();
  std::string out;
  // No control connection came yet, so no worker serves them: the first is refused.
  limitThreads(long(steadyThreadCount(pid_)));
  EXPECT_NE(norixctl({"status", "--raw"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return logLines("no worker thread for a control connection") >= 1; }, 5s))
      << out << log();
  limitThreads(-1);
  ASSERT_EQ(norixctl({"status", "--raw"}, out), 0) << out;  // a control worker is there from now on

  limitThreads(long(steadyThreadCount(pid_)));

  // A new device needs its clock's thread: refused, and nothing of it published.
  const std::string reply = adminCommand(runtime(), "plug r7s");
  EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
  EXPECT_NE(reply.find("thread"), std::string::npos) << reply;
  const std::string list = adminCommand(runtime(), "list");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << "one device: " << list;

  // A JACK connection needs a pin's thread: the pin is refused.
  ASSERT_TRUE(waitFor([&] { return tones.connect(capture, tones.port("in_1")); }, 5s)) << log();
  EXPECT_TRUE(waitFor([&] { return logLines("capture_1/2: pin 2 cannot run") == 1; }, 10s)) << log();

  // The rest is served: the status, a setting, the admin socket.
  EXPECT_EQ(norixctl({"status", "--raw"}, out), 0) << out;
  EXPECT_EQ(norixctl({"set", "music", "80"}, out), 0) << out;
  EXPECT_EQ(adminCommand(runtime(), "counters").rfind("ok", 0), 0u);
  ASSERT_EQ(kill(pid_, 0), 0) << "norixd is still up: " << log();

  // A replug under the same limit: what the leaving device ends (its pins, its JACK clients)
  // makes room for what the arriving one starts.
  EXPECT_EQ(adminCommand(runtime(), "plug"), "ok");
  EXPECT_EQ(norixctl({"status", "--raw"}, out), 0) << out;

  // Threads again: the pin runs at the next connection and the new device plugs.
  limitThreads(-1);
  // The JACK client of the replugged device (were it refused, the bridge tries again every 5 s).
  ASSERT_TRUE(waitFor([&] { return logLines("JACK client \"" + std::string(kCaptureClient) + "\": ") == 2; }, 15s))
      << log();
  tones.restartRecording();
  ASSERT_TRUE(waitFor([&] { return tones.connect(capture, tones.port("in_1")); }, 5s)) << log();
  EXPECT_TRUE(waitFor([&] { return logLines("capture_1/2: pin 2 running") == 1; }, 10s)) << log();
  EXPECT_TRUE(waitFor(
      [&] {
        const std::vector<float> recorded = tones.recording(0);
        return std::any_of(recorded.begin(), recorded.end(), [](float s) { return std::fabs(s) > 0.25f; });
      },
      10s))
      << "the microphone reaches the JACK client: " << log();
  EXPECT_EQ(adminCommand(runtime(), "plug r7s"), "ok");

  EXPECT_EQ(testing::stopProcess(pid_, 20s), 0) << log();
  pid_ = -1;
  EXPECT_EQ(socketsUnder(runtime()), std::vector<std::string>{});
}

}  // namespace
}  // namespace norix
