#pragma once
// The control server: serves device interfaces as SOCK_SEQPACKET Unix sockets
// and carries each client's device-control requests to the driver.
//
// One thread accepts on every listening socket; each connection gets a thread
// of its own that reads its messages in order and runs each request on that
// thread, so a request that waits for the device (a report read, a control
// transfer) holds up only the connection that made it. A request the driver
// leaves pending stays with its connection until the client cancels it by id
// or closes the connection; closing cancels everything the connection left
// pending. A malformed message closes its connection and nothing else.
//
// A connection keeps its target (the device it was opened on) alive until it
// closes, as an open handle keeps a removed device's record on Windows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ntstatus.h"
#include "driver/platform/ks.h"

namespace norix::host {

// What a connection's requests go to. deviceControl runs on the connection's
// thread and follows the driver's rule: a status other than STATUS_PENDING
// means the request was completed before it returned.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual NtStatus deviceControl(platform::IoRequest& request) = 0;
  // Names the target in log lines.
  virtual std::string logName() const = 0;
};

class ControlServer {
 public:
  using ListenerId = uint64_t;

  // `log` receives one line per notable event (malformed messages); it may be empty.
  explicit ControlServer(std::function<void(const std::string&)> log);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket at `path` (mode 0600) and serves it. 0 and `error` set
  // when the socket cannot be made.
  ListenerId addListener(const std::string& path, std::shared_ptr<ControlTarget> target, std::string& error);
  // The socket leaves the file system at once (new opens fail); connections
  // made through it go on.
  void removeListener(ListenerId id);

  // Ends every connection (cancelling what is pending), closes every listener
  // and waits for all threads. The server serves nothing afterwards.
  void shutdown();

  size_t connectionCount() const;

 private:
  class Connection;
  struct Listener {
    int fd = -1;
    std::string path;
    std::shared_ptr<ControlTarget> target;
    bool retired = false;
  };

  void acceptLoop();
  void wake();
  void connectionEnded(uint64_t id);
  void joinEnded();

  std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextListener_ = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;
  uint64_t nextConnection_ = 1;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread acceptor_;
};

}  // namespace norix::host
