#pragma once
// The client end of one control-transport connection: an opened device
// interface. Several threads may make requests on one connection at once; the
// server runs them in the order they arrive, and each caller receives its own
// reply (a caller waiting for a reply reads the socket for everyone until its
// own arrives, so no extra thread sits between a request and its reply).
//
// Calling context: ordinary threads. The object must not be destroyed while a
// call on it is in progress; destroying it closes the socket, and the server
// then cancels whatever this connection left pending.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/ntstatus.h"

namespace norix::transport {

class ControlConnection {
 public:
  // Connects to the interface socket at `path`. nullptr, with the system error
  // code in `error`, when it cannot (ENAMETOOLONG for a path that does not fit a
  // socket address). A socket (or its folder) of another user or open to others'
  // writes, or a peer that runs as another user, is refused with EACCES and the
  // reason in `refusal` (when given). `timeoutMs` (negative: no limit) bounds
  // the wait for a server whose backlog is full, and every request made on the
  // connection (ETIMEDOUT when the connect ran out of time).
  static std::unique_ptr<ControlConnection> connect(const std::string& path, int& error,
                                                    std::string* refusal = nullptr, int timeoutMs = -1);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Outcome of one request.
  struct Result {
    bool delivered = false;  // false: the connection failed (closed, malformed reply)
    NtStatus status = STATUS_UNSUCCESSFUL;
    uint32_t information = 0;
    uint32_t requestId = 0;
    bool timedOut = false;  // not delivered: no reply within the connection's limit
  };

  // Sends the request with the output buffer as it is, and waits for its final
  // reply, which replaces the output buffer. A request the driver leaves
  // pending is waited for until it completes (synchronous handle). With a
  // limit (connect's timeoutMs), a request not answered in time is given up:
  // cancelled, its reply discarded, `output` no longer written.
  Result call(uint32_t controlCode, const void* input, uint32_t inputLength, void* output, uint32_t outputLength);

  // Overlapped form: waits only for the first reply. When the driver left the
  // request pending, the result's status is STATUS_PENDING and its final reply
  // will later replace `output`, which must stay valid until wait() saw it
  // complete or the connection is destroyed.
  Result begin(uint32_t controlCode, const void* input, uint32_t inputLength, void* output, uint32_t outputLength);
  // Asks the server to cancel a pending request. false when the connection failed.
  bool cancel(uint32_t requestId);
  // Waits at most `timeoutMs` (negative: no limit) for a request begun with
  // begin() to complete. delivered is false on time-out or a failed connection.
  Result wait(uint32_t requestId, int timeoutMs);
  // Gives up a pending request begun with begin(): its final reply, whenever it
  // comes, is discarded and `output` is no longer written.
  void abandon(uint32_t requestId);

  int fd() const { return fd_; }

 private:
  struct Waiter {
    uint8_t* output = nullptr;
    uint32_t outputLength = 0;
    bool sent = false;  // the sender's sendmsg has returned: a reply may be written to output
    bool pendingSeen = false;
    bool done = false;
    bool abandoned = false;
    NtStatus status = STATUS_UNSUCCESSFUL;
    uint32_t information = 0;
  };

  ControlConnection(int fd, int timeoutMs);
  // Gives up a request that ran out of time (with the lock held): its reply is
  // discarded and the server is asked, without waiting, to cancel it.
  void giveUp(uint32_t id, std::unique_lock<std::mutex>& lock);
  uint32_t send(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                uint32_t outputLength, std::unique_lock<std::mutex>& lock, bool& timedOut);
  // Waits until `ready` holds for the waiter, reading replies while nobody else does.
  template <typename Ready>
  bool waitUntil(uint32_t id, Ready ready, int timeoutMs, std::unique_lock<std::mutex>& lock);
  // Reads one reply with the lock released; false when the connection failed or
  // (with a limit) nothing arrived in time.
  bool readOne(int timeoutMs, std::unique_lock<std::mutex>& lock, bool& timedOut);

  int fd_;
  const int timeoutMs_;  // every request's limit; negative: none
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, Waiter> waiters_;
  uint32_t nextId_ = 1;
  bool reading_ = false;
  bool broken_ = false;
  std::unique_ptr<uint8_t[]> replyBuffer_;
};

}  // namespace norix::transport
