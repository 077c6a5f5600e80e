#pragma once
// The control server: serves device interfaces as SOCK_SEQPACKET Unix sockets
// and carries each client's device-control requests to the driver.
//
// One event thread accepts on every listening socket and reads every
// connection's messages; no connection has a thread of its own. A connection
// with messages to handle is given to one of a small pool of workers (grown on
// demand up to kMaxWorkers), which handles its messages in order, so a request
// that waits for the device (a report read, a control transfer) holds up only
// the connection that made it while the other workers serve the rest. Each
// message's buffer is sized by the message. A request the driver leaves pending
// stays with its connection until the client cancels it by id or closes the
// connection; closing cancels everything the connection left pending. A
// malformed message closes its connection and nothing else.
//
// Replies never wait for the client: each goes out without blocking, and one the
// socket has no room for waits in the connection's outbox (at most
// kMaxQueuedReplyBytes), which the event thread sends as the client reads. A
// client that lets its outbox fill is closed; no thread ever waits for it.
//
// Bounds: kMaxConnections connections, at most kMaxConnectionsPerProcess of them
// from one client process (by its pid, SO_PEERCRED), so that one process cannot
// take them all (a connection beyond either is closed at once),
// kMaxRequestsPerConnection requests queued or pending per connection and
// kMaxRequestsInTotal in all (the connection that goes beyond is closed). A
// resource that cannot be had (a thread, memory) closes the connection that
// needed it; the server never aborts for it.
//
// A connection keeps its target (the device it was opened on) alive until it
// closes, as an open handle keeps a removed device's record on Windows.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <sys/types.h>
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
  // The connection whose requests carried `handle` closed; what it left pending
  // was cancelled first. Runs on that connection's thread.
  virtual void handleClosed(uint64_t handle) { (void)handle; }
  // Names the target in log lines.
  virtual std::string logName() const = 0;
};

class ControlServer {
 public:
  using ListenerId = uint64_t;

  static constexpr size_t kMaxConnections = 512;
  static constexpr size_t kMaxConnectionsPerProcess = 64;
  static constexpr size_t kMaxRequestsPerConnection = 64;
  static constexpr size_t kMaxRequestsInTotal = 4096;
  static constexpr size_t kMaxWorkers = 32;
  // Two of the largest replies: a client that reads keeps its outbox nearly empty.
  static constexpr size_t kMaxQueuedReplyBytes = 2 * (1u << 20) + 64;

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
  // Worker threads now in the pool (they are never more than kMaxWorkers).
  size_t workerCount() const;

 private:
  class Connection;
  struct Listener {
    int fd = -1;
    std::string path;
    std::shared_ptr<ControlTarget> target;
    bool retired = false;
  };

  void eventLoop();
  void workerLoop();
  void wake();
  void accept(ListenerId id, int listenFd);
  // Event thread: reads what the connection's socket holds.
  void readable(const std::shared_ptr<Connection>& connection);
  // Hands the connection to a worker (with mutex_ held).
  void schedule(const std::shared_ptr<Connection>& connection);
  void requestsChanged(int64_t delta);
  // With mutex_ held: the connection's queued messages are dropped and counted off.
  void dropInbox(Connection& connection);
  // With mutex_ held: the connection leaves the table and its process's count.
  void forget(uint64_t id);

  std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextListener_ = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<pid_t, size_t> perProcess_;  // open connections by client process
  std::deque<std::shared_ptr<Connection>> ready_;
  std::vector<std::thread> workers_;
  size_t idleWorkers_ = 0;
  size_t requestsInTotal_ = 0;  // queued and pending requests of every connection
  uint64_t nextConnection_ = 1;
  bool stopping_ = false;
  bool workersStop_ = false;
  int wakeFd_ = -1;
  int epollFd_ = -1;
  int spareFd_ = -1;  // given up to take and refuse a connection when descriptors run out
  std::thread events_;
};

}  // namespace norix::host
