#include "host/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/control_transport.h"
#include "host/io_request.h"

namespace norix::host {

using namespace norix::transport;

// Connections waiting to be accepted per listening socket.
constexpr int kListenBacklog = 64;

// One client connection and the requests it left pending.
class ControlServer::Connection {
 public:
  Connection(ControlServer& server, uint64_t id, int fd, std::shared_ptr<ControlTarget> target)
      : server_(server), id_(id), fd_(fd), target_(std::move(target)) {}

  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The connection's thread.
  void run();
  // Any thread: makes run() see the end of the stream.
  void abort() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // A request and the message buffer its input and output live in.
  struct Request {
    Request(uint32_t requestId, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
            uint32_t outLength)
        : id(requestId), io(code, in, inLength, out, outLength) {}
    uint32_t id;
    HostIoRequest io;
    std::unique_ptr<uint8_t[]> buffer;  // set once the request is left pending
    bool returned = false;              // deviceControl has returned
    bool finalSent = false;
  };

  bool handle(const ParsedRequest& message);
  void sendPending(uint32_t id);
  // With mutex_ held.
  void sendFinal(Request& request);
  void reapFinished();
  void cancelAll();

  ControlServer& server_;
  const uint64_t id_;
  int fd_;
  std::shared_ptr<ControlTarget> target_;

  std::unique_ptr<uint8_t[]> buffer_;
  std::mutex mutex_;  // guards pending_, finished_, the flags of each request, and sends
  std::map<uint32_t, std::unique_ptr<Request>> pending_;
  std::vector<uint32_t> finished_;
};

void ControlServer::Connection::sendFinal(Request& request) {
  request.finalSent = true;
  ReplyHeader header{kReplyMagic, kFinalReply, request.id, request.io.status(), request.io.information(),
                     request.io.outputLength};
  iovec parts[2] = {{&header, sizeof header}, {request.io.output, request.io.outputLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // A client that went away gets nothing; its connection ends at the next read.
  ssize_t sent;
  do {
    sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

void ControlServer::Connection::sendPending(uint32_t id) {
  ReplyHeader header{kReplyMagic, kPendingReply, id, STATUS_PENDING, 0, 0};
  ssize_t sent;
  do {
    sent = ::send(fd_, &header, sizeof header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

void ControlServer::Connection::reapFinished() {
  std::lock_guard lock(mutex_);
  for (uint32_t id : finished_) pending_.erase(id);
  finished_.clear();
}

bool ControlServer::Connection::handle(const ParsedRequest& message) {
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
  // The driver keeps the request: its buffers move with it, and the next message gets a new buffer.
  request->buffer = std::move(buffer_);
  buffer_.reset(new uint8_t[kMaxRequestMessageBytes]);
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

void ControlServer::Connection::run() {
  buffer_.reset(new uint8_t[kMaxRequestMessageBytes]);
  for (;;) {
    ssize_t bytes;
    do {
      bytes = recv(fd_, buffer_.get(), kMaxRequestMessageBytes, MSG_TRUNC);
    } while (bytes < 0 && errno == EINTR);
    if (bytes <= 0) break;  // the client closed, or the server is ending
    ParsedRequest message;
    const size_t received = std::min(size_t(bytes), kMaxRequestMessageBytes);
    if (!parseRequest(buffer_.get(), size_t(bytes), received, message) || !handle(message)) {
      if (server_.log_)
        server_.log_("norixd: " + target_->logName() + ": malformed control message (" + std::to_string(bytes) +
                     " bytes), connection closed");
      break;
    }
    reapFinished();
  }
  cancelAll();
  ::shutdown(fd_, SHUT_RDWR);
  // Dropping the target may end a removed device whose last connection this was.
  target_.reset();
  server_.connectionEnded(id_);
}

// --- server -----------------------------------------------------------------------

ControlServer::ControlServer(std::function<void(const std::string&)> log) : log_(std::move(log)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() {
  shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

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
  Listener& listener = listeners_[id];
  listener.fd = fd;
  listener.path = path;
  listener.target = std::move(target);
  wake();
  return id;
}

void ControlServer::removeListener(ListenerId id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.retired) return;
  ::unlink(it->second.path.c_str());
  // The acceptor closes the socket: it may be polling on it right now.
  it->second.retired = true;
  it->second.target.reset();
  wake();
}

void ControlServer::connectionEnded(uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  ended_.push_back(id);
  wake();
}

void ControlServer::joinEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (uint64_t id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }
  for (std::thread& t : done) t.join();
}

void ControlServer::acceptLoop() {
  std::vector<pollfd> fds;
  std::vector<ListenerId> ids;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it->second.retired) {
          ::close(it->second.fd);
          it = listeners_.erase(it);
        } else {
          ++it;
        }
      }
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      ids.assign(1, 0);
      for (const auto& [id, listener] : listeners_) {
        fds.push_back(pollfd{listener.fd, POLLIN, 0});
        ids.push_back(id);
      }
    }
    joinEnded();
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        const int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(ids[i]);
        if (stopping_ || it == listeners_.end() || it->second.retired) {
          ::close(client);
          continue;
        }
        const uint64_t id = nextConnection_++;
        auto connection = std::make_shared<Connection>(*this, id, client, it->second.target);
        connections_[id] = connection;
        threads_[id] = std::thread([connection] { connection->run(); });
      }
    }
  }
}

void ControlServer::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    for (auto& [id, connection] : connections_) connection->abort();
    wake();
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, t] : threads) t.join();
  std::lock_guard lock(mutex_);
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

}  // namespace norix::host
