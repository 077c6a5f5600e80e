#pragma once
// A tiny HTTP server on loopback for the effect library's tests: it answers
// every connection the same way, records what each client sent up to the
// blank line that ends a request, and stops with its owner.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norix::panel::testing {

class LoopbackHttpServer {
 public:
  enum class Behaviour {
    Answer,       // read the request, send the answer, close
    NeverAccept,  // its accept queue is full: a connect waits in vain
    Silent,       // accepts and reads, never answers, never closes
    CloseAtOnce,  // accepts and closes before reading
    Trickle,      // answers one byte every trickle interval, never silent long enough to seem idle
  };
  explicit LoopbackHttpServer(Behaviour behaviour = Behaviour::Answer);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", as the settings' addr holds it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The answer for a request path (its first line's second word); `fallback` for any other.
  void setAnswer(const std::string& path, const std::string& bytes);
  void setFallback(const std::string& bytes);
  // Holds each answer back this long after the request came (ms).
  void setDelay(int ms) { delayMs_ = ms; }
  // The interval between the bytes of a trickling answer (ms).
  void setTrickle(int ms) { trickleMs_ = ms; }

  // Every request received so far, as bytes.
  std::vector<std::string> requests() const;

  // An HTTP/1.1 200 answer with a plain body, or with the body cut into chunks of the given sizes.
  static std::string plainAnswer(const std::string& body);
  static std::string chunkedAnswer(const std::string& body, const std::vector<size_t>& chunkSizes);

 private:
  void serve();
  void answer(int client);

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> delayMs_{0};
  std::atomic<int> trickleMs_{200};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::string fallback_ = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<std::string> requests_;
  std::vector<int> silentClients_;
  std::thread thread_;
};

}  // namespace norix::panel::testing
