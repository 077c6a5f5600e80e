#include "host/admin_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace norix::host {

// A client that sends nothing for this long loses its connection, so one idle
// client cannot hold the admin socket for everyone else.
constexpr int kAdminIdleTimeoutMs = 10000;

bool AdminServer::start(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "admin socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) {
    error = std::string("admin socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());
  const mode_t old = umask(0177);
  const int bound = ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 8) != 0) {
    error = "cannot serve " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void AdminServer::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void AdminServer::loop() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

void AdminServer::serve(int client) {
  std::vector<char> buffer(kAdminCommandMaxBytes + 1);
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = poll(fds, 2, kAdminIdleTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[0].revents & POLLIN)) return;
    const ssize_t bytes = recv(client, buffer.data(), buffer.size(), MSG_TRUNC);
    if (bytes <= 0) return;
    std::string reply;
    if (size_t(bytes) > kAdminCommandMaxBytes) {
      reply = "error command too long";
    } else {
      std::string command(buffer.data(), size_t(bytes));
      while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
      reply = handler_(command);
    }
    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace norix::host
