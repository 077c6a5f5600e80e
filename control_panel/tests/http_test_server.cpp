/*
 * Serves canned HTTP answers on the loopback interface and can misbehave on purpose, so that a
 * client's timeouts and error paths can be tested. One thread accepts clients and answers them one
 * after another, while the test sets answers and reads requests under the same mutex. Waits are
 * cut into short steps that watch stop_, which lets the destructor join the thread soon.
 */
#include "control_panel/tests/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace norix::panel::testing {

namespace {

void sendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a client that has gone away into an error return; without it SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Behaviour behaviour) : behaviour_(behaviour) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind above used port 0, so the kernel chose a free port, which is read back here.
  socklen_t length = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  if (behaviour_ == Behaviour::NeverAccept) {
    // A backlog of 0 queues one connection; those beyond it find their SYN dropped.
    ::listen(listener_, 0);
    // These connections take up the queue and stay open until the destructor, so a later client
    // cannot complete its connect.
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    ::usleep(200 * 1000);
    return;
  }
  ::listen(listener_, 16);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  // Joined before any descriptor is closed, because the thread still polls listener_ and may add
  // to silentClients_.
  if (thread_.joinable()) thread_.join();
  for (int fd : fillers_) ::close(fd);
  for (int fd : silentClients_) ::close(fd);
  ::close(listener_);
}

void LoopbackHttpServer::setAnswer(const std::string& path, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  answers_.push_back({path, bytes});
}

void LoopbackHttpServer::setFallback(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  fallback_ = bytes;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LoopbackHttpServer::plainAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The sizes should add up to the body's length. "hello" with {2, 3} gives "2", "he", "3", "llo"
// and the closing "0"; a size of 0 in the list would end the body early.
std::string LoopbackHttpServer::chunkedAnswer(const std::string& body, const std::vector<size_t>& chunkSizes) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  size_t at = 0;
  for (size_t size : chunkSizes) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line;
    out += body.substr(at, size);
    out += "\r\n";
    at += size;
  }
  return out + "0\r\n\r\n";
}

void LoopbackHttpServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (behaviour_ == Behaviour::CloseAtOnce) {
      ::close(client);
      continue;
    }
    answer(client);
  }
}

void LoopbackHttpServer::answer(int client) {
  std::string request;
  char buffer[4096];
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, size_t(n));
  }
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    reply = fallback_;
    // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the path is the two characters from 4,
    // "/a".
    const size_t space = request.find(' ');
    const size_t end = space == std::string::npos ? std::string::npos : request.find(' ', space + 1);
    const std::string path = end == std::string::npos ? "" : request.substr(space + 1, end - space - 1);
    // The loop runs to the end, so the latest answer set for a path wins.
    for (const auto& [p, bytes] : answers_)
      if (p == path) reply = bytes;
  }
  // The request is already recorded; the socket stays open so that the client waits instead of
  // seeing a close.
  if (behaviour_ == Behaviour::Silent) {
    silentClients_.push_back(client);
    return;
  }
  for (int waited = 0; waited < delayMs_ && !stop_; waited += 10) ::usleep(10 * 1000);
  if (behaviour_ == Behaviour::Trickle) {
    for (size_t i = 0; i < reply.size() && !stop_; ++i) {
      sendAll(client, reply.substr(i, 1));
      for (int waited = 0; waited < trickleMs_ && !stop_; waited += 10) ::usleep(10 * 1000);
    }
  } else {
    sendAll(client, reply);
  }
  ::close(client);
}

}  // namespace norix::panel::testing
