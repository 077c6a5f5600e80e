// End to end: norixd as its own process with its own runtime directory and
// registry file, driven by norixctl and by the device control client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/tests/dies_with_test.h"
#include "common/wire_format.h"

// Starts real norixd and norixctl processes and checks their exit statuses, their printed text and
// the files they leave. A test calls start(), which waits for the ready line, then runs norixctl
// through ctl(), which finds the daemon by the runtime directory both are given. rawStatus() and
// counters() are ctl() with the output parsed. run() writes to fixed file names in its scratch
// folder, so two runs on one folder must not overlap. Daemon owns its process and the read end of
// its output pipe, and stop() has to come before a restart on the same root.
extern char** environ;

namespace norix {
namespace {

namespace fs = std::filesystem;

// exitStatus stays -1 when the program could not be started or was ended by a signal, so neither
// case can pass for one of the statuses 0, 1 or 2 the tests expect.
struct Output {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Reads everything from `fd` until end of file.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  // End of file comes once the last write end of a pipe is closed, so on a live process this would
  // block; stop() calls it after the process has been reaped. A read error ends the loop too.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

// Starts args[0] with its standard output and error on the two descriptors and returns its pid, or
// -1. The path is not looked up in PATH, so callers pass full paths. The caller keeps its
// descriptors and has to close them: the child works on duplicates, which dup2 leaves open across
// exec while the close-on-exec originals go.
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which outlive the call; the cast is there
  // because posix_spawn takes char* without changing the text.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, and pid means something only
  // when that number is 0.
  return rc == 0 ? pid : -1;
}

// Runs a program to its end; standard output and error go to files so that
// large outputs cannot block it.
Output run(const std::vector<std::string>& args, const std::string& scratch) {
  // The names are the same for each run and the files are truncated on opening; an earlier Output
  // stays valid because the text is copied into it before the return.
  const std::string outPath = scratch + "/out.txt";
  const std::string errPath = scratch + "/err.txt";
  const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = spawn(args, outFd, errFd);
  close(outFd);
  close(errFd);
  Output output;
  int status = 0;
  // The pid test must come first: waitpid(-1) would wait for any child, and could take the status
  // of the running norixd away from its Daemon.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) output.exitStatus = WEXITSTATUS(status);
  std::ifstream o(outPath, std::ios::binary), e(errPath, std::ios::binary);
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  output.out = os.str();
  output.err = es.str();
  return output;
}

// One norixd with a runtime directory and registry file under `root`.
class Daemon {
 public:
  // Standard output goes into a pipe that waitReady() and stop() read, standard error into a file.
  // If the pipe cannot be made, pid_ and out_ stay -1: waitReady() then runs into its deadline and
  // stop() returns -1 without sending a signal.
  Daemon(std::string root, std::vector<std::string> extra = {}) : root_(std::move(root)) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    // Appending lets several Daemons on one root share the file without overwriting each other, as
    // the restart test does when it starts a second instance beside the first and then looks here
    // for its refusal.
    const int errFd = open((root_ + "/norixd.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> args = {NORIXD_PATH, "--runtime-dir", runtime(), "--registry", root_ + "/registry.db",
                                     "--no-jack"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn(norix::testing::diesWithTest(args), pipeFds[1], errFd);
    // While this process held a write end, the pipe would never reach end of file: waitReady()
    // could not notice an early exit, and drain() in stop() would hang.
    close(pipeFds[1]);
    close(errFd);
    out_ = pipeFds[0];
  }
  // stop() still reads out_ to its end, so the descriptor is closed after it.
  ~Daemon() {
    stop();
    if (out_ >= 0) close(out_);
  }

  std::string runtime() const { return root_ + "/run"; }

  // Reads norixd's output until "norixd: ready" or its end.
  bool waitReady() {
    // Polling in slices of 200 ms lets the deadline of 30 s hold even when norixd prints nothing.
    // The search runs over all the text gathered so far, so a ready line split between two reads
    // is still found.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (output_.find("norixd: ready\n") != std::string::npos) return true;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[1024];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      // End of file before the ready line means norixd has exited; returning here spares a refused
      // start the rest of the 30 s.
      if (n <= 0) return false;
      output_.append(buffer, size_t(n));
    }
    return false;
  }

  // SIGTERM and the exit status; the output read so far is in output().
  int stop() {
    // A second call returns the status kept from the first, so the destructor may follow an
    // explicit stop().
    if (pid_ <= 0) return exit_;
    kill(pid_, SIGTERM);
    int status = 0;
    // A norixd that ended by itself remains a zombie until this call, so its pid cannot have been
    // reused and the status is its own: a refused second instance gives 1 here although SIGTERM
    // was sent.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Read after the process has ended, so that the lines printed during shutdown are part of
    // output() as well.
    output_ += drain(out_);
    // A death by signal is reported the way shells do it, as 128 plus the signal: SIGTERM, number
    // 15, gives 143 and cannot be mistaken for a normal exit with 0.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_;
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  std::string root_;
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_ = -1;
  std::string output_;
};

// Gives each test a temporary root of its own, with the runtime directory, registry file and logs
// below it. No norixd runs until start() is called, so a test can also see how norixctl behaves
// without one.
class NorixdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal. Socket
    // paths are built below this root and have to fit into sun_path, which is 108 bytes on Linux.
    char pattern[] = "/tmp/nxd-XXXXXX";
    root_ = mkdtemp(pattern);
    // spawn() hands on this process's environment, so the daemon and the norixctl runs started
    // after this line both inherit the setting.
    setenv("NORIX_DEBUG_LOG", (root_ + "/debug.log").c_str(), 1);
  }
  void TearDown() override {
    // norixd has to be stopped before its runtime directory and registry are deleted from under
    // it.
    daemon_.reset();
    unsetenv("NORIX_DEBUG_LOG");
    fs::remove_all(root_);
  }

  void start(std::vector<std::string> extra = {}) {
    // The new process is started before the assignment destroys the old Daemon, so a test that
    // restarts norixd calls stop() first; otherwise the two would meet on one runtime directory.
    daemon_ = std::make_unique<Daemon>(root_, std::move(extra));
    // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
    // failed and runs on.
    ASSERT_TRUE(daemon_->waitReady()) << daemon_->output();
  }

  Output ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {NORIXCTL_PATH, "--runtime-dir", root_ + "/run"});
    return run(args, root_);
  }

  // The 16 status words as `status --raw` prints them.
  std::vector<uint32_t> rawStatus() {
    const Output o = ctl({"status", "--raw"});
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    std::istringstream in(o.out);
    std::vector<uint32_t> words;
    for (uint32_t w; in >> w;) words.push_back(w);
    EXPECT_EQ(words.size(), 16u) << o.out;
    // Callers index the result by StatusRecord positions, so it has sixteen words even after a
    // failed or short answer, with zeros for those that are missing.
    words.resize(16);
    return words;
  }

  // `device counters` as name to value; a name printed twice fails the test.
  std::map<std::string, uint64_t> counters() {
    const Output o = ctl({"device", "counters"});
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    std::map<std::string, uint64_t> values;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name;
      uint64_t value = 0;
      // Reading the value sets eof only if its digits reach the end of the line: \"blocks-mixed
      // 12\" passes, while \"blocks-mixed 12 x\" stops at the space and fails.
      EXPECT_TRUE(words >> name >> value && words.eof()) << "not \"NAME VALUE\": " << line;
      EXPECT_TRUE(values.emplace(name, value).second) << name << " twice";
    }
    return values;
  }

  std::string root_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(NorixdTest, EveryFormatItemSetThroughNorixctlShowsInTheStatus) {
  start();
  // A value outside its setting's range would be ignored by the driver with success, so
  // norixctl refuses it before sending (exit 2, naming the range) and nothing changes.
  struct Case {
    std::vector<std::string> command;
    int word;
    uint32_t expected;
    int exitStatus;
    const char* errorPart;
    const char* why;
  } cases[] = {
      {{"set", "rate", "44100"}, StatusRecord::kSampleRate, 44100, 0, "", "sample rate"},
      {{"set", "rate", "88200"}, StatusRecord::kSampleRate, 44100, 2, "44100, 48000 or 96000", "not in the list"},
      {{"set", "rate", "12345"}, StatusRecord::kSampleRate, 44100, 2, "44100, 48000 or 96000", "not in the list"},
      {{"set", "asiobuf", "128"}, StatusRecord::kAsioBufferFrames, 128, 0, "", "ASIO buffer"},
      {{"set", "asiobuf", "0"}, StatusRecord::kAsioBufferFrames, 128, 2, "32, 64, 128, 256 or 512", "no buffer"},
      {{"set", "usbbuf", "8"}, StatusRecord::kUsbBufferMs, 8, 0, "", "milliseconds per transfer"},
      {{"set", "usbbuf", "9"}, StatusRecord::kUsbBufferMs, 8, 2, "1 to 8", "9 ms"},
      {{"set", "usbbuf", "1000000"}, StatusRecord::kUsbBufferMs, 8, 2, "1 to 8", "far beyond"},
      {{"set", "voicecut", "on"}, StatusRecord::kVoiceCut, 1, 0, "", "voice cut"},
      {{"set", "voicecut", "2"}, StatusRecord::kVoiceCut, 1, 2, "on, off, 1 or 0", "a switch is on or off"},
      {{"set", "dodge", "1"}, StatusRecord::kDodge, 1, 0, "", "dodge"},
      {{"set", "mic", "0"}, StatusRecord::kMicVolume, 0, 0, "", "mic volume"},
      {{"set", "mic", "101"}, StatusRecord::kMicVolume, 0, 2, "0 to 100", "101"},
      {{"set", "mic", "4294967295"}, StatusRecord::kMicVolume, 0, 2, "0 to 100", "not taken as -1"},
      {{"set", "mic", "4294967296"}, StatusRecord::kMicVolume, 0, 2, "0 to 100", "beyond 32 bits"},
      {{"set", "mic", "-1"}, StatusRecord::kMicVolume, 0, 2, "0 to 100", "negative"},
      {{"set", "music", "50"}, StatusRecord::kMusicVolume, 50, 0, "", "music volume"},
      {{"set", "music", "5x"}, StatusRecord::kMusicVolume, 50, 2, "0 to 100", "not a number"},
      {{"set", "rec", "75"}, StatusRecord::kRecVolume, 75, 0, "", "rec volume"},
      {{"reset-asio"}, StatusRecord::kAsioState, 0, 0, "", "no ASIO connection"},
      {{"stop-streams"}, StatusRecord::kStreamsStopped, 1, 0, "", "streams stopped"},
  };
  // The rows run in order against one norixd, and a refused row expects the value the accepted row
  // before it left: rate 44100 is taken, then 88200 is refused and the word still reads 44100.
  // Moving a row can therefore change what its neighbours must expect. For mic 4294967296, which
  // is 2^32 and would wrap to the stored 0, the exit status and message are what prove the
  // refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Output o = ctl(c.command);
    EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
    EXPECT_NE(o.err.find(c.errorPart), std::string::npos) << o.err;
    EXPECT_EQ(rawStatus()[size_t(c.word)], c.expected);
  }
  // The readable form shows what the rows above left behind: the one accepted rate, and the
  // streams stopped by the last row.
  const Output text = ctl({"status"});
  EXPECT_NE(text.out.find("  Sample Rate : 44100\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Device Status : Stopped\n"), std::string::npos) << text.out;
}

TEST_F(NorixdTest, RoutingRoundTripsThroughNorixctl) {
  start();
  // The table a new registry starts with: Windows outputs 3 and 4 are mixed onto the device
  // outputs that already take 1 and 2. The lines come grouped by destination, which is why WIN OUT
  // 3 stands before WIN OUT 2.
  EXPECT_EQ(ctl({"routing", "show"}).out,
            "DEVICE IN 1 -> WIN IN 1\nDEVICE IN 2 -> WIN IN 2\nWIN OUT 1 -> DEVICE OUT 1\n"
            "WIN OUT 3 -> DEVICE OUT 1\nWIN OUT 2 -> DEVICE OUT 2\nWIN OUT 4 -> DEVICE OUT 2\n");
  ASSERT_EQ(ctl({"routing", "clear"}).exitStatus, 0);
  EXPECT_EQ(ctl({"routing", "show"}).out, "");
  // An endpoint may be given as two words, as one quoted argument or in lower case with a hyphen;
  // show prints them all in one form.
  ASSERT_EQ(ctl({"routing", "connect", "DEVICE", "IN", "1", "asio-in", "3"}).exitStatus, 0);
  ASSERT_EQ(ctl({"routing", "connect", "ASIO OUT", "8", "DEVICE OUT", "2"}).exitStatus, 0);
  EXPECT_EQ(ctl({"routing", "show"}).out, "DEVICE IN 1 -> ASIO IN 3\nASIO OUT 8 -> DEVICE OUT 2\n");

  const Output dump = ctl({"routing", "dump"});
  ASSERT_EQ(dump.out.size(), 2304u);
  const std::string saved = root_ + "/table.bin";
  std::ofstream(saved, std::ios::binary) << dump.out;
  // The table is changed after the dump, so that the load below has something to restore and
  // cannot pass by doing nothing.
  ASSERT_EQ(ctl({"routing", "disconnect", "DEVICE IN", "1", "ASIO IN", "3"}).exitStatus, 0);
  EXPECT_EQ(ctl({"routing", "show"}).out, "ASIO OUT 8 -> DEVICE OUT 2\n");
  ASSERT_EQ(ctl({"routing", "load", saved}).exitStatus, 0);
  EXPECT_EQ(ctl({"routing", "dump"}).out, dump.out) << "the same 2304 bytes come back";

  // Anything but a table is refused with one clear line, reading at most a byte more than a table.
  std::ofstream(root_ + "/short.bin", std::ios::binary) << "abc";
  std::ofstream(root_ + "/long.bin", std::ios::binary) << dump.out << "x";
  // Opening a FIFO for reading normally blocks until a writer comes, and run() sets no time limit,
  // so a norixctl that opened it that way would hang this test.
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  struct Refused {
    std::string path;
    const char* errorPart;
    const char* why;
  } refused[] = {
      {root_ + "/short.bin", "holds 3 bytes", "too short"},
      {root_ + "/long.bin", "more than 2304 bytes", "one byte too long"},
      {"/dev/zero", "not a regular file", "a device: not read at all"},
      {root_ + "/fifo", "not a regular file", "a FIFO nobody writes: not waited for"},
      {root_, "not a regular file", "a folder"},
      {root_ + "/missing.bin", "No such file", "no file"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.why);
    const Output o = ctl({"routing", "load", r.path});
    EXPECT_EQ(o.exitStatus, 1) << o.err;
    EXPECT_NE(o.err.find(r.errorPart), std::string::npos) << o.err;
    // One newline means one line of error text, without a usage text or a second message after it.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  EXPECT_EQ(ctl({"routing", "dump"}).out, dump.out) << "nothing refused was loaded";
}

TEST_F(NorixdTest, NorixctlExitStatusNamesTheKindOfFailure) {
  // In the two sample-rate rows the data stage is a little-endian 32-bit number: 80bb0000 is
  // 0x0000BB80, or 48000, which the device takes, and 44ac0100 is 0x0001AC44, or 109636, which it
  // stalls.
  struct Case {
    std::vector<std::string> command;
    bool withDaemon;
    int exitStatus;
    std::string errorPart;
    const char* why;
  } cases[] = {
      {{"status"}, false, 1, "device not found", "nothing serves the directory"},
      {{"set", "volume", "3"}, false, 2, "unknown setting", "a usage error"},
      {{"frobnicate"}, false, 2, "unknown command", "a usage error"},
      {{"routing", "connect", "WIN OUT", "9", "WIN IN", "1"}, false, 2, "channels are 1 to 8", "a usage error"},
      {{"report", "read"}, true, 1, "0xC0000001", "no report queued: the driver refuses, named by its status"},
      {{"control-transfer", "0x1B", "1", "0x0100", "0", "65", "out"}, true, 2, "LENGTH", "too long a data stage"},
      {{"control-transfer", "0x1B", "1", "0x0100", "0x2900", "4", "out", "80bb0000"}, true, 0, "",
       "a sample-rate request to the clock source"},
      {{"control-transfer", "0x1B", "1", "0x0100", "0x2900", "4", "out", "44ac0100"}, true, 1, "0xC000009C",
       "a rate the device cannot clock: it stalls the request"},
      {{"pipe-status"}, true, 0, "", "the HID pipes"},
      {{"report", "write", "-1"}, true, 2, "not hex", "a sign is not a hex digit"},
      {{"report", "write", "0102030405060g08"}, true, 2, "not hex", "g is not a hex digit"},
      {{"report", "write", "+102030405060708"}, true, 2, "not hex", "nor is a plus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // norixd is started at the first row that needs it and keeps running, so the rows without a
    // daemon have to stand before those with one.
    if (c.withDaemon && !daemon_) start();
    const Output o = ctl(c.command);
    EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
    EXPECT_NE(o.err.find(c.errorPart), std::string::npos) << o.err;
  }
  EXPECT_EQ(ctl({"pipe-status"}).out, "1\n");
}

TEST_F(NorixdTest, UnplugThroughTheAdminSocketStopsTheStreamsBeforeTheDeviceGoes) {
  start();
  // This client opens the device before the unplug and keeps it open, which lets the test read the
  // status record of a device that new clients no longer find.
  ControlDevice console(ControlVariant::ServiceConsole, root_ + "/run");
  ASSERT_TRUE(console.open());
  uint8_t request[kFormatRequestBytes] = {4, 0, 0, 0, 4, 0, 0, 0};
  uint8_t reply[kFormatRequestBytes] = {};
  ASSERT_EQ(console.sendFormatRequest(request, reply), 0);
  // kStreamsStopped counts 32-bit words, so it is multiplied by 4 to get the byte offset in the
  // reply.
  EXPECT_EQ(loadU32(reply + 4 * StatusRecord::kStreamsStopped), 0u);

  const Output unplug = ctl({"device", "unplug"});
  ASSERT_EQ(unplug.exitStatus, 0) << unplug.err;
  // The open handle still answers after the unplug and shows the stopped flag, while the norixctl
  // started next gets \"device not found\".
  ASSERT_EQ(console.sendFormatRequest(request, reply), 0);
  EXPECT_EQ(loadU32(reply + 4 * StatusRecord::kStreamsStopped), 1u) << "what the watchdogs look for";
  const Output gone = ctl({"status"});
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_NE(gone.err.find("device not found"), std::string::npos);
  console.close();

  ASSERT_EQ(ctl({"device", "plug"}).exitStatus, 0);
  EXPECT_EQ(rawStatus()[StatusRecord::kStreamsStopped], 0u) << "the device came back as a new appearance";
  EXPECT_EQ(ctl({"devices"}).out.find("USB\\VID_0416&PID_129B\\vdev1\t"), 0u)
      << "the same device on the same cable keeps its instance id";
  // The same command switches to the firmware state and, when given again below, back to normal,
  // where the device has its first instance id again.
  EXPECT_EQ(ctl({"device", "firmware"}).out, "firmware\n");
  // The position equals the length of the prefix, 22 characters, so vdev2 has to follow it
  // directly in the first row; a vdev2 in a later row would not do.
  EXPECT_EQ(ctl({"devices"}).out.find("vdev2"), std::string("USB\\VID_0416&PID_129B\\").size())
      << "the firmware state is an instance of its own";
  EXPECT_EQ(ctl({"device", "firmware"}).out, "normal\n");
  EXPECT_EQ(ctl({"devices"}).out.find("USB\\VID_0416&PID_129B\\vdev1\t"), 0u);
  EXPECT_EQ(ctl({"device", "fail-input", "2"}).exitStatus, 0);

  EXPECT_EQ(daemon_->stop(), 0);
  // stop() has drained the pipe by now, so this text runs from the first line to the last.
  const std::string& log = daemon_->output();
  EXPECT_LT(log.find("vdev1: removed"), log.find("vdev1: gone")) << log;
  EXPECT_NE(log.find("norixd: stopped"), std::string::npos) << log;
}

// "device plug" replugs the first device, as its help says, and each appearance of it keeps
// its instance; a watch follows the device that comes back; injected failures end with
// the appearance they were set for.
TEST_F(NorixdTest, ReplugKeepsTheInstanceAndAWatchFollowsTheDeviceThatComesBack) {
  start();
  const std::string watchOut = root_ + "/watch.txt";
  const int outFd = open(watchOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = open((root_ + "/watch.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A watch does not end by itself, so it is spawned beside the test instead of going through
  // run(); its output file is read while it is still being written.
  const pid_t watcher = spawn({NORIXCTL_PATH, "--runtime-dir", root_ + "/run", "status", "--raw", "--watch"}, outFd, errFd);
  close(outFd);
  close(errFd);
  ASSERT_GT(watcher, 0);
  // The sixteen words of the watch's last complete line.
  auto lastWatched = [&] {
    // The file is opened afresh on each call to see what the watch has added. A record has sixteen
    // words and so 15 spaces; a line still short of that is passed over.
    std::ifstream file(watchOut);
    std::string line, last;
    while (std::getline(file, line))
      if (std::count(line.begin(), line.end(), ' ') == 15) last = line;
    std::istringstream in(last);
    std::vector<uint32_t> words;
    for (uint32_t w; in >> w;) words.push_back(w);
    // Before the first complete line the result is sixteen zeros, which is why the first wait
    // below looks for a version code other than 0.
    words.resize(16);
    return words;
  };
  auto eventually = [](auto condition) {
    // Tries up to 100 times with 50 ms between, so about 5 s plus the time the condition itself
    // takes. The condition is evaluated once more for the return value and therefore has to stand
    // being repeated.
    for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
  };
  EXPECT_TRUE(eventually([&] { return lastWatched()[StatusRecord::kVersionCode] != 0; }));

  // Far more failures than the input stream could use up during this test, so if they outlived the
  // replug the transfer count checked below would not get going.
  ASSERT_EQ(ctl({"device", "fail-input", "1000000"}).exitStatus, 0);
  const Output replug = ctl({"device", "plug"});
  ASSERT_EQ(replug.exitStatus, 0) << replug.err;
  const Output devices = ctl({"devices"});
  EXPECT_EQ(std::count(devices.out.begin(), devices.out.end(), '\n'), 1) << "a replug, not a second device: "
                                                                          << devices.out;
  EXPECT_EQ(devices.out.find("USB\\VID_0416&PID_129B\\vdev1\t"), 0u) << devices.out;
  EXPECT_EQ(rawStatus()[StatusRecord::kStreamsStopped], 0u);
  // Taken after the replug, as the base for the wait that follows: more than 20 further transfers
  // show a stream that keeps running, not just a start.
  const uint32_t transfers = rawStatus()[StatusRecord::kInputTransfers];
  EXPECT_TRUE(eventually([&] { return rawStatus()[StatusRecord::kInputTransfers] > transfers + 20; }))
      << "the failures injected into the last appearance do not reach this one";
  EXPECT_EQ(rawStatus()[StatusRecord::kLastInputStatus], 0u);

  ASSERT_EQ(ctl({"device", "unplug"}).exitStatus, 0);
  EXPECT_TRUE(eventually([&] { return lastWatched()[StatusRecord::kStreamsStopped] == 1; }) ||
              lastWatched()[StatusRecord::kVersionCode] != 0);
  ASSERT_EQ(ctl({"device", "plug"}).exitStatus, 0);
  // A zero-filled result also has kStreamsStopped at 0, so the transfer count above 0 is what
  // proves that a real record was read.
  EXPECT_TRUE(eventually([&] { return lastWatched()[StatusRecord::kStreamsStopped] == 0 &&
                                      lastWatched()[StatusRecord::kInputTransfers] > 0; }))
      << "the watch shows the device that came back, not the removed one's record";
  kill(watcher, SIGINT);
  int status = 0;
  waitpid(watcher, &status, 0);
  // The watch has to end by a normal exit with 0 on SIGINT; being killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A connected admin socket path, or -1.
int connectSeqpacket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the array is copied, so the last byte keeps the zero from the
  // initialisation and the path is terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // SOCK_SEQPACKET keeps message boundaries, so one send is one command and one recv takes one
  // whole reply.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Idle clients on the admin socket hold up nobody; a norixd that does not answer makes
// norixctl give up after its time limit with a clear line.
TEST_F(NorixdTest, IdleAdminClientsHoldUpNobodyAndNorixctlWaitsWithATimeLimit) {
  start();
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connectSeqpacket(root_ + "/run/norixd.admin"));
    ASSERT_GE(idle.back(), 0);
  }
  for (const char* command : {"unplug", "plug"}) {
    const Output o = ctl({"--timeout", "5", "device", command});
    EXPECT_EQ(o.exitStatus, 0) << command << ": " << o.err;
  }
  for (int fd : idle) close(fd);

  // A socket that takes connections and never answers.
  const std::string silent = root_ + "/silent";
  fs::create_directories(silent);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (silent + "/norixd.admin").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections up to the backlog without an accept, so norixctl connects
  // normally and then waits for a reply that cannot come; its own limit of 1 s has to end it.
  ASSERT_EQ(listen(listener, 4), 0);
  const Output o = run({NORIXCTL_PATH, "--runtime-dir", silent, "--timeout", "1", "device", "unplug"}, root_);
  close(listener);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_NE(o.err.find("norixd did not answer within 1 s"), std::string::npos) << o.err;
}

// One process that holds every admin connection it can (each kept alive by a command
// now and then) takes only its share: another process is still served.
TEST_F(NorixdTest, OneProcessCannotTakeEveryAdminConnection) {
  start();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connectSeqpacket(root_ + "/run/norixd.admin"));
    ASSERT_GE(held.back(), 0);
  }
  // The ones beyond this process's share are closed at once; the rest stay served.
  size_t served = 0;
  for (int fd : held) {
    char reply[256];
    // Sending on a connection the other side has closed would raise SIGPIPE and end the test
    // program; with this flag it is just a failed send.
    if (send(fd, "list", 4, MSG_NOSIGNAL) == 4) {
      pollfd p{fd, POLLIN, 0};
      // A closed connection also makes poll report the descriptor, but recv then returns 0 or -1,
      // so asking for more than 2 bytes counts real replies alone.
      served += poll(&p, 1, 5000) == 1 && recv(fd, reply, sizeof reply, 0) > 2;
    }
  }
  EXPECT_GT(served, 0u);
  EXPECT_LT(served, 64u) << "one process held every admin connection";
  // Runs while the connections are still held. They are close-on-exec, so this norixctl does not
  // inherit them and comes to norixd as a separate process.
  const Output o = ctl({"--timeout", "5", "device", "counters"});
  EXPECT_EQ(o.exitStatus, 0) << o.err;
  for (int fd : held) close(fd);
}

TEST_F(NorixdTest, AFolderHoldingTheUsersFilesIsRefusedWithExitStatus2AndKeepsThem) {
  // norixd --runtime-dir ~ : the folder is not emptied, and norixd says why it will not start.
  const std::string home = root_ + "/home";
  fs::create_directory(home);
  std::ofstream(home + "/thesis.odt") << "years of work";
  // run() waits for the program to end, which works here because norixd is expected to refuse and
  // exit by itself.
  const Output o = run({NORIXD_PATH, "--runtime-dir", home, "--registry", root_ + "/registry.db", "--no-jack"}, root_);
  EXPECT_EQ(o.exitStatus, 2) << o.err;
  EXPECT_NE(o.err.find("norixd: refusing the runtime directory " + home + ": thesis.odt is not one of norixd's own"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(fs::exists(home + "/thesis.odt"));
  // No lock file was left either, so the refusal leaves nothing of norixd's own in the user's
  // folder.
  EXPECT_FALSE(fs::exists(home + "/norixd.lock"));
}

TEST_F(NorixdTest, ANorixdOfAnotherUserIsRefusedByNorixctl) {
  // Another local user runs a norixd of their own in a folder where the victim's
  // programs look (the fallback runtime directory when XDG_RUNTIME_DIR is unset).
  constexpr uid_t kOther = 12345;
  const std::string other = root_ + "/other";
  fs::create_directory(other);
  // Giving a folder to another user takes root rights, so without them the test fails at this
  // point.
  ASSERT_EQ(chown(other.c_str(), kOther, kOther), 0);
  // mkdtemp creates the root with mode 0700, which the other user could not pass. 0711 lets that
  // user reach a known path below it without being able to list it.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  // Opened by the test and inherited, so the other user's norixd can write to it without any right
  // to create files in the root.
  int outFd = open((root_ + "/other.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // setpriv replaces itself with norixd after changing the ids, so the pid returned here is
  // norixd's own and the SIGTERM at the end reaches it.
  const pid_t daemon = spawn({"/usr/bin/setpriv", "--reuid", "12345", "--regid", "12345", "--clear-groups",
                              NORIXD_PATH, "--runtime-dir", other + "/run", "--registry", other + "/registry.db",
                              "--no-jack"},
                             outFd, outFd);
  close(outFd);
  ASSERT_GT(daemon, 0);
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    std::ifstream out(root_ + "/other.out");
    std::stringstream text;
    text << out.rdbuf();
    ready = text.str().find("norixd: ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready);
  // Even with the folder opened to others, as such a user would leave it, nothing is sent to it.
  chmod((other + "/run").c_str(), 0755);
  for (const std::vector<std::string> request : {std::vector<std::string>{"devices"},
                                                 {"status"},
                                                 {"set", "asiobuf", "256"},
                                                 {"device", "unplug"}}) {
    SCOPED_TRACE(request.front());
    // Built by hand because ctl() would point norixctl at this test's own runtime directory.
    std::vector<std::string> args = {NORIXCTL_PATH, "--runtime-dir", other + "/run", "--timeout", "5"};
    args.insert(args.end(), request.begin(), request.end());
    const Output o = run(args, root_);
    EXPECT_EQ(o.exitStatus, 1) << o.out;
    EXPECT_NE(o.err.find("norixctl: refused: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("uid 12345"), std::string::npos) << o.err;
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}

TEST_F(NorixdTest, TimeoutCoversControlRequestsToAStoppedNorixd) {
  start();
  // A norixd that takes no more requests (stopped, hung): each norixctl request ends at its limit.
  ASSERT_EQ(kill(daemon_->pid(), SIGSTOP), 0);
  for (const std::vector<std::string> request :
       {std::vector<std::string>{"status"}, {"set", "asiobuf", "256"}, {"routing", "show"}, {"device", "unplug"}}) {
    SCOPED_TRACE(request.front());
    // The outer timeout ends a hung norixctl after 30 s with status 124, so a missing limit shows
    // as a failed check and does not block the test run.
    std::vector<std::string> args = {"/usr/bin/timeout", "30", NORIXCTL_PATH, "--runtime-dir", root_ + "/run",
                                     "--timeout", "1"};
    args.insert(args.end(), request.begin(), request.end());
    const Output o = run(args, root_);
    EXPECT_EQ(o.exitStatus, 1) << "124: norixctl waited for ever; " << o.err;
    EXPECT_NE(o.err.find("norixd did not answer within 1 s"), std::string::npos) << o.err;
  }
  // A stopped process acts on SIGTERM only once it is continued, so without this line stop() would
  // wait for it without end. The status request after it shows that norixd serves again.
  kill(daemon_->pid(), SIGCONT);
  EXPECT_EQ(ctl({"status", "--raw"}).exitStatus, 0);
}

TEST_F(NorixdTest, ARestartKeepsTheStoredSettingsAndASecondInstanceIsRefused) {
  start();
  ASSERT_EQ(ctl({"set", "rate", "96000"}).exitStatus, 0);
  ASSERT_EQ(ctl({"set", "usbbuf", "2"}).exitStatus, 0);
  ASSERT_EQ(ctl({"set", "asiobuf", "256"}).exitStatus, 0);

  // The same root means the same runtime directory and registry as the running instance. The
  // refused process exits, which waitReady() sees as end of file.
  Daemon second(root_);
  EXPECT_FALSE(second.waitReady());
  EXPECT_EQ(second.stop(), 1);
  std::ifstream err(root_ + "/norixd.err");
  std::stringstream errText;
  errText << err.rdbuf();
  EXPECT_NE(errText.str().find("another norixd already serves"), std::string::npos) << errText.str();

  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_FALSE(fs::exists(root_ + "/run/vdev1"));
  // A folder a crashed run left behind does not survive the next start.
  fs::create_directories(root_ + "/run/vdev9");
  // Made to look like a published device folder, so that the next start has to clear away
  // something it would otherwise have to tell from a real one.
  std::ofstream(root_ + "/run/vdev9/properties") << "seq=1\ninstance=stale\nservice=vlr700prosrv\n";
  start();
  EXPECT_FALSE(fs::exists(root_ + "/run/vdev9"));
  // A new process answers here, so the three values set before the stop can only have come back
  // through the registry file.
  const std::vector<uint32_t> words = rawStatus();
  EXPECT_EQ(words[StatusRecord::kSampleRate], 96000u);
  EXPECT_EQ(words[StatusRecord::kUsbBufferMs], 2u);
  EXPECT_EQ(words[StatusRecord::kAsioBufferFrames], 256u);
}

TEST_F(NorixdTest, DeviceCountersNameEveryCounterAndFollowTheStreaming) {
  start();
  // The names tools rely on.
  std::vector<std::string> names = {
      "blocks-mixed",         "blocks-dropped",      "malformed-inputs",      "input-transfers",
      "input-malformed",      "output-transfers",    "silence-transfers",     "output-failed",
      "output-malformed",     "asio-playback-refused", "asio-playback-short", "asio-playback-trimmed", "asio-capture-refused",
      "asio-capture-short",   "device-loopback-delay"};
  // Adds 2 x 4 x 2 = 16 names, from capture1-refused to render4-short, to the 15 above, so 31 are
  // expected.
  for (const char* fifo : {"capture", "render"})
    for (int pair = 1; pair <= 4; ++pair)
      for (const char* kind : {"-refused", "-short"}) names.push_back(fifo + std::to_string(pair) + kind);

  const std::map<std::string, uint64_t> before = counters();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::map<std::string, uint64_t> after = counters();
  // A loaded machine may stall the device's clock for a while; it still runs on.
  for (int tries = 0; tries < 50 && after["blocks-mixed"] <= before.at("blocks-mixed"); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = counters();
  }
  // The equal count together with the presence of each name rules out a counter that is not in the
  // list, so a new counter has to be added to it.
  EXPECT_EQ(after.size(), names.size());
  for (const std::string& name : names) EXPECT_EQ(after.count(name), 1u) << name << " missing";

  struct Case {
    const char* name;
    bool grows;
    const char* why;
  } cases[] = {
      {"blocks-mixed", true, "one block per input transfer"},
      {"input-transfers", true, "the input stream keeps its transfers in flight"},
      {"output-transfers", true, "every mixed block goes back to the device"},
      {"render1-short", true, "no pin plays: the mixer finds no whole block every time"},
      {"asio-playback-short", false, "without a started ASIO client the mixer does not take"},
  };
  // A row that does not grow has to keep exactly its earlier value, so it also fails if the
  // counter moves by one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(before.count(c.name), 1u) << c.name;
    if (c.grows)
      EXPECT_GT(after[c.name], before.at(c.name)) << c.name;
    else
      EXPECT_EQ(after[c.name], before.at(c.name)) << c.name;
  }

  const Output unknown = ctl({"device", "counters", "vdev9"});
  // Status 1 stands for a request that cannot be met, whether the device is unknown or known but
  // unplugged, and 2 for a wrong command line.
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_NE(unknown.err.find("no device vdev9"), std::string::npos) << unknown.err;
  EXPECT_EQ(ctl({"device", "counters", "1", "2"}).exitStatus, 2) << "one device at most";
  ASSERT_EQ(ctl({"device", "unplug"}).exitStatus, 0);
  const Output unplugged = ctl({"device", "counters", "1"});
  EXPECT_EQ(unplugged.exitStatus, 1);
  EXPECT_NE(unplugged.err.find("not plugged"), std::string::npos) << unplugged.err;
}

TEST_F(NorixdTest, SeveralVirtualDevicesAreSeveralInstances) {
  // The instances are numbered in the order of these options, which fixes the rows expected below.
  start({"--virtual", "r700", "--virtual", "xmos6", "--virtual", "firmware"});
  const Output devices = ctl({"devices"});
  ASSERT_EQ(devices.exitStatus, 0);
  std::istringstream lines(devices.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << devices.out;
  // rfind with position 0 tests the start of the row alone. The tab after the id belongs to the
  // match, so vdev10 would not pass for vdev1.
  EXPECT_EQ(rows[0].rfind("USB\\VID_0416&PID_129B\\vdev1\tvlr700prosrv\t", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("USB\\VID_20B1&PID_0008\\vdev2\tvlr700prosrv\t", 0), 0u) << rows[1];
  EXPECT_NE(rows[2].find("vdev3/xmosctl"), std::string::npos) << rows[2];
  // norixd is still running, so this holds what waitReady() read on its way to the ready line; the
  // device lines have to be printed by then.
  const std::string& log = daemon_->output();
  EXPECT_NE(log.find("vdev2: USB\\VID_20B1&PID_0008\\vdev2 xmos6"), std::string::npos) << log;
  EXPECT_NE(log.find("vdev3: USB\\VID_0416&PID_129B\\vdev3 firmware"), std::string::npos) << log;
  EXPECT_NE(log.find("control-only"), std::string::npos) << log;
}

}  // namespace
}  // namespace norix
