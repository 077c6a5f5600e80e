/*
 * Lets one process per key hold a local socket, and lets later starts ask it to show itself. claim
 * first tries to reach a holder; if none answers it binds the address and returns an object whose
 * thread listens for requests. That thread runs the callback for each valid request until the
 * destructor wakes it through a pipe.
 */
#include "control_panel/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace norix::panel {

namespace {

constexpr char kShowRequest[] = "show";

// An abstract-namespace address: no file to clean up, gone with the process.
socklen_t addressOf(const std::string& key, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Two bytes of sun_path are held back, one for the leading zero that marks an abstract name. A
  // longer key is cut, so keys that differ only past the cut share an address.
  const size_t n = std::min(key.size(), sizeof address.sun_path - 2);
  std::memcpy(address.sun_path + 1, key.data(), n);
  // The length is part of an abstract name, so it must be exact: a 30-byte key gives the path
  // offset + 31.
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool tellFirstInstance(const std::string& key) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = addressOf(key, address);
  bool told = false;
  // True means the request was sent, not that it was handled. MSG_NOSIGNAL turns a vanished peer
  // into an error instead of SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0)
    told = send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) > 0;
  close(fd);
  return told;
}

}  // namespace

std::string SingleInstance::keyFor(const std::string& programFolder) {
  // The user id and folder keep different users, and copies in different folders, from claiming
  // the same key.
  return "norix-control-panel-" + std::to_string(getuid()) + "-" + std::to_string(std::hash<std::string>{}(programFolder));
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& key, std::function<void()> onAnotherStart,
                                                      bool& otherRunning) {
  // A null result has two meanings: with otherRunning true another instance was told, with false
  // the claim failed.
  otherRunning = false;
  // Two attempts: a first instance may be starting at this very moment.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (tellFirstInstance(key)) {
      otherRunning = true;
      return nullptr;
    }
    // Non-blocking, so accept4 cannot hang if a client leaves between poll and accept.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    sockaddr_un address;
    const socklen_t length = addressOf(key, address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 4) == 0) {
      int wake[2];
      if (pipe2(wake, O_CLOEXEC) != 0) {
        close(fd);
        return nullptr;
      }
      return std::unique_ptr<SingleInstance>(new SingleInstance(fd, wake, std::move(onAnotherStart)));
    }
    // Saved before close, which may change errno.
    const bool taken = errno == EADDRINUSE;
    close(fd);
    if (!taken) return nullptr;
    // If the holder has bound but is not yet listening, attempt 0 cannot connect and finds the
    // address in use; after 100 ms attempt 1 can reach it.
    usleep(100 * 1000);
  }
  return nullptr;
}

SingleInstance::SingleInstance(int listenFd, int wakeFd[2], std::function<void()> onAnotherStart)
    : listenFd_(listenFd), wakeRead_(wakeFd[0]), wakeWrite_(wakeFd[1]), onAnotherStart_(std::move(onAnotherStart)) {
  // Started in the body, once the descriptors and callback that loop() uses are set.
  thread_ = std::thread([this] { loop(); });
}

SingleInstance::~SingleInstance() {
  const char byte = 0;
  (void)!write(wakeWrite_, &byte, 1);
  // Join before closing, or the loop could poll closed or reused descriptors. This may wait about
  // a second for a silent client, and for a callback in progress.
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  close(wakeRead_);
  close(wakeWrite_);
}

void SingleInstance::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so waiting connections do not delay shutdown.
    if (fds[1].revents != 0) return;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A short wait for the request: a peer that sends nothing does not hold the thread.
    pollfd in{client, POLLIN, 0};
    // Zero-filled and read one byte short, so the text is always terminated. The callback below
    // runs on this thread, not on the message thread.
    char buffer[16] = {};
    if (poll(&in, 1, 1000) > 0 && recv(client, buffer, sizeof buffer - 1, 0) > 0 &&
        std::strncmp(buffer, kShowRequest, sizeof kShowRequest - 1) == 0)
      onAnotherStart_();
    close(client);
  }
}

}  // namespace norix::panel
