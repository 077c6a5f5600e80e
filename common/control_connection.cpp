#include "common/control_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "common/control_transport.h"
#include "common/device_interfaces.h"

namespace norix::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` (0 when past), or -1 without a limit.
int msLeft(int timeoutMs, Clock::time_point deadline) {
  if (timeoutMs < 0) return -1;
  return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

}  // namespace

std::unique_ptr<ControlConnection> ControlConnection::connect(const std::string& path, int& error,
                                                              std::string* refusal, int timeoutMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = ENAMETOOLONG;
    return nullptr;
  }
  std::string why;
  const auto refuse = [&](int fd) -> std::unique_ptr<ControlConnection> {
    if (fd >= 0) ::close(fd);
    if (refusal != nullptr) *refusal = why;
    error = EACCES;
    return nullptr;
  };
  // A socket that exists must be this user's own; a missing one fails below as before.
  if (struct stat info {}; ::lstat(path.c_str(), &info) == 0 && !devices::isPrivateSocket(path, why))
    return refuse(-1);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking while connecting: a server whose backlog is full (or that stopped
  // taking connections) refuses at once, and is tried again until the limit.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int failed = errno;
    if (failed == EINTR) continue;
    if (failed == EAGAIN && msLeft(timeoutMs, deadline) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    error = failed == EAGAIN && timeoutMs >= 0 ? ETIMEDOUT : failed;
    ::close(fd);
    return nullptr;
  }
  if (!devices::peerIsOwnUser(fd, path, why)) return refuse(fd);
  // Blocking again: the reads and sends below bound their own waits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  error = 0;
  return std::unique_ptr<ControlConnection>(new ControlConnection(fd, timeoutMs));
}

ControlConnection::ControlConnection(int fd, int timeoutMs)
    : fd_(fd), timeoutMs_(timeoutMs), replyBuffer_(new uint8_t[kMaxReplyMessageBytes]) {}

ControlConnection::~ControlConnection() { ::close(fd_); }

uint32_t ControlConnection::send(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                                 uint32_t outputLength, std::unique_lock<std::mutex>& lock, bool& timedOut) {
  timedOut = false;
  if (broken_) return 0;
  uint32_t id = nextId_++;
  if (id == 0) id = nextId_++;
  RequestHeader header{kRequestMagic, kDeviceControl, id, controlCode, inputLength, outputLength};
  // Registered before sending: a reader may see the reply before this thread relocks.
  Waiter& waiter = waiters_[id];
  waiter.output = static_cast<uint8_t*>(output);
  waiter.outputLength = outputLength;
  iovec parts[3] = {{&header, sizeof header},
                    {const_cast<void*>(input), inputLength},
                    {output, outputLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 3;
  // Sent without the lock: a send that waits for room must not keep a reader
  // from taking the replies that make the room. One message is one packet, so
  // concurrent senders cannot interleave.
  lock.unlock();
  ssize_t sent;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_ < 0 ? 0 : timeoutMs_);
  for (;;) {
    sent = sendmsg(fd_, &message, MSG_NOSIGNAL | (timeoutMs_ < 0 ? 0 : MSG_DONTWAIT));
    if (sent >= 0 || errno == EINTR) {
      if (sent >= 0) break;
      continue;
    }
    if (errno != EAGAIN || timeoutMs_ < 0) break;
    // A server that takes nothing is waited for only until the limit.
    pollfd p{fd_, POLLOUT, 0};
    const int left = msLeft(timeoutMs_, deadline);
    if (left == 0 || poll(&p, 1, left) == 0) {
      timedOut = true;
      break;
    }
  }
  lock.lock();
  if (timedOut) {
    // Nothing went out (a message is sent whole or not at all): the connection is sound.
    waiters_.erase(id);
    return 0;
  }
  if (sent != ssize_t(sizeof header + inputLength + outputLength)) {
    waiters_.erase(id);
    broken_ = true;
    changed_.notify_all();
    return 0;
  }
  // From now on a reader may write the reply into the output buffer (see readOne).
  waiters_[id].sent = true;
  changed_.notify_all();
  return id;
}

bool ControlConnection::readOne(int timeoutMs, std::unique_lock<std::mutex>& lock, bool& timedOut) {
  timedOut = false;
  reading_ = true;
  lock.unlock();
  ssize_t bytes = -1;
  bool ready = true;
  if (timeoutMs >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    ready = n > 0;
  }
  if (ready) {
    do {
      bytes = recv(fd_, replyBuffer_.get(), kMaxReplyMessageBytes, MSG_TRUNC);
    } while (bytes < 0 && errno == EINTR);
  }
  lock.lock();
  // Still the reader until the reply is delivered: replyBuffer_ holds it.
  struct EndOfReading {
    ControlConnection& self;
    ~EndOfReading() {
      self.reading_ = false;
      self.changed_.notify_all();
    }
  } endOfReading{*this};
  if (!ready) {
    timedOut = true;
    return false;
  }
  ParsedReply reply;
  const size_t received = bytes > 0 ? std::min(size_t(bytes), kMaxReplyMessageBytes) : 0;
  if (bytes <= 0 || !parseReply(replyBuffer_.get(), size_t(bytes), received, reply)) {
    broken_ = true;
    return false;
  }
  auto it = waiters_.find(reply.header.requestId);
  // The server can answer before the sender's sendmsg has returned: the kernel had copied the
  // request, but the sender's thread still has the output buffer in its send. The reply waits
  // until the sender took the lock back, so that the buffer has one user at a time.
  while (it != waiters_.end() && !it->second.sent) {
    changed_.wait(lock);
    it = waiters_.find(reply.header.requestId);
  }
  if (it == waiters_.end()) return true;  // a reply nobody waits for any more
  Waiter& waiter = it->second;
  if (reply.header.kind == kPendingReply) {
    waiter.pendingSeen = true;
    return true;
  }
  if (waiter.abandoned) {
    waiters_.erase(it);
    return true;
  }
  if (reply.header.outputLength != waiter.outputLength) {
    broken_ = true;
    return false;
  }
  if (waiter.outputLength != 0) std::memcpy(waiter.output, reply.output, waiter.outputLength);
  waiter.status = reply.header.status;
  waiter.information = reply.header.information;
  waiter.done = true;
  return true;
}

template <typename Ready>
bool ControlConnection::waitUntil(uint32_t id, Ready ready, int timeoutMs, std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    auto it = waiters_.find(id);
    // Tested before broken_, so a reply that came in before the connection failed is still handed
    // out.
    if (it != waiters_.end() && ready(it->second)) return true;
    if (broken_ || it == waiters_.end()) return false;
    int remainingMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // With a limit of 0 this returns before any read, so only a reply already taken from the
      // socket counts.
      if (left.count() <= 0) return false;
      remainingMs = int(left.count());
    }
    if (!reading_) {
      bool timedOut = false;
      readOne(remainingMs, lock, timedOut);
      continue;
    }
    if (timeoutMs < 0)
      changed_.wait(lock);
    else
      changed_.wait_until(lock, deadline);
  }
}

void ControlConnection::giveUp(uint32_t id, std::unique_lock<std::mutex>& lock) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  it->second.abandoned = true;
  it->second.output = nullptr;
  if (broken_) return;
  RequestHeader header{kRequestMagic, kCancel, id, 0, 0, 0};
  lock.unlock();
  [[maybe_unused]] const ssize_t sent = ::send(fd_, &header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
  lock.lock();
}

ControlConnection::Result ControlConnection::call(uint32_t controlCode, const void* input, uint32_t inputLength,
                                                  void* output, uint32_t outputLength) {
  std::unique_lock lock(mutex_);
  Result result;
  const uint32_t id = send(controlCode, input, inputLength, output, outputLength, lock, result.timedOut);
  if (id == 0) return result;
  result.requestId = id;
  if (waitUntil(id, [](const Waiter& w) { return w.done; }, timeoutMs_, lock)) {
    const Waiter& waiter = waiters_[id];
    result.delivered = true;
    result.status = waiter.status;
    result.information = waiter.information;
  } else if (!broken_ && waiters_.count(id) != 0) {
    result.timedOut = true;
    giveUp(id, lock);
    return result;
  }
  waiters_.erase(id);
  return result;
}

ControlConnection::Result ControlConnection::begin(uint32_t controlCode, const void* input, uint32_t inputLength,
                                                   void* output, uint32_t outputLength) {
  std::unique_lock lock(mutex_);
  Result result;
  const uint32_t id = send(controlCode, input, inputLength, output, outputLength, lock, result.timedOut);
  if (id == 0) return result;
  result.requestId = id;
  if (!waitUntil(id, [](const Waiter& w) { return w.done || w.pendingSeen; }, timeoutMs_, lock)) {
    if (!broken_ && waiters_.count(id) != 0) {
      result.timedOut = true;
      giveUp(id, lock);
      return result;
    }
    waiters_.erase(id);
    return result;
  }
  const Waiter& waiter = waiters_[id];
  result.delivered = true;
  if (waiter.done) {
    result.status = waiter.status;
    result.information = waiter.information;
    waiters_.erase(id);
  } else {
    result.status = STATUS_PENDING;
  }
  return result;
}

// Only sends the cancel packet; the waiter is left alone, and the request still ends through its
// final reply, to be collected with wait.
bool ControlConnection::cancel(uint32_t requestId) {
  std::unique_lock lock(mutex_);
  if (broken_) return false;
  RequestHeader header{kRequestMagic, kCancel, requestId, 0, 0, 0};
  lock.unlock();
  ssize_t sent;
  do {
    sent = ::send(fd_, &header, sizeof header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  lock.lock();
  if (sent != ssize_t(sizeof header)) {
    broken_ = true;
    changed_.notify_all();
    return false;
  }
  return true;
}

// After a time-out the waiter stays, so wait can be called again for the same id; after a
// delivered result it is erased, and a further wait returns undelivered at once.
ControlConnection::Result ControlConnection::wait(uint32_t requestId, int timeoutMs) {
  std::unique_lock lock(mutex_);
  Result result;
  result.requestId = requestId;
  if (waitUntil(requestId, [](const Waiter& w) { return w.done; }, timeoutMs, lock)) {
    const Waiter& waiter = waiters_[requestId];
    result.delivered = true;
    result.status = waiter.status;
    result.information = waiter.information;
    waiters_.erase(requestId);
  }
  return result;
}

void ControlConnection::abandon(uint32_t requestId) {
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(requestId);
  if (it == waiters_.end()) return;
  // readOne erases the entry when the final reply arrives. It copies into output under the same
  // mutex, so no copy can start after this returns.
  it->second.abandoned = true;
  it->second.output = nullptr;
}

}  // namespace norix::transport
