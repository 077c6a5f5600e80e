// The control transport in one process: the host's server, device directory and
// plugging around a streaming virtual r700, reached through the client end the
// programs use.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/control_connection.h"
#include "common/control_device.h"
#include "common/control_records.h"
#include "common/control_transport.h"
#include "common/wire_format.h"
#include "host/admin_server.h"
#include "host/control_server.h"
#include "host/device_directory.h"
#include "host/linux_kernel.h"
#include "host/plug_manager.h"

namespace norix::host {
namespace {

namespace fs = std::filesystem;
using transport::ControlConnection;

// Waits for a condition another thread brings about; false when it never came.
template <typename Condition>
bool eventually(Condition condition, int limitMs = 10000) {
  // The check after the loop gives a last chance, so a limitMs of 0 still tests the condition
  // once. Only the sleeps are counted: 10000 allows 2000 rounds of 5 ms, and a condition that
  // itself takes long, such as a status call, stretches the real time beyond that.
  for (int waited = 0; waited < limitMs; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Sends the command at byte 0 and the item at byte 4 and unpacks the reply into words. Failures
// are recorded with EXPECT because gtest's ASSERT macros need a void function, so a test goes on
// after a failed call with whatever the reply buffer gave.
StatusRecord readStatus(ControlConnection& connection) {
  uint8_t request[kFormatRequestBytes] = {};
  uint8_t reply[kFormatRequestBytes] = {};
  storeI32(request, FORMAT_GET);
  storeI32(request + 4, ITEM_STATUS);
  const auto result = connection.call(IOCTL_FORMAT_CHANNEL, request, sizeof request, reply, sizeof reply);
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  StatusRecord status{};
  readRecord(reply, sizeof reply, status);
  return status;
}

// Sends one ASIO command and blocks until its reply. The command takes bytes 0 to 3 and the token
// bytes 4 to 7, so `bytes` must be at least 8. The output has the same length as the input, so a
// caller that passes `reply` must give it room for `bytes`; without one the output lands in a
// scratch buffer and is dropped.
NtStatus asio(ControlConnection& connection, int32_t command, uint32_t token, uint32_t bytes,
              uint8_t* reply = nullptr) {
  std::vector<uint8_t> request(bytes, 0);
  std::vector<uint8_t> own(bytes, 0);
  storeI32(request.data(), command);
  storeU32(request.data() + 4, token);
  const auto result =
      connection.call(IOCTL_ASIO_CHANNEL, request.data(), bytes, reply != nullptr ? reply : own.data(), bytes);
  EXPECT_TRUE(result.delivered);
  return result.status;
}

// A norixd in this process: one virtual r700 on the real-time clock.
class HostFixture : public ::testing::Test {
 protected:
  // Each part is built from the ones before it: the kernel needs the registry, the directory the
  // server, and the plugging all of them, with the driver entered first. Everything on disk lies
  // below root_, so one remove_all clears it.
  void SetUp() override {
    char pattern[] = "/tmp/nsv-XXXXXX";
    root_ = mkdtemp(pattern);
    runtime_ = root_ + "/run";
    setenv("NORIX_DEBUG_LOG", (root_ + "/debug.log").c_str(), 1);
    std::string error;
    registry_ = RegistryStore::open(root_ + "/registry.db", error);
    ASSERT_TRUE(registry_) << error;
    kernel_ = std::make_unique<LinuxKernel>(registry_);
    ASSERT_EQ(driver_.entry(*kernel_, kServiceKeyPath), STATUS_SUCCESS);
    // The lock is needed because the server may log from its own threads while a test searches
    // log_.
    server_ = std::make_unique<ControlServer>([this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
    directory_ = DeviceDirectory::open(runtime_, *server_, error);
    ASSERT_TRUE(directory_) << error;
    plug_ = std::make_unique<PlugManager>(driver_, *kernel_, *directory_, nullptr);
    CableOptions options;
    options.model = device::findModel("r700");
    ASSERT_TRUE(plug_->plugCable(options, error)) << error;
  }

  // The cables go first, while server and directory still work; then the server stops, and the
  // objects are destroyed in the reverse of their building order because plug_ refers to
  // directory_ and directory_ to server_. The null checks matter: gtest runs TearDown even when an
  // ASSERT in SetUp left some of these unbuilt.
  void TearDown() override {
    if (plug_) plug_->removeAll();
    if (server_) server_->shutdown();
    plug_.reset();
    directory_.reset();
    server_.reset();
    unsetenv("NORIX_DEBUG_LOG");
    fs::remove_all(root_);
  }

  // Names the normal instance. The firmware state appears as vdev2 and is reached by passing that
  // name to connect().
  std::string controlPath() const { return runtime_ + "/vdev1/xmosctl"; }

  // Returns null after recording the failure, so callers assert the pointer before they use it.
  std::unique_ptr<ControlConnection> connect(const std::string& instance = "vdev1") {
    int error = 0;
    auto connection = ControlConnection::connect(runtime_ + "/" + instance + "/xmosctl", error);
    EXPECT_TRUE(connection) << "connect: " << std::strerror(error);
    return connection;
  }

  // A raw socket on the control device, for messages no client would send.
  int rawConnect() {
    // The zeroed address and the copy limited to one byte less than sun_path keep the path
    // terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, controlPath().c_str(), sizeof address.sun_path - 1);
    // SOCK_SEQPACKET keeps message boundaries, so one send is one message to the server, however
    // malformed. The caller owns the descriptor and closes it.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A Unix connect succeeds once the connection is queued at the listener, before the server has
    // judged it. A refusal therefore shows later, as an end of the stream, and not here.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  std::string root_;
  std::string runtime_;
  std::shared_ptr<RegistryStore> registry_;
  std::unique_ptr<LinuxKernel> kernel_;
  driver::Driver driver_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<DeviceDirectory> directory_;
  std::unique_ptr<PlugManager> plug_;
  // The log callback uses this mutex and log_, yet both are declared after server_ and so would be
  // destroyed before it. Resetting server_ in TearDown is what keeps the callback from outliving
  // them.
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(HostFixture, TheDeviceDirectoryHoldsOneSocketPerEnabledInterfaceForTheUserAlone) {
  struct stat info {};
  ASSERT_EQ(stat(runtime_.c_str(), &info), 0);
  // Masking with 0777 drops the file type bits that st_mode also carries, leaving the permissions
  // to compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(controlPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The device is given the runtime directory alone and must find the socket by itself;
  // devicePath() then shows which one it chose.
  ControlDevice device(ControlVariant::ControlPanel, runtime_);
  ASSERT_TRUE(device.open());
  EXPECT_EQ(device.devicePath(), controlPath());
  EXPECT_EQ(device.friendlyName(), "norix R700");

  // A rate change replaces the audio filter: the old interface's socket goes, the new one comes.
  const std::string old48 = runtime_ + "/vdev1/2in 4out Audio Pro 48K";
  ASSERT_TRUE(fs::exists(old48));
  uint8_t request[kFormatRequestBytes] = {};
  uint8_t reply[kFormatRequestBytes] = {};
  // A set request carries the command at byte 0, the item at byte 4 and the new value at byte 8.
  storeI32(request, FORMAT_SET);
  storeI32(request + 4, ITEM_SAMPLE_RATE);
  storeI32(request + 8, 44100);
  ASSERT_EQ(device.sendFormatRequest(request, reply), 0);
  // Checked without waiting: the sockets must already have been exchanged when the reply to the
  // rate change arrives.
  EXPECT_FALSE(fs::exists(old48));
  EXPECT_TRUE(fs::exists(runtime_ + "/vdev1/2in 4out Audio Pro 44K"));
}

TEST_F(HostFixture, MalformedMessagesCloseOnlyTheirConnection) {
  using transport::RequestHeader;
  // Builds the header as the raw bytes of the struct, so a case can carry values the client end
  // would not produce. The request id is 1 throughout, as each message travels on its own
  // connection.
  auto header = [](uint32_t magic, uint32_t kind, uint32_t in, uint32_t out) {
    RequestHeader h{magic, kind, 1, IOCTL_FORMAT_CHANNEL, in, out};
    std::vector<uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  };
  // Appends zero bytes behind the header. The size is given apart from the header's lengths so
  // that the two can disagree.
  auto withBody = [](std::vector<uint8_t> bytes, size_t body) {
    bytes.resize(bytes.size() + body, 0);
    return bytes;
  };
  const uint32_t magic = transport::kRequestMagic;
  // A well-formed body is as long as the input and output lengths together: 128 + 128 = 256. The
  // case with 200 bytes is thus 56 short, and the one that declares 12 + 0 brings 52 too many. For
  // the wrapping case, 0xFFFFFFFF plus a single byte is already 0 in 32 bits, so a sum taken at
  // that width would look small.
  struct Case {
    std::vector<uint8_t> message;
    const char* why;
  } cases[] = {
      {{1, 2, 3}, "shorter than a header"},
      {withBody(header(0x12345678, transport::kDeviceControl, 128, 128), 256), "wrong magic"},
      {withBody(header(magic, transport::kDeviceControl, 128, 128), 200), "lengths say more than came"},
      {withBody(header(magic, transport::kDeviceControl, 12, 0), 64), "lengths say less than came"},
      {withBody(header(magic, transport::kDeviceControl, transport::kMaxBufferBytes + 1, 0), 128),
       "an input buffer beyond 1 MiB"},
      {withBody(header(magic, transport::kDeviceControl, 0, 0xFFFFFFFF), 128), "an output length that wraps"},
      {withBody(header(magic, 9, 128, 128), 256), "an unknown kind"},
      {withBody(header(magic, transport::kCancel, 4, 0), 4), "a cancel with a body"},
  };
  // One connection stays open through all the cases, so damage that builds up from one bad message
  // to the next would show on it too.
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int fd = rawConnect();
    // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would end the
    // whole test process.
    ASSERT_EQ(send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL), ssize_t(c.message.size()));
    uint8_t byte;
    // The read blocks until the server acts. A result of 0 is the end of the connection, while a
    // reply of any kind would give 1.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the server closed the connection without a reply";
    close(fd);
    EXPECT_EQ(readStatus(*bystander).words[StatusRecord::kVersionCode], kDriverVersionCode)
        << "the other connection is still served";
  }
}

TEST_F(HostFixture, AnOversizedMessageClosesOnlyItsConnection) {
  const int fd = rawConnect();
  // A real message past the limit needs a send buffer larger than the default.
  const int room = int(transport::kMaxRequestMessageBytes + 4096);
  // SO_SNDBUFFORCE may pass the system's limit but needs privilege. The plain option is capped at
  // that limit, so after the fallback the send below can still fail, and the test is then skipped.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::vector<uint8_t> message(transport::kMaxRequestMessageBytes + 1, 0);
  // The output length is one past its limit, just as the message is one byte past its own.
  transport::RequestHeader h{transport::kRequestMagic, transport::kDeviceControl, 1, IOCTL_FORMAT_CHANNEL,
                             transport::kMaxBufferBytes, transport::kMaxBufferBytes + 1};
  std::memcpy(message.data(), &h, sizeof h);
  if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) {
    close(fd);
    GTEST_SKIP() << "this system does not let a socket send a message of " << message.size() << " bytes";
  }
  uint8_t byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  close(fd);
  auto other = connect();
  ASSERT_TRUE(other);
  EXPECT_EQ(readStatus(*other).words[StatusRecord::kVersionCode], kDriverVersionCode);
}

// Two connections are needed: the observer reads the state after the client that owned the ASIO
// connection is gone.
TEST_F(HostFixture, AClientThatClosesWithAPendingWatchEndsTheAsioConnection) {
  auto observer = connect();
  auto client = connect();
  ASSERT_TRUE(observer && client);
  uint8_t reply[kAsioSmallRequestBytes] = {};
  ASSERT_EQ(asio(*client, ASIO_OPEN, 0, kAsioSmallRequestBytes, reply), STATUS_SUCCESS);
  // ASIO_OPEN hands out the token in the first four bytes of its reply; the later commands of this
  // connection carry it.
  const uint32_t token = loadU32(reply);
  ASSERT_EQ(asio(*client, ASIO_START, token, kAsioStatusRequestBytes), STATUS_SUCCESS);
  // The state word reads 0 with no connection, 1 once it is opened and 2 once it is started.
  ASSERT_EQ(readStatus(*observer).words[StatusRecord::kAsioState], 2u);

  uint8_t watchRequest[kAsioStatusRequestBytes] = {};
  uint8_t watchReply[kAsioStatusRequestBytes] = {};
  storeI32(watchRequest, ASIO_WATCH);
  storeU32(watchRequest + 4, token);
  // begin() returns as soon as the request is known to be pending, where call() would block here
  // until the watch ended.
  const auto watch = client->begin(IOCTL_ASIO_CHANNEL, watchRequest, sizeof watchRequest, watchReply, sizeof watchReply);
  ASSERT_TRUE(watch.delivered);
  ASSERT_EQ(watch.status, STATUS_PENDING);
  // The pending watch does not hold up the connection's later requests.
  EXPECT_EQ(asio(*client, ASIO_READ, token, kAsioDataRequestBytes), STATUS_SUCCESS);

  client.reset();
  // The watch is cancelled (open mark and token go, the started mark stays), then the closed
  // handle that opened the connection ends it as ASIO_CLOSE would: both marks clear.
  EXPECT_TRUE(eventually([&] { return readStatus(*observer).words[StatusRecord::kAsioState] == 0; }));
  // The old token is tried from a connection that is still alive, so the refusal concerns the
  // token and not the handle.
  EXPECT_EQ(asio(*observer, ASIO_READ, token, kAsioDataRequestBytes), STATUS_UNSUCCESSFUL) << "the token is gone";
  EXPECT_EQ(asio(*observer, ASIO_OPEN, 0, kAsioSmallRequestBytes), STATUS_SUCCESS) << "a new connection may open";
}

// A host that dies mid-stream (its socket closes with the process, without ASIO_CLOSE) leaves
// no connection behind; one that is alive but stops calling keeps its connection.
TEST_F(HostFixture, AHostWhoseHandleClosesMidStreamEndsItsConnectionAndAnotherOpensAtOnce) {
  auto observer = connect();
  auto host = connect();
  ASSERT_TRUE(observer && host);
  uint8_t reply[kAsioSmallRequestBytes] = {};
  ASSERT_EQ(asio(*host, ASIO_OPEN, 0, kAsioSmallRequestBytes, reply), STATUS_SUCCESS);
  const uint32_t token = loadU32(reply);
  ASSERT_EQ(asio(*host, ASIO_START, token, kAsioStatusRequestBytes), STATUS_SUCCESS);
  // Twenty reads put the close below in the middle of a running stream instead of right after its
  // start.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(asio(*host, ASIO_READ, token, kAsioDataRequestBytes), STATUS_SUCCESS);

  // Alive and silent: the connection stays, and no other host gets one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(readStatus(*observer).words[StatusRecord::kAsioState], 2u);
  // The driver grants one ASIO connection at a time, so a second open fails while the silent host
  // still holds the first.
  EXPECT_EQ(asio(*observer, ASIO_OPEN, 0, kAsioSmallRequestBytes), STATUS_UNSUCCESSFUL);

  host.reset();
  // Polled because the server learns of the closed socket on its own time; the reset does not wait
  // for it.
  EXPECT_TRUE(eventually([&] { return readStatus(*observer).words[StatusRecord::kAsioState] == 0; }));
  auto next = connect();
  ASSERT_TRUE(next);
  EXPECT_EQ(asio(*next, ASIO_OPEN, 0, kAsioSmallRequestBytes), STATUS_SUCCESS) << "the next host opens at once";
  // 1 and not 2: the next host has opened but not started, which also shows that no started mark
  // was left behind by the first.
  EXPECT_EQ(readStatus(*observer).words[StatusRecord::kAsioState], 1u);
  // The observer's handle closing is nothing to the new connection.
  observer.reset();
  auto late = connect();
  ASSERT_TRUE(late);
  // That nothing happens cannot be waited for, so the server gets 200 ms to handle the observer's
  // close before the state is read. `late` is needed because the observer can no longer ask.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readStatus(*late).words[StatusRecord::kAsioState], 1u);
}

TEST_F(HostFixture, AWatchCancelledByIdCompletesCancelledAndTheConnectionGoesOn) {
  auto client = connect();
  ASSERT_TRUE(client);
  uint8_t reply[kAsioSmallRequestBytes] = {};
  ASSERT_EQ(asio(*client, ASIO_OPEN, 0, kAsioSmallRequestBytes, reply), STATUS_SUCCESS);
  const uint32_t token = loadU32(reply);
  uint8_t request[kAsioStatusRequestBytes] = {};
  // The first byte is a marker. If completing the cancelled request copied fresh output over the
  // buffer, the check for 0xAB below would fail.
  uint8_t watchReply[kAsioStatusRequestBytes] = {0xAB};
  storeI32(request, ASIO_WATCH);
  storeU32(request + 4, token);
  const auto watch = client->begin(IOCTL_ASIO_CHANNEL, request, sizeof request, watchReply, sizeof watchReply);
  ASSERT_EQ(watch.status, STATUS_PENDING);
  // Read over the same connection while the watch is pending: opened, not started.
  EXPECT_EQ(readStatus(*client).words[StatusRecord::kAsioState], 1u);
  // cancel() sends the wish only; how the watch ended arrives as its own completion, which wait()
  // collects by the same id.
  ASSERT_TRUE(client->cancel(watch.requestId));
  const auto done = client->wait(watch.requestId, 10000);
  ASSERT_TRUE(done.delivered);
  EXPECT_EQ(done.status, STATUS_CANCELLED);
  EXPECT_EQ(done.information, 0u);
  EXPECT_EQ(watchReply[0], 0xAB) << "the output buffer comes back as the driver left it";
  // Cancelling the watch also ends the ASIO connection: the word falls from 1 to 0 although the
  // client sent no ASIO_CLOSE and its handle is still open.
  EXPECT_EQ(readStatus(*client).words[StatusRecord::kAsioState], 0u);
  // Cancelling again, or an id that was never used, does nothing to the connection.
  EXPECT_TRUE(client->cancel(watch.requestId));
  // True is returned for an id without a request as well, so the result does not say that
  // something was cancelled.
  EXPECT_TRUE(client->cancel(424242));
  EXPECT_EQ(readStatus(*client).words[StatusRecord::kVersionCode], kDriverVersionCode);
}

// Each client runs its own device handle in its own thread and counts results in atomics; the
// assertions wait until the threads are joined. The transfer count taken before and after shows
// that the load did not stop the stream.
TEST_F(HostFixture, SixteenClientsPollingEveryMillisecondWhileStreamingAllGetAnswers) {
  constexpr int kClients = 16;
  constexpr auto kRun = std::chrono::seconds(10);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> clients;
  auto probe = connect();
  ASSERT_TRUE(probe);
  const uint32_t transfersBefore = readStatus(*probe).words[StatusRecord::kInputTransfers];
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      ControlDevice device(ControlVariant::ServiceConsole, runtime_);
      // A client that cannot open counts as one failure, which is enough to fail the test, as the
      // count must end at 0.
      if (!device.open()) {
        ++failed;
        return;
      }
      // Read as little-endian 32-bit words, this is 4 followed by 4. Byte 32 of the reply, checked
      // below, is word 8 (32 / 4) and must hold the driver's version code.
      uint8_t request[kFormatRequestBytes] = {4, 0, 0, 0, 4, 0, 0, 0};
      uint8_t reply[kFormatRequestBytes];
      while (!stop) {
        // Cleared each round so that the version code of the previous answer cannot pass for a new
        // one.
        std::memset(reply, 0, sizeof reply);
        if (device.sendFormatRequest(request, reply) == 0 && loadU32(reply + 32) == kDriverVersionCode)
          ++answered;
        else
          ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0u);
  // The bound is on the sum: 16 * 1000 = 16000 answers, or 100 a second per client on average. The
  // 1 ms sleeps alone would allow up to 10000 per client in the ten seconds, so a slow machine has
  // ample room.
  EXPECT_GT(answered.load(), uint64_t(kClients) * 1000) << "each client was answered throughout";
  EXPECT_GT(readStatus(*probe).words[StatusRecord::kInputTransfers], transfersBefore) << "the device streamed";
}

// A target whose requests with control code 1 wait until the test lets them go; others
// complete at once.
class GateTarget final : public ControlTarget {
 public:
  // Blocks the thread that delivers the request, as a driver call that waits would. The lock is
  // released before complete(), so finishing a request does not hold up others that are arriving.
  NtStatus deviceControl(platform::IoRequest& request) override {
    if (request.controlCode == 1) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    request.complete(STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  std::string logName() const override { return "gate"; }
  // waiting_ counts arrivals and does not go down, so this asks whether n requests have come so
  // far. After ten seconds it gives up and returns false instead of hanging the test.
  bool waitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  // Opens for good: requests with code 1 that come later pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Both directions share this one condition, the test waiting for arrivals and the requests for
  // the opening, so notify_all is needed; notify_one could wake a waiter of the wrong kind.
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A client that sends and never reads its replies: the replies fill its socket, then
// its outbox, and it is closed, while every other connection is served all along.
TEST_F(HostFixture, AClientThatNeverReadsIsClosedAndHoldsUpNobody) {
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  const int flooder = rawConnect();
  // Header, input buffer and output buffer in one message. After the thread starts, only the
  // thread touches it, and each round rewrites just the header with a new id.
  std::vector<uint8_t> message(sizeof(transport::RequestHeader) + 2 * kWireRequestBytes, 0);
  storeI32(message.data() + sizeof(transport::RequestHeader), WIRE_GET_ROUTING);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // As fast as the server takes them, until it closes the connection (or the test ends).
    for (uint32_t id = 1; !stop; ++id) {
      transport::RequestHeader header{transport::kRequestMagic, transport::kDeviceControl, id, IOCTL_WIRE_CHANNEL,
                                      uint32_t(kWireRequestBytes), uint32_t(kWireRequestBytes)};
      std::memcpy(message.data(), &header, sizeof header);
      // The 100 ms limit lets the loop look at `stop` even when the socket stays full. A closed
      // connection also makes poll return 1, and the send after it then reports the error.
      pollfd p{flooder, POLLOUT, 0};
      if (poll(&p, 1, 100) != 1) continue;
      // EAGAIN means the socket filled up in the meantime, so the loop goes on with the next id;
      // any other error means the connection is gone.
      if (send(flooder, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
  });
  // Status requests of the other connection all the while: each is answered promptly.
  bool flooderClosed = false;
  // Up to 40 rounds with a 50 ms pause give about two seconds of side-by-side service, less if the
  // flooder is closed earlier.
  for (int i = 0; i < 40 && !flooderClosed; ++i) {
    // Run apart so that a status call that hangs can be noticed after ten seconds instead of
    // hanging the test with it.
    auto answered = std::async(std::launch::async, [&] { return readStatus(*bystander).words[StatusRecord::kVendorId]; });
    const bool ended = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
      // Held up by the flooder: its leaving lets the test end.
      stop = true;
      flood.join();
      close(flooder);
    }
    ASSERT_TRUE(ended) << "a client that does not read held up another connection";
    EXPECT_EQ(answered.get(), 0x0416u);
    // The bystander and the flooder make two connections, so a count of 1 means that just the
    // bystander is left.
    flooderClosed = server_->connectionCount() == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 1; })) << "the flooder's connection was closed";
  stop = true;
  flood.join();
  close(flooder);
  std::lock_guard lock(logMutex_);
  // Which limit is met first depends on timing, the unread replies or the number of requests in
  // flight, so either message is accepted.
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& line) {
    return line.find("does not read its replies") != std::string::npos ||
           line.find("too many requests at once") != std::string::npos;
  }));
}

// Requests that wait in the driver hold up only their own connections, however many
// connections wait at once.
TEST(ControlServerWorkers, WaitingRequestsHoldUpOnlyTheirOwnConnections) {
  char pattern[] = "/tmp/nsw-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // No driver or fixture here: the server gets a null log handler and a single listener whose
  // target is the gate.
  ControlServer server(nullptr);
  auto gate = std::make_shared<GateTarget>();
  std::string error;
  ASSERT_NE(server.addListener(dir + "/gate", gate, error), 0u) << error;
  constexpr int kWaiting = 6;
  std::vector<std::unique_ptr<ControlConnection>> waiting;
  std::vector<std::thread> callers;
  for (int i = 0; i < kWaiting; ++i) {
    int connectError = 0;
    // All connections are made before the first thread starts, so the vector does not grow while
    // the callers index it.
    waiting.push_back(ControlConnection::connect(dir + "/gate", connectError));
    ASSERT_TRUE(waiting.back());
  }
  for (int i = 0; i < kWaiting; ++i)
    callers.emplace_back([&, i] {
      uint8_t out[4];
      EXPECT_TRUE(waiting[size_t(i)]->call(1, nullptr, 0, out, sizeof out).delivered);
    });
  // EXPECT and not ASSERT: the test must go on to open the gate and join the callers even when too
  // few arrived.
  EXPECT_TRUE(gate->waitForWaiters(kWaiting)) << "every waiting connection reached the driver";
  int connectError = 0;
  auto other = ControlConnection::connect(dir + "/gate", connectError);
  ASSERT_TRUE(other);
  uint8_t out[4];
  // Control code 2 passes the gate, so this call returns only if the server can still serve a
  // seventh connection while six requests are blocked.
  EXPECT_TRUE(other->call(2, nullptr, 0, out, sizeof out).delivered) << "answered while the others wait";
  // The gate opens before the join, since the callers return only once their requests complete,
  // and the server shuts down after that with nothing left waiting in the target.
  gate->open();
  for (std::thread& t : callers) t.join();
  server.shutdown();
  fs::remove_all(dir);
}

// Threads of this process, from /proc.
size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

// A child process that opens `count` idle connections to `path` and holds them until
// the write end of the `release` pipe is closed; it reports how many the server kept
// open on the `report` pipe.
pid_t holdConnections(const std::string& path, size_t count, const int (&report)[2], const int (&release)[2]) {
  // Everything the child needs is made before the fork: it allocates nothing.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // On the stack, and count is cut to its size, so the child can keep its descriptors without
  // allocating. That matters after forking a process with several threads, where another thread
  // may have held the allocator's lock.
  int fds[ControlServer::kMaxConnectionsPerProcess];
  count = std::min(count, std::size(fds));
  const pid_t child = fork();
  // The parent returns at once with the child's pid; all below runs in the child.
  if (child != 0) return child;
  // A pipe reads as ended only when every write end is closed. If the child kept its own copy, the
  // read at the end would wait for itself forever.
  close(release[1]);
  close(report[0]);
  size_t made = 0;
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) fds[made++] = fd;
  }
  // A refused connection is closed by the server at once: it reads as ended. A lone
  // connection waits for that as long as a loaded machine may need.
  usleep(300000);
  uint32_t open = 0;
  for (size_t i = 0; i < made; ++i) {
    pollfd p{fds[i], POLLIN, 0};
    // poll returning 0 means there was nothing to read, so the connection is still open; one the
    // server closed reports at once and adds nothing. A single connection may take up to five
    // seconds to show its refusal.
    open += poll(&p, 1, made == 1 ? 5000 : 0) == 0;
  }
  // Writes this small are atomic on a pipe, so reports of several children sharing it do not mix.
  if (write(report[1], &open, sizeof open) != sizeof open) _exit(1);
  char byte;
  // No byte is ever sent: the read blocks until the parent closes the last write end and then
  // returns 0.
  while (read(release[0], &byte, 1) > 0) {
  }
  // _exit skips the exit handlers and stream flushing of the state copied from the parent; the
  // kernel closes the connections.
  _exit(0);
}

// Idle connections cost no thread; one process gets at most its share of them, so
// other processes are still served; beyond the total bound a newcomer is closed at
// once, and once connections go, new ones are served again.
TEST_F(HostFixture, IdleConnectionsCostNoThreadAndBeyondTheBoundsAreClosed) {
  const size_t threadsBefore = threadCount();
  std::vector<int> idle;
  for (size_t i = 0; i < ControlServer::kMaxConnectionsPerProcess; ++i) idle.push_back(rawConnect());
  ASSERT_TRUE(eventually([&] { return server_->connectionCount() == ControlServer::kMaxConnectionsPerProcess; }))
      << server_->connectionCount();
  // A margin of two leaves room for threads the server may start for other reasons, while a thread
  // per connection would go far past it.
  EXPECT_LE(threadCount(), threadsBefore + 2) << "no thread per connection";

  // Waits up to five seconds for the end of the stream, because the connect itself succeeded; a
  // read of 0 tells the close from a message.
  auto refused = [&](int fd) {
    char byte = 0;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && recv(fd, &byte, 1, 0) == 0;
  };
  const int beyondShare = rawConnect();
  EXPECT_TRUE(refused(beyondShare)) << "a connection beyond this process's share is closed";
  close(beyondShare);

  // Other processes fill the rest of the total, each with its share.
  int report[2], release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  // One share less because this process already holds its own: if the total were four shares,
  // three children would fill the rest.
  const size_t others = ControlServer::kMaxConnections / ControlServer::kMaxConnectionsPerProcess - 1;
  for (size_t i = 0; i < others; ++i)
    children.push_back(
        holdConnections(controlPath(), ControlServer::kMaxConnectionsPerProcess, report, release));
  // The reports come in no fixed order and do not say whose they are, which is enough since each
  // must show the same number.
  for (size_t i = 0; i < others; ++i) {
    uint32_t open = 0;
    ASSERT_EQ(read(report[0], &open, sizeof open), ssize_t(sizeof open));
    EXPECT_EQ(open, ControlServer::kMaxConnectionsPerProcess) << "each other process is served its share";
  }
  EXPECT_TRUE(eventually([&] { return server_->connectionCount() == ControlServer::kMaxConnections; }))
      << server_->connectionCount();
  // Forked only after the total is reached. Coming from a new process, it is within its own share,
  // so its refusal can come from the total bound alone.
  const pid_t late = holdConnections(controlPath(), 1, report, release);
  // Starts at a value that one connection cannot report, so a count that was not filled in would
  // not pass for 0.
  uint32_t lateOpen = 99;
  ASSERT_EQ(read(report[0], &lateOpen, sizeof lateOpen), ssize_t(sizeof lateOpen));
  EXPECT_EQ(lateOpen, 0u) << "beyond the total bound a newcomer is closed";
  // This closes the last write end, so all children, the late one included, leave their read and
  // exit.
  close(release[1]);
  // The children inherited copies of the idle descriptors at the fork, and a connection ends only
  // when its last copy is closed. They must be gone before the closes below can reach the server.
  for (pid_t child : children) waitpid(child, nullptr, 0);
  waitpid(late, nullptr, 0);
  close(release[0]);
  close(report[0]);
  close(report[1]);

  // Closing eight leaves the share minus eight, which makes room under both bounds for the new
  // client.
  for (size_t i = 0; i < 8; ++i) close(idle[i]);
  ASSERT_TRUE(eventually([&] { return server_->connectionCount() == ControlServer::kMaxConnectionsPerProcess - 8; }));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(readStatus(*client).words[StatusRecord::kVendorId], 0x0416u) << "served again";
  for (size_t i = 8; i < idle.size(); ++i) close(idle[i]);
  EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 1; }));
  EXPECT_LE(server_->workerCount(), ControlServer::kMaxWorkers);
}

TEST_F(HostFixture, AnUnpluggedDeviceAnswersItsOpenConnectionsUntilTheLastOneCloses) {
  // This handle is opened before the unplug and held across it; it is what keeps the old context
  // alive.
  ControlDevice open(ControlVariant::ServiceConsole, runtime_);
  ASSERT_TRUE(open.open());
  uint8_t request[kFormatRequestBytes] = {4, 0, 0, 0, 4, 0, 0, 0};
  uint8_t reply[kFormatRequestBytes] = {};
  ASSERT_EQ(open.sendFormatRequest(request, reply), 0);
  EXPECT_EQ(loadU32(reply + 4 * StatusRecord::kStreamsStopped), 0u);

  EXPECT_EQ(plug_->command("unplug"), "ok");
  // Checked without waiting: the directory must be clear when the command answers, although a
  // handle is still open.
  EXPECT_FALSE(fs::exists(runtime_ + "/vdev1")) << "the interfaces left the directory at once";
  ControlDevice late(ControlVariant::ServiceConsole, runtime_);
  EXPECT_FALSE(late.open());

  ASSERT_EQ(open.sendFormatRequest(request, reply), 0) << "the open handle is still answered";
  // The word goes from 0 to 1 with the unplug, so an open client can tell that its device has
  // stopped.
  EXPECT_EQ(loadU32(reply + 4 * StatusRecord::kStreamsStopped), 1u);
  EXPECT_EQ(loadU32(reply + 4 * StatusRecord::kVendorId), 0x0416u) << "by the same context";
  // The unplugged context still counts as live, held by the open connection.
  EXPECT_EQ(plug_->liveInstances(), 1u);

  open.close();
  EXPECT_TRUE(eventually([&] { return plug_->liveInstances() == 0; })) << "the last close lets the context go";

  EXPECT_EQ(plug_->command("plug"), "ok");
  // The same object that failed to open above is tried again, so a failed open must leave it
  // usable.
  EXPECT_TRUE(late.open()) << "the device came back as a new appearance";
  EXPECT_EQ(late.devicePath(), runtime_ + "/vdev1/xmosctl") << "of the same instance";
  // A separate buffer, so that the 0 expected below cannot be confused with the old context's last
  // answer.
  uint8_t fresh[kFormatRequestBytes] = {};
  ASSERT_EQ(late.sendFormatRequest(request, fresh), 0);
  EXPECT_EQ(loadU32(fresh + 4 * StatusRecord::kStreamsStopped), 0u) << "answered by the new context";
}

TEST_F(HostFixture, TheFirmwareStateIsANewInstanceWithOnlyTheControlDevice) {
  EXPECT_EQ(plug_->command("firmware"), "ok");
  // The entry keeps its number 1 and changes its instance from vdev1 to vdev2; the return to
  // normal brings vdev1 back.
  EXPECT_EQ(plug_->command("list"), "ok\n1 r700 vdev2 firmware");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(runtime_ + "/vdev2")) entries.push_back(entry.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"properties", "xmosctl"}));
  auto client = connect("vdev2");
  ASSERT_TRUE(client);
  EXPECT_EQ(asio(*client, ASIO_OPEN, 0, kAsioSmallRequestBytes), STATUS_UNSUCCESSFUL)
      << "no ASIO channel in the firmware state";
  EXPECT_EQ(plug_->command("normal"), "ok");
  EXPECT_EQ(plug_->command("list"), "ok\n1 r700 vdev1 normal") << "back to the normal instance";
}

// What one admin message hands the interpreter: the message without its trailing
// line breaks; a message over the bound is refused without it.
TEST(AdminMessages, LineBreaksGoAndLongMessagesAreRefusedUnread) {
  struct Case {
    const char* name;
    std::string message;
    const char* handed;  // nullptr: the handler is not called
    std::string reply;
  };
  // The bound is inclusive: this length is handed on, and one byte more is refused. The string
  // must outlive the table, since a case points into it.
  const std::string longest(kAdminCommandMaxBytes, 'x');
  const Case cases[] = {
      {"plain", "list", "list", "handled"},
      {"newline", "list\n", "list", "handled"},
      {"crlf_twice", "plug r7s\r\n\r\n", "plug r7s", "handled"},
      {"inner_break_stays", "list\nplug", "list\nplug", "handled"},
      {"empty", "", "", "handled"},
      {"at_the_bound", longest, longest.c_str(), "handled"},
      {"over_the_bound", longest + "\n", nullptr, "error command too long"},
  };
  for (const Case& c : cases) {
    // Keeps the calls in a list to tell an empty command, which gives one empty entry, from a
    // handler that was not called, which gives none.
    std::vector<std::string> handed;
    const AdminServer::Handler handler = [&](const std::string& command) {
      handed.push_back(command);
      return std::string("handled");
    };
    // The size is checked before line breaks are stripped: the longest command plus a newline is
    // refused although its text alone would fit.
    EXPECT_EQ(adminReply(handler, c.message.data(), c.message.size()), c.reply) << c.name;
    if (c.handed == nullptr) {
      EXPECT_TRUE(handed.empty()) << c.name;
    } else {
      EXPECT_EQ(handed, std::vector<std::string>{c.handed}) << c.name;
    }
  }
}

}  // namespace
}  // namespace norix::host
