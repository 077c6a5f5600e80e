// norixd as its own process (own runtime directory and registry file) with its JACK bridge, and
// a JACK server of the dummy backend that comes late and is killed mid-stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <set>
#include <sstream>

#include "common/control_records.h"
#include "host/tests/jack_test_support.h"

namespace norix {
namespace {

using namespace std::chrono_literals;
using testing::JackServer;
using testing::ToneClient;
using testing::waitFor;

// The device's filter as its two JACK clients.
constexpr char kPlaybackClient[] = "norix R700 2in 4out Audio Pro playback";
constexpr char kCaptureClient[] = "norix R700 2in 4out Audio Pro capture";

class JackNorixdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nxjd-XXXXXX";
    root_ = mkdtemp(pattern);
    // norixd's libjack finds the test's server by this name.
    setenv("JACK_DEFAULT_SERVER", server_.name().c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) testing::stopProcess(pid_);
    unsetenv("JACK_DEFAULT_SERVER");
    std::filesystem::remove_all(root_);
  }

  void startNorixd(std::vector<std::string> extra) {
    std::vector<std::string> args = {NORIXD_PATH, "--runtime-dir", root_ + "/run", "--registry", root_ + "/registry.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::spawnProcess(args, logPath());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return log().find("norixd: ready\n") != std::string::npos; }, 30s)) << log();
  }

  std::string logPath() const { return root_ + "/norixd.log"; }
  std::string log() const { return testing::readFile(logPath()); }
  size_t logLines(const std::string& part) const {
    std::istringstream in(log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }

  // norixctl's exit status; its output in `out`.
  int norixctl(const std::vector<std::string>& command, std::string& out) {
    std::vector<std::string> args = {NORIXCTL_PATH, "--runtime-dir", root_ + "/run"};
    args.insert(args.end(), command.begin(), command.end());
    const std::string outPath = root_ + "/norixctl.out";
    std::filesystem::remove(outPath);
    const pid_t pid = testing::spawnProcess(args, outPath);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    out = testing::readFile(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::set<std::string> pinThreads() const {
    const auto names = testing::threadsNamed("norix pin", pid_);
    return {names.begin(), names.end()};
  }

  JackServer server_;
  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(JackNorixdTest, AJackServerKilledMidStreamLeavesNorixdServingControlRequests) {
  startNorixd({"--mic", "sine:440:-6"});
  ASSERT_TRUE(waitFor([&] { return logLines("no server answers") == 1; }, 10s)) << log();

  // The server comes after norixd: the bridge finds it at its next attempt (every 5 s).
  ASSERT_TRUE(server_.start()) << server_.log();
  {
    ToneClient tones(server_.name(), {{1000, 0.25}}, 1, size_t(server_.rate()) * 10);
    ASSERT_TRUE(tones.ok());
    const std::string playback = std::string(kPlaybackClient) + ":", capture = std::string(kCaptureClient) + ":";
    ASSERT_TRUE(waitFor([&] { return jack_port_by_name(tones.client(), (capture + "capture_1").c_str()) != nullptr; },
                        15s))
        << log();
    // The ports are visible a moment before the client is active and takes connections.
    ASSERT_TRUE(waitFor([&] { return tones.connect(tones.port("out_1"), playback + "playback_1"); }, 5s)) << log();
    ASSERT_TRUE(waitFor([&] { return tones.connect(capture + "capture_1", tones.port("in_1")); }, 5s)) << log();
    const uint32_t rate = tones.rate();
    ASSERT_TRUE(waitFor([&] { return testing::measureTone(tones.recording(0), rate, rate / 2, rate / 4).found; }, 10s))
        << "the microphone streams to JACK";
    EXPECT_EQ(pinThreads(), (std::set<std::string>{"norix pin 0", "norix pin 2"}));
    // The bridge's counters come with the driver's, one "NAME VALUE" line each.
    std::string counters;
    ASSERT_EQ(norixctl({"device", "counters"}, counters), 0) << counters;
    for (const char* name : {"\njack-render1-dropped 0\n", "\njack-render1-ratio ", "\njack-render1-fill ",
                             "\njack-capture1-silent ", "\njack-capture1-skipped ", "\njack-capture1-ratio ",
                             "\njack-capture4-fill 0\n"})
      EXPECT_NE(counters.find(name), std::string::npos) << name << " in\n" << counters;
    const size_t fill = counters.find("\njack-capture1-fill ");
    ASSERT_NE(fill, std::string::npos);
    EXPECT_GT(std::atoi(counters.c_str() + fill + 20), 0) << "the running capture pin holds its path's fill";

    server_.crash();
    ASSERT_TRUE(waitFor([&] { return logLines("the server went away") == 1; }, 10s)) << log();
  }
  // A joined thread leaves the task list a moment after its join returned.
  EXPECT_TRUE(waitFor([&] { return pinThreads().empty(); }, 5s)) << "the pins were stopped and closed";
  EXPECT_EQ(logLines("pin 0 closed"), 1u) << log();
  EXPECT_EQ(logLines("pin 2 closed"), 1u) << log();

  EXPECT_EQ(logLines("no server answers"), 1u) << "one line while the server was missing: " << log();
  ASSERT_EQ(kill(pid_, 0), 0) << "norixd is still up";
  std::string out;
  ASSERT_EQ(norixctl({"status", "--raw"}, out), 0) << out;
  std::istringstream words(out);
  std::vector<uint32_t> status;
  for (uint32_t w; words >> w;) status.push_back(w);
  ASSERT_EQ(status.size(), 16u) << out;
  EXPECT_EQ(status[StatusRecord::kSampleRate], 48000u) << "the status record answers as before";
  ASSERT_EQ(norixctl({"set", "rec", "50"}, out), 0) << out;

  // The server comes back: the endpoints with it, at the next attempt.
  ASSERT_TRUE(server_.start()) << server_.log();
  ToneClient probe(server_.name(), {}, 0, 0);
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(waitFor([&] { return logLines("server found") == 2; }, 15s))
      << "once after the start, once after the crash: " << log();
  EXPECT_NE(jack_port_by_name(probe.client(), (std::string(kPlaybackClient) + ":playback_1").c_str()), nullptr);
  EXPECT_EQ(logLines("the server went away"), 1u) << log();

  EXPECT_EQ(testing::stopProcess(pid_), 0) << log();
  pid_ = -1;
  EXPECT_EQ(logLines("norixd: stopped"), 1u) << log();
}


// A JACK server stopped by SIGSTOP answers nothing, and libjack waits for it without limit. A
// replug while it is stopped is answered all the same, within the bridge's bound for a leaving
// device (the bridge thread hangs closing the old device's clients); the counters answer
// within the bound of a status reader, without the JACK lines; the control path never waits.
// Once the server resumes, the replugged device is published. (A server killed instead can
// leave libjack's lock held by an ended thread of its own, which no later call of the process
// gets past: see the bridge's test of a leaving device.)
TEST_F(JackNorixdTest, AStoppedJackServerHoldsUpNoReplugAndNorixdServesOn) {
  using Clock = std::chrono::steady_clock;
  {
    ASSERT_TRUE(server_.start()) << server_.log();
    std::filesystem::remove(logPath());
    startNorixd({"--mic", "sine:440:-6"});
    const std::string capture = std::string(kCaptureClient) + ":capture_1";
    {
      auto tones = std::make_unique<ToneClient>(server_.name(), std::vector<ToneClient::Tone>{}, 1, 0);
      ASSERT_TRUE(tones->ok());
      ASSERT_TRUE(waitFor([&] { return tones->connect(capture, tones->port("in_1")); }, 15s)) << log();
      ASSERT_TRUE(waitFor([&] { return pinThreads() == std::set<std::string>{"norix pin 2"}; }, 5s)) << log();

      server_.pause();
      auto before = Clock::now();
      EXPECT_EQ(testing::adminCommand(root_ + "/run", "plug"), "ok") << log();
      EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2000) + 3s) << "the replug is not held up";
      EXPECT_TRUE(waitFor([&] { return pinThreads().empty(); }, 2s)) << "the leaving device's pin closed";
      std::string out;
      before = Clock::now();
      ASSERT_EQ(norixctl({"status", "--raw"}, out), 0) << out;
      EXPECT_LT(Clock::now() - before, 2s) << "the control path does not wait for JACK";
      before = Clock::now();
      ASSERT_EQ(norixctl({"device", "counters"}, out), 0) << out;
      EXPECT_LT(Clock::now() - before, 10s + 3s) << "a status reader waits for the bridge thread within its bound";
      EXPECT_EQ(out.find("jack-capture1"), std::string::npos) << out;
      EXPECT_EQ(logLines("its counters left out"), 1u) << log();
      EXPECT_EQ(kill(pid_, 0), 0) << "norixd is still up";

      server_.resume();
      ToneClient probe(server_.name(), {}, 1, 0);
      ASSERT_TRUE(probe.ok());
      ASSERT_TRUE(waitFor([&] { return probe.connect(capture, probe.port("in_1")); }, 20s))
          << "the replugged device is published again: " << log();
      EXPECT_TRUE(waitFor([&] { return pinThreads() == std::set<std::string>{"norix pin 2"}; }, 5s)) << log();
      ASSERT_EQ(norixctl({"device", "counters"}, out), 0) << out;
      EXPECT_NE(out.find("jack-capture1-silent "), std::string::npos) << out;
    }
    EXPECT_EQ(testing::stopProcess(pid_), 0) << log();
    pid_ = -1;
    server_.stop();
  }
}

// A SIGTERM while the JACK server answers nothing: the devices leave within the bridge's bound,
// the clients' close waits at most norixd's bound for its publishers, and norixd stops, saying
// it left its clients to the server. The server, resumed, finds them gone with the process.
TEST_F(JackNorixdTest, ASigtermWhileTheJackServerAnswersNothingStopsNorixdWithinItsBounds) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(server_.start()) << server_.log();
  startNorixd({"--mic", "sine:440:-6"});
  const std::string capture = std::string(kCaptureClient) + ":capture_1";
  ToneClient tones(server_.name(), {}, 1, 0);
  ASSERT_TRUE(tones.ok());
  ASSERT_TRUE(waitFor([&] { return tones.connect(capture, tones.port("in_1")); }, 15s)) << log();
  ASSERT_TRUE(waitFor([&] { return pinThreads() == std::set<std::string>{"norix pin 2"}; }, 5s)) << log();

  server_.pause();
  const auto before = Clock::now();
  // The bridge's 2 s for the leaving device, norixd's 3 s for its publishers, and time to spare.
  EXPECT_EQ(testing::stopProcess(pid_, 12s), 0) << log();
  const auto took = Clock::now() - before;
  pid_ = -1;
  server_.resume();
  EXPECT_LT(took, 12s) << "norixd was killed: its stop waited for the server";
  EXPECT_EQ(logLines("norixd: the JACK server did not answer within 3 s; norixd stops without closing its clients "
                     "there"),
            1u)
      << log();
  EXPECT_EQ(logLines("norixd: stopped"), 1u) << log();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run/norixd.admin")) << "its admin socket is gone";
  EXPECT_TRUE(waitFor([&] { return !tones.connect(capture, tones.port("in_1")); }, 10s))
      << "the server let norixd's clients go";
}

// A test process killed before its fixtures run (a timeout, a crash, kill -9) leaves no server
// behind: the JACK server and norixd it started get SIGTERM from the kernel and end as they
// would at a stop, norixd removing its sockets.
TEST_F(JackNorixdTest, ServersStartedByAKilledTestEndWithIt) {
  // Everything the child needs is made before the fork: it only starts the servers.
  struct Start {
    std::vector<std::string> args;
    std::string log;
    std::vector<char*> argv;
  };
  Start servers[] = {
      {testing::diesWithTest({JACKD_PATH, "--no-realtime", "-n", server_.name(), "-d", "dummy", "-r", "48000"}),
       root_ + "/jackd.log", {}},
      {testing::diesWithTest({NORIXD_PATH, "--runtime-dir", root_ + "/run", "--registry", root_ + "/registry.db"}),
       logPath(), {}},
  };
  std::vector<posix_spawn_file_actions_t> actions(2);
  for (size_t i = 0; i < 2; ++i) {
    for (std::string& a : servers[i].args) servers[i].argv.push_back(a.data());
    servers[i].argv.push_back(nullptr);
    posix_spawn_file_actions_init(&actions[i]);
    posix_spawn_file_actions_addopen(&actions[i], STDOUT_FILENO, servers[i].log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions[i], STDOUT_FILENO, STDERR_FILENO);
  }
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The killed test: it starts both servers, says their ids and waits to be killed. A JACK
    // server refused for want of room on the machine ends at once: it is tried again.
    pid_t started[2] = {-1, -1};
    for (size_t i = 0; i < 2; ++i) {
      for (int attempt = 0; attempt < 30; ++attempt) {
        if (posix_spawn(&started[i], servers[i].argv[0], &actions[i], nullptr, servers[i].argv.data(), environ) != 0) {
          started[i] = -1;
          break;
        }
        if (i == 1) break;
        const timespec second{1, 0};
        nanosleep(&second, nullptr);
        if (waitpid(started[i], nullptr, WNOHANG) == 0) break;
        started[i] = -1;
      }
    }
    [[maybe_unused]] const ssize_t n = write(pids[1], started, sizeof started);
    for (;;) pause();
  }
  for (auto& a : actions) posix_spawn_file_actions_destroy(&a);
  close(pids[1]);
  pid_t started[2] = {-1, -1};
  const bool told = read(pids[0], started, sizeof started) == ssize_t(sizeof started);
  close(pids[0]);
  // The test is killed only once norixd is ready, so past setpriv's request for the signal
  // (killed in between, the child would never learn of it), and both are up once norixd's JACK
  // client has opened on the server.
  const bool norixdUp = told && started[1] > 0 &&
                        waitFor([&] { return log().find("norixd: ready\n") != std::string::npos; }, 30s);
  const bool ready =
      norixdUp && started[0] > 0 &&
      waitFor([&] { return log().find("norixd: vdev1: JACK client") != std::string::npos; }, 40s);

  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_TRUE(ready) << log() << testing::readFile(root_ + "/jackd.log");
  // The orphans go to the reaper, which collects them once they end.
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  EXPECT_TRUE(waitFor([&] { return gone(started[0]); }, 10s)) << "jackd ended";
  EXPECT_TRUE(waitFor([&] { return gone(started[1]); }, 20s)) << "norixd ended";
  EXPECT_EQ(logLines("norixd: stopped"), 1u) << "norixd stopped as at a SIGTERM: " << log();
  EXPECT_EQ(testing::socketsUnder(root_ + "/run"), std::vector<std::string>{});
}

}  // namespace
}  // namespace norix
