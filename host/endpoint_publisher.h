#pragma once
// What the JACK bridge and the PipeWire publisher share: the devices an audio server is told
// about and their requests, handed to one service thread of the publisher's own; and the
// bookkeeping of a server that does not answer or goes away (one line, then an attempt every
// `retryMs`).
//
// The observer calls queue a request and wake the service thread; deviceLeaving() and settle()
// wait until it has acted on it. The service thread takes the requests under the state lock:
// arrivals join the device list (dirty, so the publisher looks at their filters), a leaving
// device is dropped (dropDevice(), then its record goes), a device whose filters changed is
// marked dirty; then service() does the publisher's own work. The state lock is also what the
// status readers take.
//
// Threads: the observer calls on the plug-and-play thread (filtersChanged possibly under the
// class driver's device lock: it never waits); the hooks but makeDevice() on the service
// thread, state lock held; waitingForServer() there too, before the thread sleeps.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/endpoint_observer.h"

namespace norix::host {

class EndpointPublisher : public EndpointObserver {
 public:
  using Log = std::function<void(const std::string&)>;

  // How the lines of one publisher name its server.
  struct Names {
    std::string label;   // "JACK", "PipeWire"
    std::string server;  // "server", "daemon"
    std::string worker;  // what lets go of a leaving device: "the bridge", "the publisher"
  };

  // Longest wait of settle(), and how often a longer wait of deviceLeaving() says so.
  static constexpr int64_t kSettleMs = 10000;
  static constexpr int64_t kLeavingReportMs = 2000;

  // EndpointObserver.
  void deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
                     driver::DeviceContext& context) final;
  void filtersChanged(const std::string& instance) final;
  // Waits until the service thread dropped the device; a long wait is said every
  // kLeavingReportMs. The device's context goes when this returns: a publisher whose service
  // thread its server can hold up bounds the wait (leavingLimitMs()) and detaches the device
  // from under that thread (leavingEnds()); others wait as long as it takes.
  void deviceLeaving(const std::string& instance) final;

  // Ordinary thread. True when the service thread has acted on everything that happened
  // before the call; false, with one line, when it did not get there within kSettleMs.
  bool settle();

 protected:
  // One device as the publisher keeps it; publishers add what they publish for it.
  struct Device {
    virtual ~Device() = default;
    std::string instance;
    std::string displayName;
    HostKsDevice* ks = nullptr;
    driver::DeviceContext* context = nullptr;
    bool dirty = true;  // its filters are to be looked at
  };

  EndpointPublisher(Log log, Names names, int64_t retryMs);
  // The publisher's destructor calls stop() first, so no hook runs on a half-destroyed object.
  ~EndpointPublisher() override;

  // Constructor's end, and destructor's start, of the derived publisher.
  void start();
  void stop();
  // Any thread, async-signal-safe: the service thread runs soon.
  void wake();

  // The plug-and-play thread (deviceArrived): a new record, filled in by the caller, who then
  // shows it to deviceRecorded() before the service thread gets it.
  virtual std::unique_ptr<Device> makeDevice() = 0;
  virtual void deviceRecorded(Device& device) { (void)device; }
  // The plug-and-play thread (deviceLeaving): the longest wait for the service thread, negative
  // for none; leavingStarts() as the wait begins, and leavingEnds() when it ended, `heldUp`
  // after a wait that long: it then makes sure that nothing of the publisher reaches the
  // leaving device `instance` once it returns.
  virtual int64_t leavingLimitMs() const { return -1; }
  virtual void leavingStarts(const std::string& instance) { (void)instance; }
  virtual void leavingEnds(const std::string& instance, bool heldUp) { (void)instance, (void)heldUp; }
  // Service thread, state lock held.
  virtual void dropDevice(Device& device) { (void)device; }
  virtual void service() = 0;
  // Whether the thread is to wake by itself at the next attempt to reach the server.
  virtual bool waitingForServer() const = 0;

  // Service thread: the attempts to reach a server.
  bool retryDue() const;
  void scheduleRetry();
  void scheduleRetry(int64_t ms);  // sooner or later than `retryMs` for once
  bool serverMissing() const { return serverMissing_; }
  // Says once that no server answers (or that it went away) and when the next attempt is.
  void tellServerMissing(bool wentAway);
  // A server answered: returns whether it was said to be missing.
  bool serverFound();
  std::string retryText() const;

  const Log log_;
  const Names names_;
  const int64_t retryMs_;

  // A status reader's hold of stateMutex_, for at most kSettleMs (said once when it fails, with
  // `reader` named as what is left out).
  std::unique_lock<std::timed_mutex> lockState(const char* reader) const;

  // The service thread's state, under stateMutex_ while it changes and while readers look.
  mutable std::timed_mutex stateMutex_;
  std::vector<std::unique_ptr<Device>> devices_;

 private:
  void run();

  int wakeFd_ = -1;

  // Requests for the service thread, under requestMutex_ (never held across server or pin
  // work, so observer calls made under the device lock cannot wait on the service thread).
  mutable std::mutex requestMutex_;
  std::condition_variable handled_;
  std::deque<std::unique_ptr<Device>> arrivals_;
  std::vector<std::string> leavings_;
  std::vector<std::string> changed_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;

  // Service thread.
  bool serverMissing_ = false;  // said so once; cleared when the server answers
  int64_t nextAttemptMs_ = 0;   // monotonic ms of the next attempt

  std::thread thread_;
};

}  // namespace norix::host
