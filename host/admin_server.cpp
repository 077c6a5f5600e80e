#include "host/admin_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

namespace norix::host {

// A client that sends nothing for this long loses its connection.
constexpr int kAdminIdleTimeoutMs = 10000;
// Admin connections served at once, and from one client process (by its pid): a
// connection beyond either is closed at once, and one process cannot hold them all.
constexpr size_t kAdminMaxClients = 64;
constexpr size_t kAdminMaxClientsPerProcess = 8;

std::string adminReply(const AdminServer::Handler& handler, const char* message, size_t bytes) {
  if (bytes > kAdminCommandMaxBytes) return "error command too long";
  std::string command(message, bytes);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  return handler(command);
}

bool AdminServer::start(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "admin socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) {
    error = std::string("admin socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());
  const mode_t old = umask(0177);
  const int bound = ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
    error = "cannot serve " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    error = std::string("no thread for the admin socket (") + e.what() + ")";
    stop();
    return false;
  }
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

namespace {

struct AdminClient {
  int fd = -1;
  std::chrono::steady_clock::time_point lastHeard;
  pid_t process = 0;
};

pid_t peerProcess(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

}  // namespace

// One thread polls the listening socket and every client, and runs each command as it
// arrives, one at a time: a client that sends nothing holds up nobody.
void AdminServer::loop() {
  using Clock = std::chrono::steady_clock;
  std::vector<AdminClient> clients;
  std::vector<pollfd> fds;
  std::vector<char> buffer(kAdminCommandMaxBytes + 1);
  auto drop = [&](size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + std::ptrdiff_t(i));
  };
  for (;;) {
    fds.assign({{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    for (const AdminClient& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // Wake in time for the first client that goes idle.
    int timeoutMs = -1;
    const Clock::time_point now = Clock::now();
    for (const AdminClient& c : clients) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            c.lastHeard + std::chrono::milliseconds(kAdminIdleTimeoutMs) - now)
                            .count();
      const int ms = int(std::max<int64_t>(0, left));
      timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    }
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    // Clients first (their indexes follow the two sockets), from the last so erasing keeps them.
    for (size_t i = clients.size(); i-- > 0;) {
      const short events = fds[i + 2].revents;
      if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) {
        if (Clock::now() - clients[i].lastHeard >= std::chrono::milliseconds(kAdminIdleTimeoutMs)) drop(i);
        continue;
      }
      const ssize_t bytes = recv(clients[i].fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (bytes < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (bytes <= 0) {
        drop(i);
        continue;
      }
      clients[i].lastHeard = Clock::now();
      const std::string reply = adminReply(handler_, buffer.data(), size_t(bytes));
      if (::send(clients[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) drop(i);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        // Beyond a bound the newcomer is refused: its connection is closed at once.
        const pid_t process = peerProcess(client);
        const size_t ofProcess = size_t(std::count_if(clients.begin(), clients.end(),
                                                      [&](const AdminClient& c) { return c.process == process; }));
        if (clients.size() >= kAdminMaxClients || ofProcess >= kAdminMaxClientsPerProcess) {
          ::close(client);
          continue;
        }
        clients.push_back({client, Clock::now(), process});
      }
    }
  }
  for (const AdminClient& c : clients) ::close(c.fd);
}

}  // namespace norix::host
