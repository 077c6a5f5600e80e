// The device control client over a device directory made by hand: the search
// by service name, the device path, the debug messages of each variant, and a
// close that meets a request in progress on another thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/control_transport.h"
#include "common/device_interfaces.h"
#include "common/wire_format.h"

namespace norix {
namespace {

namespace fs = std::filesystem;

// The line lists two categories separated by a comma, then a space and the reference string. That
// string becomes the last component of the interface path, which controlDevicePath replaces to
// reach the control socket.
constexpr const char kAudioInterface[] = "interface={6994AD04-93EF-11D0-A3CC-00A0C9223196},"
                                         "{65E8773D-8F56-11D0-A3B9-00A0C9223196} 2in4out";
// Shares its first category with the audio interface. Most devices below leave this line out and
// can still be opened, because the path of the control socket is derived from the audio
// interface's path.
constexpr const char kControlInterface[] = "interface={6994AD04-93EF-11D0-A3CC-00A0C9223196} xmosctl";

// A listening SOCK_SEQPACKET socket at `path`.
int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot stand in a
  // function that returns the descriptor.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  // From here the kernel completes connections into the queue without an accept, so a test that
  // only opens a device needs no serving thread.
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

// A runtime directory of its own, the debug log captured in a file.
class ControlDeviceTest : public ::testing::Test {
 protected:
  // The log lies beside the device directory and not in it, so a search of dir_ meets device
  // folders only. mkdtemp gives root_ to this user alone.
  void SetUp() override {
    char pattern[] = "/tmp/ncd-XXXXXX";
    root_ = mkdtemp(pattern);
    dir_ = root_ + "/run";
    fs::create_directory(dir_);
    log_ = root_ + "/debug.log";
    setenv("NORIX_DEBUG_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    for (int fd : listeners_) close(fd);
    unsetenv("NORIX_DEBUG_LOG");
    fs::remove_all(root_);
  }

  // A device folder whose properties file holds `lines`.
  std::string addDevice(const std::string& folder, const std::vector<std::string>& lines) {
    // An existing folder is kept and its properties file is overwritten, so a second call with the
    // same folder name changes that device's record. No socket is made here; a test that wants the
    // open to succeed also calls serve() or starts a server.
    fs::create_directory(dir_ + "/" + folder);
    std::ofstream file(dir_ + "/" + folder + "/properties");
    for (const std::string& line : lines) file << line << "\n";
    return dir_ + "/" + folder;
  }
  void serve(const std::string& path) { listeners_.push_back(listenAt(path)); }

  // Returns everything logged since the file was made, so the text of several devices in one test
  // adds up. A log that was never written reads as an empty string.
  std::string debugLog() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string root_;
  std::string dir_;
  std::string log_;
  std::vector<int> listeners_;
};

TEST(ControlDevicePath, LastComponentBecomesXmosctl) {
  // 1015 characters: with "/filter" the input has 1022 and the result 1023. One more 'a' gives an
  // input of 1023, which would fit by itself, but a result of 1024, which does not. The 2000 'b's
  // have no separator and would shrink to "bxmosctl", yet are refused, so the input's own length
  // counts too.
  const std::string longFolder(1024 - 1 - 7 - 1, 'a');  // with "/" and "xmosctl" exactly 1023 characters
  struct Case {
    std::string interfacePath;
    std::optional<std::string> expected;
    const char* why;
  } cases[] = {
      {"/run/norix/vdev1/2in4out-48000", "/run/norix/vdev1/xmosctl", "the audio filter's reference string goes"},
      {"/run/norix/vdev1/xmosctl", "/run/norix/vdev1/xmosctl", "the control device's own path stays"},
      {"/run/norix/vdev1/", "/run/norix/vdev1/xmosctl", "an empty last component gets the suffix"},
      {"abc", "axmosctl", "without a separator the suffix follows the first character"},
      {longFolder + "/filter", longFolder + "/xmosctl", "a result of 1023 characters still fits"},
      {longFolder + "a/filter", std::nullopt, "a result of 1024 characters does not fit with its terminator"},
      {std::string(2000, 'b'), std::nullopt, "a path longer than the buffer is not opened"},
  };
  for (const Case& c : cases) EXPECT_EQ(controlDevicePath(c.interfacePath), c.expected) << c.why;
}

// The directory holds a readable device of another service, so the search runs to its end without
// a match. Each of the two sends then returns -1 and adds its own "handle is NULL" line, which is
// why that line is expected twice.
TEST_F(ControlDeviceTest, NoDeviceOfTheServiceFailsOpenAndEverySendReturnsMinusOne) {
  addDevice("other", {"seq=1", "instance=USB\\VID_1234&PID_5678\\1", "service=usbaudio", kAudioInterface});
  ControlDevice device(ControlVariant::ServiceConsole, dir_);
  EXPECT_FALSE(device.open());
  EXPECT_FALSE(device.isOpen());
  uint8_t wire[kWireRequestBytes] = {};
  uint8_t wireReply[kWireRequestBytes] = {};
  uint8_t format[kFormatRequestBytes] = {};
  uint8_t formatReply[kFormatRequestBytes] = {};
  EXPECT_EQ(device.sendWireRequest(wire, wireReply), -1);
  EXPECT_EQ(device.sendFormatRequest(format, formatReply), -1);
  EXPECT_EQ(debugLog(),
            "get info  really fail\n"
            "Get device info fail\n"
            "Open Device Fail\n\n"
            "xmos device handle is NULL\n"
            "xmos device handle is NULL\n");
}

TEST_F(ControlDeviceTest, EachVariantReportsTheSearchAndOpenInItsOwnWords) {
  struct Case {
    const char* why;
    bool makeDirectory;
    std::vector<std::string> properties;  // empty: no device folder
    bool serveControl;
    ControlVariant variant;
    bool opens;
    std::string log;
  } cases[] = {
      {"no device directory: an invalid set", false, {}, false, ControlVariant::ServiceConsole, false,
       "Invalid handle info value\nGet device info fail\nOpen Device Fail\n\n"},
      {"the control panel says one line for any failed search", true,
       {"seq=1", "instance=X\\1", "service=other", kAudioInterface}, false, ControlVariant::ControlPanel, false,
       "Open kernel device fail.\n"},
      {"found but nothing serves xmosctl: the open fails with the system error", true,
       {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface}, false, ControlVariant::ServiceConsole,
       false, "Can't open asio device 00000002\n\n"},
      {"the control panel's open failure", true, {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface},
       false, ControlVariant::ControlPanel, false, "can't open device, last err: 00000002\n"},
      {"the service console's success", true, {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface},
       true, ControlVariant::ServiceConsole, true, "Open Device success\n\n"},
      {"the control panel's success", true, {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface},
       true, ControlVariant::ControlPanel, true, "open device success.\n"},
      {"the ASIO driver says nothing", true, {"seq=1", "instance=X\\1", "service=other", kAudioInterface}, false,
       ControlVariant::AsioDriver, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A directory of the test's own instead of dir_, which SetUp has already created: the first
    // case needs one that does not exist.
    const std::string dir = root_ + "/case";
    fs::remove_all(dir);
    // The log goes too, so that each comparison sees the lines of its own case only.
    fs::remove(log_);
    if (c.makeDirectory) fs::create_directory(dir);
    if (!c.properties.empty()) {
      fs::create_directory(dir + "/dev");
      std::ofstream file(dir + "/dev/properties");
      for (const std::string& line : c.properties) file << line << "\n";
    }
    int listener = -1;
    if (c.serveControl) listener = listenAt(dir + "/dev/xmosctl");
    ControlDevice device(c.variant, dir);
    EXPECT_EQ(device.open(), c.opens);
    EXPECT_EQ(device.isOpen(), c.opens);
    // Compared before device.close(), so the expected texts cover the search and the open and
    // nothing that follows.
    EXPECT_EQ(debugLog(), c.log);
    if (c.opens) {
      EXPECT_EQ(device.devicePath(), dir + "/dev/xmosctl");
    }
    device.close();
    if (listener >= 0) close(listener);
  }
}

// Two clients are open on one socket at the same time here. Nothing accepts them; both connections
// wait in the listener's queue of four.
TEST_F(ControlDeviceTest, ServiceNameInCapitalsMatchesAndTheFriendlyNameIsKeptByTheControlPanel) {
  const std::string folder = addDevice(
      "vdev1", {"seq=1", "instance=USB\\VID_0416&PID_129B\\vdev1", "service=VLR700PROSRV", "friendly=norix R700",
                kAudioInterface, kControlInterface});
  serve(folder + "/xmosctl");
  ControlDevice panel(ControlVariant::ControlPanel, dir_);
  ASSERT_TRUE(panel.open());
  EXPECT_EQ(panel.devicePath(), folder + "/xmosctl");
  EXPECT_EQ(panel.friendlyName(), "norix R700");
  ControlDevice console(ControlVariant::ServiceConsole, dir_);
  ASSERT_TRUE(console.open());
  EXPECT_EQ(console.friendlyName(), "") << "the service console does not read it";
}

TEST_F(ControlDeviceTest, AFailedSearchForgetsTheNameOfTheDeviceFoundBefore) {
  const std::string folder = addDevice(
      "vdev1", {"seq=1", "instance=USB\\VID_0416&PID_129B\\vdev1", "service=vlr700prosrv", "friendly=norix R700",
                kAudioInterface, kControlInterface});
  serve(folder + "/xmosctl");
  ControlDevice panel(ControlVariant::ControlPanel, dir_);
  ASSERT_TRUE(panel.open());
  ASSERT_EQ(panel.friendlyName(), "norix R700");
  // Takes the properties file and the socket's name away while the panel still holds its
  // connection. The next open() is called on an object that is already open and has to search
  // again rather than keep its earlier result.
  fs::remove_all(folder);
  EXPECT_FALSE(panel.open());
  EXPECT_EQ(panel.friendlyName(), "") << "the device is gone, and so is its name";
}

TEST_F(ControlDeviceTest, AnEarlierDeviceWhoseServiceCannotBeReadFailsTheSearch) {
  // Enumeration follows "seq"; the first device has no service property at all.
  addDevice("b-first", {"seq=1", "instance=USB\\VID_1111&PID_2222\\1", kAudioInterface});
  // The folder names sort the opposite way to the "seq" numbers, so a search that went by folder
  // name would find this device first and the test would fail.
  const std::string folder =
      addDevice("a-second", {"seq=2", "instance=USB\\VID_0416&PID_129B\\2", "service=vlr700prosrv", kAudioInterface});
  serve(folder + "/xmosctl");
  ControlDevice device(ControlVariant::ServiceConsole, dir_);
  EXPECT_FALSE(device.open());
  // The line "get info  really fail", logged when a search runs out of devices, is absent: the
  // unreadable service ended this search at the first device.
  EXPECT_EQ(debugLog(), "Get device info fail\nOpen Device Fail\n\n") << "later devices are not looked at";

  // With the order the other way round the driver's device is found first.
  addDevice("b-first", {"seq=3", "instance=USB\\VID_1111&PID_2222\\1", kAudioInterface});
  // The first device now has seq 3 and comes after seq 2, so the search ends at the match before
  // it reaches the unreadable record. The same object can be opened after a failed attempt.
  EXPECT_TRUE(device.open());
}

TEST_F(ControlDeviceTest, AServiceNameLongerThanTheAsioDriversBufferCannotBeRead) {
  // 12 + 130 = 142 characters, more than the 128-byte buffer holds. The name starts with the
  // driver's full service name, so comparing only a prefix would wrongly match it.
  const std::string longService = "vlr700prosrv" + std::string(130, 'x');
  const std::string folder = addDevice("dev", {"seq=1", "instance=X\\1", "service=" + longService, kAudioInterface});
  // With a socket listening, a wrong match would let the open succeed and so show up in the test.
  serve(folder + "/xmosctl");
  // Not the driver's service for anyone; the ASIO driver's 128-byte buffer fails the read
  // and so the search at once, the others read it and find no match.
  ControlDevice asio(ControlVariant::AsioDriver, dir_);
  EXPECT_FALSE(asio.open());
  ControlDevice console(ControlVariant::ServiceConsole, dir_);
  EXPECT_FALSE(console.open());
  // One set of lines for two failed opens: the ASIO driver variant logs nothing, so all of this
  // comes from the console.
  EXPECT_EQ(debugLog(), "get info  really fail\nGet device info fail\nOpen Device Fail\n\n");
}

// Answers the requests of one accepted connection: a FORMAT_GET reply word 0 of 7,
// after the test allows it.
class HeldServer {
 public:
  // The socket listens before the constructor returns, so a client may connect at once. The thread
  // starts in the body, when the mutex, the condition variable and the flags it uses, declared
  // after thread_, are already constructed.
  explicit HeldServer(const std::string& path) : listener_(listenAt(path)) {
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be let past its wait for release() before the join. The join also needs a
  // client that has connected and whose connection has ended, so the device is declared after the
  // server in the test and is destroyed first.
  ~HeldServer() {
    release();
    thread_.join();
    close(listener_);
  }
  void waitForRequest() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_ > 0; });
  }
  // The flag stays set, so a release before the thread starts waiting is not lost and the
  // destructor's second call does no harm.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // What the server saw after its reply: true when the client closed the connection.
  bool sawClose() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
    return closedAfterReply_;
  }

 private:
  void run() {
    const int fd = accept(listener_, nullptr, nullptr);
    std::vector<uint8_t> buffer(transport::kMaxRequestMessageBytes);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    transport::ParsedRequest request;
    // The check of n comes first, so a failed recv's -1 is never turned into a huge size. A
    // request that does not parse is still counted but gets no reply.
    const bool ok = n > 0 && transport::parseRequest(buffer.data(), size_t(n), size_t(n), request);
    {
      // The lock ends with this block: the sending and receiving below must not hold up the test's
      // thread, and the same mutex is locked again at the end.
      std::unique_lock lock(mutex_);
      ++requests_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (ok) {
      storeU32(request.output, 7);
      transport::ReplyHeader reply{transport::kReplyMagic, transport::kFinalReply, request.header.requestId,
                                   STATUS_SUCCESS, 0, request.header.outputLength};
      std::vector<uint8_t> message(sizeof reply + request.header.outputLength);
      std::memcpy(message.data(), &reply, sizeof reply);
      std::memcpy(message.data() + sizeof reply, request.output, request.header.outputLength);
      // Without MSG_NOSIGNAL, a client that had already closed its end would kill the whole test
      // program with SIGPIPE instead of failing one expectation.
      send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    }
    uint8_t byte;
    // Blocks until the client closes, which reads as 0. A further message or an error gives
    // another result and counts as not closed.
    const bool closed = recv(fd, &byte, 1, 0) == 0;
    close(fd);
    std::lock_guard lock(mutex_);
    closedAfterReply_ = closed;
    finished_ = true;
    changed_.notify_all();
  }

  int listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool released_ = false;
  bool finished_ = false;
  bool closedAfterReply_ = false;
};

TEST_F(ControlDeviceTest, CloseLetsTheRequestInProgressFinishAndLaterRequestsFail) {
  const std::string folder = addDevice("dev", {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface});
  HeldServer server(folder + "/xmosctl");
  ControlDevice device(ControlVariant::ServiceConsole, dir_);
  ASSERT_TRUE(device.open());

  // Neither 0 nor one of the negative results, so a call that never stored its result cannot pass
  // for a success.
  int inFlightResult = 99;
  uint8_t reply[kFormatRequestBytes] = {};
  std::thread poller([&] {
    uint8_t request[kFormatRequestBytes] = {4, 0, 0, 0, 4, 0, 0, 0};
    inFlightResult = device.sendFormatRequest(request, reply);
  });
  // The request must have reached the server before close() is called; otherwise the close could
  // come first and the send would fail with -1.
  server.waitForRequest();
  // The watchdog's close while the poller waits for its reply: it returns at
  // once and cuts nothing short.
  device.close();
  EXPECT_FALSE(device.isOpen());
  server.release();
  // The join also orders the memory: inFlightResult and reply are plain variables written by the
  // poller and may be read only after it.
  poller.join();
  EXPECT_EQ(inFlightResult, 0);
  EXPECT_EQ(loadU32(reply), 7u);
  EXPECT_TRUE(server.sawClose()) << "the connection closes once the request in progress is done";

  uint8_t request[kFormatRequestBytes] = {};
  EXPECT_EQ(device.sendFormatRequest(request, reply), -1);
}

// A listening socket at `path` (made by this user) whose process then runs as `uid`:
// SO_PEERCRED names the user the socket was listened on as.
pid_t listenAsUser(const std::string& path, uid_t uid) {
  const pid_t child = fork();
  if (child == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // The order matters: bind needs the test user's right to create the file, the group must
    // change while the process may still do so, and listen comes last because it fixes the user
    // that SO_PEERCRED reports.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0 || listen(fd, 4) != 0)
      _exit(1);
    // Keeps the listening socket alive until the test kills the process; the child never returns
    // into the test code.
    for (;;) pause();
  }
  return child;
}

TEST_F(ControlDeviceTest, ADeviceThatIsNotTheUsersOwnIsRefusedWithItsReason) {
  // Another local user plants a runtime directory (or a socket, or a norixd of their
  // own) where the user's programs look: nothing is sent there. Root makes files
  // owned by another uid to play that user.
  constexpr uid_t kOther = 12345;
  struct Case {
    const char* why;
    // Returns either a process id or the result of chown or chmod (0 or -1), so one check for a
    // negative value covers a failed system call and a failed fork alike.
    std::function<pid_t(const std::string& dir, const std::string& socket)> plant;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the runtime directory belongs to another user",
       [](const std::string& dir, const std::string&) { return pid_t(chown(dir.c_str(), kOther, kOther)); },
       "belongs to another user (uid 12345)"},
      {"others may write to the runtime directory",
       [](const std::string& dir, const std::string&) { return pid_t(chmod(dir.c_str(), 0777)); },
       "others may write to the runtime directory"},
      {"the control socket belongs to another user",
       [](const std::string&, const std::string& socket) { return pid_t(chown(socket.c_str(), kOther, kOther)); },
       "the socket"},
      {"others may write to the control socket",
       [](const std::string&, const std::string& socket) { return pid_t(chmod(socket.c_str(), 0666)); },
       "others may write to the socket"},
      {"the process serving the socket runs as another user",
       [](const std::string&, const std::string& socket) { return listenAsUser(socket, kOther); },
       "runs as another user (uid 12345)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    SetUp();
    const std::string folder = addDevice("dev", {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface});
    const std::string socket = folder + "/xmosctl";
    // The kind of case is read from its description: only a text containing "process" gets no
    // listener from the test. Rewording a description can therefore change what the case does.
    const bool ownServer = std::string(c.why).find("process") == std::string::npos;
    if (ownServer) serve(socket);
    // Comes after serve(), since the cases that change the socket's owner or mode need the file to
    // exist.
    const pid_t planted = c.plant(dir_, socket);
    ASSERT_GE(planted, 0);
    // The planted server listens before the client looks.
    for (int i = 0; i < 200 && !ownServer && !fs::exists(socket); ++i) usleep(5000);
    // The file appears at bind, shortly before the child has changed its user and called listen,
    // so its existence alone does not mean that it accepts connections.
    usleep(ownServer ? 0 : 50000);
    ControlDevice device(ControlVariant::ControlPanel, dir_);
    EXPECT_FALSE(device.open());
    EXPECT_NE(device.refusal().find(c.reason), std::string::npos) << device.refusal();
    EXPECT_NE(debugLog().find("refused: " + device.refusal()), std::string::npos) << debugLog();
    uint8_t request[kFormatRequestBytes] = {};
    uint8_t reply[kFormatRequestBytes] = {};
    EXPECT_EQ(device.sendFormatRequest(request, reply), -1);
    // For the other cases planted is 0, and kill(0, SIGKILL) would hit the test's own process
    // group.
    if (!ownServer) {
      kill(planted, SIGKILL);
      waitpid(planted, nullptr, 0);
    }
  }
}

TEST_F(ControlDeviceTest, ARequestThatIsNeverAnsweredEndsWithinItsLimit) {
  // A norixd that takes the connection and the request and then stops (SIGSTOP, a
  // hang): the caller gets a time-out, not a wait for ever.
  const std::string folder = addDevice("dev", {"seq=1", "instance=X\\1", "service=vlr700prosrv", kAudioInterface});
  serve(folder + "/xmosctl");  // listens, never accepts nor answers
  ControlDevice device(ControlVariant::ServiceConsole, dir_);
  device.setRequestTimeout(300);
  ASSERT_TRUE(device.open());
  // The future's destructor waits for the thread, so leaving the test with the request still
  // blocked would hang. That is why a late request is released before the ASSERT below can return.
  auto request = std::async(std::launch::async, [&] {
    uint8_t in[kFormatRequestBytes] = {4, 0, 0, 0, 4, 0, 0, 0};
    uint8_t out[kFormatRequestBytes] = {};
    NtStatus status = STATUS_SUCCESS;
    const int rc = device.sendFormatRequest(in, out, &status);
    return std::make_pair(rc, status);
  });
  const bool ended = request.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    // Before the limit existed: closing the listener ends the wait so the test can fail.
    for (int fd : listeners_) close(fd);
    // The descriptors are closed already; TearDown must not close the same numbers again.
    listeners_.clear();
  }
  ASSERT_TRUE(ended) << "the request waited for ever";
  const auto [rc, status] = request.get();
  // A request that was sent but failed gives -2, unlike the -1 of a device that is not open; the
  // status carries the cause.
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
}

TEST(DeviceProperties, FormatAndParseAgree) {
  devices::DeviceRecord record;
  record.sequence = 12;
  record.instanceId = "USB\\VID_0416&PID_129B\\vdev12";
  record.hasService = true;
  record.service = "vlr700prosrv";
  record.hasFriendlyName = true;
  // The value contains '=' itself, so only the first one on the line may separate the name from
  // the value.
  record.friendlyName = "norix R700 = mine";
  record.hardwareIds = {"USB\\VID_0416&PID_129B&REV_0200", "USB\\VID_0416&PID_129B"};
  // The reference string contains a space: the first space ends the category list and the rest
  // belongs to the reference string.
  record.interfaces = {{{"{A}", "{B}"}, "2in 4out"}, {{"{A}"}, "xmosctl"}};
  devices::DeviceRecord back;
  ASSERT_TRUE(devices::parseProperties(devices::formatProperties(record), back));
  EXPECT_EQ(back.sequence, 12u);
  EXPECT_EQ(back.instanceId, record.instanceId);
  EXPECT_EQ(back.service, record.service);
  EXPECT_EQ(back.friendlyName, record.friendlyName);
  EXPECT_EQ(back.hardwareIds, record.hardwareIds);
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(back.interfaces.size(), 2u);
  EXPECT_EQ(back.interfaces[0].referenceString, "2in 4out");
  EXPECT_EQ(back.interfaces[0].categories, (std::vector<std::string>{"{A}", "{B}"}));
  EXPECT_FALSE(devices::parseProperties("service=x\n", back)) << "no instance: no device";
  // Found by fuzzing: empty entries in a category list name nothing, so what is read is
  // what is written back.
  ASSERT_TRUE(devices::parseProperties("instance=X\ninterface=,{A},,{B},, ref\n", back));
  // Splitting ",{A},,{B},," at its five commas gives six entries, four of them empty; the two
  // named ones stay, in their order.
  EXPECT_EQ(back.interfaces[0].categories, (std::vector<std::string>{"{A}", "{B}"}));
}

}  // namespace
}  // namespace norix
