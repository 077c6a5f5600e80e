#include "host/control_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "common/control_transport.h"
#include "host/io_request.h"

namespace norix::host {

using namespace norix::transport;

// Connections waiting to be accepted per listening socket.
constexpr int kListenBacklog = 64;

namespace {
// The epoll tag of a listener and of a connection.
constexpr uint64_t kListenerTag = 1ull << 62;
constexpr uint64_t kConnectionTag = 1ull << 63;
}  // namespace

// One client connection, the messages it sent that wait to be handled, and the
// requests it left pending.
class ControlServer::Connection {
 public:
  Connection(ControlServer& server, uint64_t id, int fd, pid_t process, std::shared_ptr<ControlTarget> target)
      : server_(server), id_(id), fd_(fd), process_(process), target_(std::move(target)) {}

  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  uint64_t id() const { return id_; }
  pid_t process() const { return process_; }
  std::string logName() const { return target_ ? target_->logName() : std::string("connection"); }

  // Worker: handles one received message; false when it was malformed.
  bool handleMessage(std::vector<uint8_t>& message, size_t sentBytes);
  // Worker, once the connection ends: cancels what is pending and lets the target go.
  void end();
  // Any thread: the client sees the end, and the event thread the hang-up.
  void abort() { ::shutdown(fd_, SHUT_RDWR); }
  // Event thread, when the socket has room again: sends what waits in the outbox.
  void flush();
  // Requests the driver keeps pending for this connection.
  size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  // Guarded by the server's mutex.
  struct Message {
    std::vector<uint8_t> bytes;
    size_t sentBytes;  // what the client sent, beyond the buffer when it was too long
  };
  std::deque<Message> inbox;
  bool scheduled = false;  // in the ready list or with a worker
  bool closing = false;    // ends once its inbox is handled (or at once when malformed)
  size_t counted = 0;      // its requests counted in the server's total

 private:
  // A request and the message buffer its input and output live in.
  struct Request {
    Request(uint32_t requestId, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
            uint32_t outLength)
        : id(requestId), io(code, in, inLength, out, outLength) {}
    uint32_t id;
    HostIoRequest io;
    std::vector<uint8_t> buffer;  // set once the request is left pending
    bool returned = false;        // deviceControl has returned
    bool finalSent = false;
  };

  bool handle(const ParsedRequest& message, std::vector<uint8_t>& buffer);
  // With mutex_ held: sends one reply without waiting. A reply the socket has no room
  // for waits in the outbox (sent by the event thread as the client reads); a client
  // that lets the outbox fill is closed.
  void sendReply(const ReplyHeader& header, const uint8_t* body, size_t bodyBytes);
  // With mutex_ held: whether the event thread is told when the socket has room.
  void watchForRoom(bool watch);
  void sendPending(uint32_t id);
  // With mutex_ held.
  void sendFinal(Request& request);
  void reapFinished();
  void cancelAll();

  ControlServer& server_;
  const uint64_t id_;
  int fd_;
  const pid_t process_;  // the client's, when the connection was made
  std::shared_ptr<ControlTarget> target_;

  std::mutex mutex_;  // guards pending_, finished_, the flags of each request, and sends
  std::map<uint32_t, std::unique_ptr<Request>> pending_;
  std::vector<uint32_t> finished_;
  std::deque<std::vector<uint8_t>> outbox_;  // replies the socket had no room for, in order
  size_t outboxBytes_ = 0;
  bool overflowed_ = false;  // closed for not reading; nothing more is sent
};

void ControlServer::Connection::watchForRoom(bool watch) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (watch ? EPOLLOUT : 0u);
  event.data.u64 = kConnectionTag | id_;
  // Fails harmlessly for a connection the event thread no longer watches (it is ending).
  epoll_ctl(server_.epollFd_, EPOLL_CTL_MOD, fd_, &event);
}

void ControlServer::Connection::sendReply(const ReplyHeader& header, const uint8_t* body, size_t bodyBytes) {
  if (overflowed_) return;
  if (outbox_.empty()) {
    iovec parts[2] = {{const_cast<ReplyHeader*>(&header), sizeof header}, {const_cast<uint8_t*>(body), bodyBytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = bodyBytes != 0 ? 2 : 1;
    ssize_t sent;
    do {
      sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A client that went away gets nothing; its connection ends at the next read.
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
  const size_t bytes = sizeof header + bodyBytes;
  if (outboxBytes_ + bytes > kMaxQueuedReplyBytes) {
    overflowed_ = true;
    outbox_.clear();
    outboxBytes_ = 0;
    if (server_.log_) server_.log_("norixd: " + logName() + ": the client does not read its replies, connection closed");
    abort();
    return;
  }
  std::vector<uint8_t> reply(bytes);
  std::memcpy(reply.data(), &header, sizeof header);
  if (bodyBytes != 0) std::memcpy(reply.data() + sizeof header, body, bodyBytes);
  outboxBytes_ += bytes;
  outbox_.push_back(std::move(reply));
  if (outbox_.size() == 1) watchForRoom(true);
}

void ControlServer::Connection::flush() {
  std::lock_guard lock(mutex_);
  while (!outbox_.empty()) {
    const std::vector<uint8_t>& reply = outbox_.front();
    ssize_t sent;
    do {
      sent = ::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // told again when there is room
    outboxBytes_ -= reply.size();
    outbox_.pop_front();
  }
  watchForRoom(false);
}

void ControlServer::Connection::sendFinal(Request& request) {
  request.finalSent = true;
  ReplyHeader header{kReplyMagic, kFinalReply, request.id, request.io.status(), request.io.information(),
                     request.io.outputLength};
  sendReply(header, request.io.output, request.io.outputLength);
}

void ControlServer::Connection::sendPending(uint32_t id) {
  // With mutex_ held (see handle).
  ReplyHeader header{kReplyMagic, kPendingReply, id, STATUS_PENDING, 0, 0};
  sendReply(header, nullptr, 0);
}

void ControlServer::Connection::reapFinished() {
  std::lock_guard lock(mutex_);
  for (uint32_t id : finished_) pending_.erase(id);
  finished_.clear();
}

bool ControlServer::Connection::handle(const ParsedRequest& message, std::vector<uint8_t>& buffer) {
  const RequestHeader& h = message.header;
  if (h.kind == kCancel) {
    HostIoRequest* io = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(h.requestId);
      // Cancelling a request that already ended (or never was) does nothing.
      if (it != pending_.end() && !it->second->finalSent) io = &it->second->io;
    }
    // Only this thread erases pending requests, so `io` stays valid meanwhile.
    if (io != nullptr) io->cancel();
    reapFinished();
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    // An id still pending names one request only.
    if (pending_.count(h.requestId) != 0) return false;
  }
  auto request = std::make_unique<Request>(h.requestId, h.controlCode, message.input, h.inputLength,
                                           message.output, h.outputLength);
  Request* raw = request.get();
  request->io.handle = id_;
  request->io.onComplete = [this, raw](HostIoRequest&) {
    std::lock_guard lock(mutex_);
    // Before deviceControl returned, the connection's thread sends the reply itself.
    if (!raw->returned || raw->finalSent) return;
    sendFinal(*raw);
    finished_.push_back(raw->id);
  };
  const NtStatus status = target_->deviceControl(request->io);
  std::unique_lock lock(mutex_);
  raw->returned = true;
  if (status != STATUS_PENDING) {
    // Completed on this thread before deviceControl returned.
    sendFinal(*raw);
    return true;
  }
  // The driver keeps the request: the message's buffer (which its input and output point
  // into) moves with it.
  request->buffer = std::move(buffer);
  const bool completedAlready = request->io.completed();
  pending_.emplace(raw->id, std::move(request));
  if (completedAlready) {
    // Completed by another thread before deviceControl returned; the record is
    // reaped later, after that thread has left its completion.
    sendFinal(*raw);
    finished_.push_back(raw->id);
    return true;
  }
  // Under the lock, so that the interim reply always goes before the final one.
  sendPending(h.requestId);
  return true;
}

void ControlServer::Connection::cancelAll() {
  std::vector<HostIoRequest*> requests;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, request] : pending_)
      if (!request->finalSent) requests.push_back(&request->io);
  }
  for (HostIoRequest* io : requests) io->cancel();
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A request the driver did not give back on cancellation is still its own:
    // its record (and buffers) must outlive the connection.
    if (!it->second->io.completed()) {
      (void)it->second.release();
      server_.log_("norixd: a request the driver kept after cancellation was left with it");
    }
    it = pending_.erase(it);
  }
  finished_.clear();
}

bool ControlServer::Connection::handleMessage(std::vector<uint8_t>& message, size_t sentBytes) {
  ParsedRequest parsed;
  const bool ok = parseRequest(message.data(), sentBytes, message.size(), parsed) && handle(parsed, message);
  if (!ok && server_.log_)
    server_.log_("norixd: " + logName() + ": malformed control message (" + std::to_string(sentBytes) +
                 " bytes), connection closed");
  reapFinished();
  return ok;
}

void ControlServer::Connection::end() {
  cancelAll();
  if (target_) target_->handleClosed(id_);
  ::shutdown(fd_, SHUT_RDWR);
  // Dropping the target may end a removed device whose last connection this was.
  target_.reset();
}

// --- server -----------------------------------------------------------------------

ControlServer::ControlServer(std::function<void(const std::string&)> log) : log_(std::move(log)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // 0: the wake descriptor; listeners and connections have tagged ids
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
  events_ = std::thread([this] { eventLoop(); });
}

ControlServer::~ControlServer() {
  shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
  if (spareFd_ >= 0) ::close(spareFd_);
}

namespace {

// A request runs on its caller's thread on the original platform, at the caller's priority: the
// ASIO client's buffer thread is time-critical, and its every exchange waits for this server.
// The server's threads therefore run real-time where the system allows it (below the pins'
// workers); where it refuses they run on at normal priority.
void raiseToRequestPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 2;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
}  // namespace

void ControlServer::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

ControlServer::ListenerId ControlServer::addListener(const std::string& path, std::shared_ptr<ControlTarget> target,
                                                     std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path too long for a Unix socket: " + path;
    return 0;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return 0;
  }
  ::unlink(path.c_str());
  // Created with no access for others at all, then set to exactly 0600.
  const mode_t old = umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0) {
    error = "cannot serve " + path + ": " + std::strerror(bound != 0 ? bindError : errno);
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) {
    ::close(fd);
    ::unlink(path.c_str());
    error = "server is ending";
    return 0;
  }
  const ListenerId id = nextListener_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerTag | id;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    error = "cannot serve " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
  }
  Listener& listener = listeners_[id];
  listener.fd = fd;
  listener.path = path;
  listener.target = std::move(target);
  return id;
}

void ControlServer::removeListener(ListenerId id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.retired) return;
  ::unlink(it->second.path.c_str());
  // The event thread closes the socket: it may be taking a connection from it right now.
  it->second.retired = true;
  it->second.target.reset();
  wake();
}

void ControlServer::requestsChanged(int64_t delta) { requestsInTotal_ = size_t(int64_t(requestsInTotal_) + delta); }

void ControlServer::dropInbox(Connection& connection) {
  // Only the queued messages: one a worker is handling now is counted off when it returns.
  connection.counted -= connection.inbox.size();
  requestsChanged(-int64_t(connection.inbox.size()));
  connection.inbox.clear();
}

void ControlServer::forget(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  auto count = perProcess_.find(it->second->process());
  if (count != perProcess_.end() && --count->second == 0) perProcess_.erase(count);
  connections_.erase(it);
}

void ControlServer::schedule(const std::shared_ptr<Connection>& connection) {
  if (connection->scheduled) return;
  connection->scheduled = true;
  ready_.push_back(connection);
  // Every connection waiting gets a worker of its own while the pool may grow: one that
  // waits for the device must not hold up the next.
  if (ready_.size() > idleWorkers_ && workers_.size() < kMaxWorkers && !workersStop_) {
    try {
      workers_.emplace_back([this] { workerLoop(); });
      ++idleWorkers_;  // counted idle until it takes work
    } catch (const std::system_error&) {
      // No thread to be had now: the workers there are take the connection in turn.
      if (workers_.empty()) {
        ready_.pop_back();
        connection->scheduled = false;
        connection->closing = true;
        connection->abort();
        if (log_) log_("norixd: no worker thread for a control connection, connection closed");
      }
    }
  }
  work_.notify_one();
}

void ControlServer::accept(ListenerId id, int listenFd) {
  for (;;) {
    const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if ((errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
        // Out of descriptors: the waiting connection would keep the listener ready and the
        // loop spinning. The spare descriptor makes room to take it and close it at once.
        ::close(spareFd_);
        const int refused = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (refused >= 0) continue;
      }
      return;
    }
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) peer.pid = 0;
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id);
    const auto ofProcess = perProcess_.find(peer.pid);
    const size_t processCount = ofProcess == perProcess_.end() ? 0 : ofProcess->second;
    if (stopping_ || it == listeners_.end() || it->second.retired || connections_.size() >= kMaxConnections ||
        processCount >= kMaxConnectionsPerProcess) {
      // Beyond a bound the newcomer is refused: its connection is closed at once.
      ::close(client);
      continue;
    }
    const uint64_t connectionId = nextConnection_++;
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(*this, connectionId, client, peer.pid, it->second.target);
    } catch (const std::bad_alloc&) {
      ::close(client);
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = kConnectionTag | connectionId;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, client, &event) != 0) continue;  // the connection closes as it goes
    connections_[connectionId] = std::move(connection);
    ++perProcess_[peer.pid];
  }
}

void ControlServer::readable(const std::shared_ptr<Connection>& connection) {
  // Event thread: one message at a time, its buffer sized by the message.
  for (;;) {
    ssize_t size;
    do {
      size = recv(connection->fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    std::vector<uint8_t> bytes;
    bool refused = false;
    if (size > 0) {
      try {
        bytes.resize(std::min(size_t(size), kMaxRequestMessageBytes));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    ssize_t got = 0;
    if (size > 0) {
      // Taken off the socket whole; a message longer than the buffer is cut, and malformed.
      do {
        got = recv(connection->fd(), refused ? nullptr : bytes.data(), refused ? 0 : bytes.size(),
                   MSG_TRUNC | MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
    }
    std::lock_guard lock(mutex_);
    if (size <= 0 || got <= 0 || refused) {
      // The client closed (or the socket failed, or no memory for its message): the
      // connection ends once what it sent before is handled.
      connection->closing = true;
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
      schedule(connection);
      return;
    }
    if (connection->counted + connection->pendingCount() >= kMaxRequestsPerConnection ||
        requestsInTotal_ >= kMaxRequestsInTotal) {
      if (log_)
        log_("norixd: " + connection->logName() + ": too many requests at once, connection closed");
      connection->closing = true;
      dropInbox(*connection);
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
      schedule(connection);
      return;
    }
    connection->inbox.push_back({std::move(bytes), size_t(got)});
    ++connection->counted;
    requestsChanged(1);
    schedule(connection);
  }
}

void ControlServer::eventLoop() {
  raiseToRequestPriority();
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it->second.retired) {
          epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          ::close(it->second.fd);
          it = listeners_.erase(it);
        } else {
          ++it;
        }
      }
    }
    const int n = epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
        continue;
      }
      if (tag & kListenerTag) {
        const ListenerId id = tag & ~kListenerTag;
        int fd = -1;
        {
          std::lock_guard lock(mutex_);
          auto it = listeners_.find(id);
          if (it != listeners_.end() && !it->second.retired) fd = it->second.fd;
        }
        if (fd >= 0) accept(id, fd);
        continue;
      }
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(tag & ~kConnectionTag);
        if (it == connections_.end() || it->second->closing) continue;
        connection = it->second;
      }
      if (events[i].events & EPOLLOUT) connection->flush();
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(connection);
    }
  }
}

void ControlServer::workerLoop() {
  raiseToRequestPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return workersStop_ || !ready_.empty(); });
    if (ready_.empty()) return;
    std::shared_ptr<Connection> connection = std::move(ready_.front());
    ready_.pop_front();
    --idleWorkers_;
    // This worker alone handles the connection until its inbox is empty: its requests stay in order.
    for (;;) {
      if (connection->inbox.empty()) {
        if (!connection->closing) {
          connection->scheduled = false;
          break;
        }
        lock.unlock();
        connection->end();
        lock.lock();
        forget(connection->id());
        idle_.notify_all();
        break;
      }
      Connection::Message message = std::move(connection->inbox.front());
      connection->inbox.pop_front();
      lock.unlock();
      const bool ok = connection->handleMessage(message.bytes, message.sentBytes);
      lock.lock();
      --connection->counted;
      requestsChanged(-1);
      if (!ok) {
        if (!connection->closing) epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
        connection->closing = true;
        dropInbox(*connection);
      }
    }
    connection.reset();
    ++idleWorkers_;
  }
}

void ControlServer::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !events_.joinable()) return;
    stopping_ = true;
    wake();
  }
  if (events_.joinable()) events_.join();
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mutex_);
    // Every connection ends: what it queued is dropped, what it left pending is cancelled.
    for (auto& [id, connection] : connections_) {
      connection->abort();
      dropInbox(*connection);
      connection->closing = true;
      schedule(connection);
    }
    idle_.wait(lock, [&] { return connections_.empty() || workers_.empty(); });
    // Without any worker (none could be made) the connections end here.
    std::vector<std::shared_ptr<Connection>> left;
    for (auto& [id, connection] : connections_) left.push_back(connection);
    connections_.clear();
    perProcess_.clear();
    lock.unlock();
    for (auto& connection : left) connection->end();
    lock.lock();
    workersStop_ = true;
    work_.notify_all();
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard lock(mutex_);
  ready_.clear();
  for (auto& [id, listener] : listeners_) {
    ::close(listener.fd);
    if (!listener.retired) ::unlink(listener.path.c_str());
  }
  listeners_.clear();
}

size_t ControlServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

size_t ControlServer::workerCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace norix::host
