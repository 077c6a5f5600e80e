// The client end of the control transport with several threads on one connection: a reply
// written by the thread that reads for everyone reaches the output buffer only once the buffer's
// own thread is done sending it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/control_connection.h"
#include "common/control_transport.h"

namespace {

// Set on the thread whose sendmsg is watched: called after the system's sendmsg returned and
// before the caller sees it, which is where a sender may be held up by the scheduler.
thread_local void (*afterSend)(const msghdr*) = nullptr;

}  // namespace

// Stands in front of the C library's sendmsg for the whole test program.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using Real = ssize_t (*)(int, const msghdr*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t sent = real(fd, message, flags);
  if (afterSend != nullptr) afterSend(message);
  return sent;
}

namespace norix::transport {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLeftPending = 1;  // the server answers "pending" and never completes it
constexpr uint32_t kAnswered = 2;     // the server completes it at once with kReplyByte
constexpr uint8_t kReplyByte = 0xAB;

// A server of one connection that answers requests by their control code.
class OneClientServer {
 public:
  OneClientServer() {
    // In a folder of this user's alone, as the device directory is: clients refuse a socket
    // in a folder that others may write.
    char folder[] = "/tmp/norix-connection-XXXXXX";
    folder_ = mkdtemp(folder) != nullptr ? folder : "/tmp";
    path_ = folder_ + "/xmosctl";
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneClientServer() {
    shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    if (client_ >= 0) close(client_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  // Ends the connection from the server's side: the client's waits end.
  void hangUp() { shutdown(client_, SHUT_RDWR); }
  std::atomic<bool> answered{false};

 private:
  void serve() {
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    std::vector<uint8_t> message(kMaxRequestMessageBytes);
    for (;;) {
      const ssize_t n = recv(client_, message.data(), message.size(), 0);
      if (n < ssize_t(sizeof(RequestHeader))) return;
      RequestHeader request;
      std::memcpy(&request, message.data(), sizeof request);
      std::vector<uint8_t> reply(sizeof(ReplyHeader));
      ReplyHeader header{kReplyMagic, kFinalReply, request.requestId, STATUS_SUCCESS, request.outputLength, 0};
      if (request.controlCode == kLeftPending) {
        header.kind = kPendingReply;
        header.status = STATUS_PENDING;
        header.information = 0;
      } else {
        header.outputLength = request.outputLength;
        reply.resize(sizeof header + request.outputLength, kReplyByte);
      }
      std::memcpy(reply.data(), &header, sizeof header);
      send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (request.controlCode == kAnswered) answered.store(true);
    }
  }
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  // Written by the serving thread, read by the test's thread, which knows of the connection
  // only through the socket: atomic, so the order is one the race detector sees.
  std::atomic<int> client_{-1};
  std::thread thread_;
};

// The system call the thread `tid` of this process is in (-1: running or unknown).
long syscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::atomic<pid_t> readerTid{0};
std::vector<uint8_t>* watchedOutput = nullptr;
OneClientServer* watchedServer = nullptr;
std::atomic<bool> writtenDuringSend{false};
std::atomic<bool> readerHeldBack{false};

// Another thread reads the connection for everyone while this one's request is answered: until
// this thread's sendmsg has returned, its output buffer must keep what it sent.
TEST(ControlConnectionTest, AReplyReadByAnotherThreadWaitsUntilItsSenderHasReturnedFromTheSend) {
  writtenDuringSend = false;
  readerHeldBack = false;
  OneClientServer server;
  int error = 0;
  auto connection = ControlConnection::connect(server.path(), error);
  ASSERT_NE(connection, nullptr) << std::strerror(error);

  // The reader: a request left pending, then a wait on it, which reads the socket.
  std::atomic<bool> pendingBegun{false};
  std::thread reader([&] {
    readerTid = pid_t(syscall(SYS_gettid));
    std::vector<uint8_t> out(4);
    const auto begun = connection->begin(kLeftPending, nullptr, 0, out.data(), uint32_t(out.size()));
    pendingBegun = begun.delivered && begun.status == STATUS_PENDING;
    connection->wait(begun.requestId, 10000);
  });
  ASSERT_TRUE(waitUntil([&] { return pendingBegun.load(); }, 10s));
  // The reader sits in its poll for replies.
  ASSERT_TRUE(waitUntil(
      [&] {
        const long call = syscallOf(readerTid);
        return call == SYS_poll || call == SYS_ppoll;
      },
      10s));

  std::vector<uint8_t> output(16, 0x11);
  watchedOutput = &output;
  watchedServer = &server;
  afterSend = [](const msghdr*) {
    // Held up after the send, as by the scheduler: the server answers and the reader takes the
    // reply. Either the reply lands in the buffer now (the fault), or the reader waits for this
    // thread (in a futex) and the buffer stays as sent.
    waitUntil([] { return watchedServer->answered.load(); }, 10s);
    waitUntil(
        [] {
          if ((*watchedOutput)[0] == kReplyByte) return writtenDuringSend = true;
          return readerHeldBack = syscallOf(readerTid) == SYS_futex;
        },
        10s);
  };
  const auto result = connection->call(kAnswered, nullptr, 0, output.data(), uint32_t(output.size()));
  afterSend = nullptr;
  EXPECT_FALSE(writtenDuringSend.load()) << "the reply was written into the buffer while its sender was still sending it";
  EXPECT_TRUE(readerHeldBack.load());
  ASSERT_TRUE(result.delivered);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(output, std::vector<uint8_t>(16, kReplyByte)) << "the reply arrives once the send has returned";

  server.hangUp();
  reader.join();
}

}  // namespace
}  // namespace norix::transport
