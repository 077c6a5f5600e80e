#pragma once
// The JACK endpoint bridge: what the Windows audio engine does with the driver's audio filters,
// done by JACK clients. Each published audio filter of each device gets two JACK clients, named
// after the device's display name and the filter's friendly name and ending in "playback" or
// "capture" (jack_filter_bridge.h): the playback client has two ports per render pin (render
// pair k as the inputs playback_{2k-1} and playback_{2k}), the capture client two per capture
// pin (capture pair k as the outputs capture_{2k-1} and capture_{2k}).
//
// A pin instance exists while at least one of its ports is connected: the bridge intersects
// JACK's format with the pin's range, creates the pin through the driver's dispatch and runs it
// (stop, acquire, pause, run through the driver's state routine); when the last connection goes
// it steps the pin back to stop and closes it, which ends the driver's worker. The process
// callbacks only convert samples and move whole periods through each pin's lock-free frame
// ring (JackPin); the driver's worker takes the frames as it takes any stream-pointer frames.
//
// A JACK server at another rate than the filter's: the clients are published, their pins stay
// stopped and one line names both rates; a rate change on the device replaces the filter, and
// the bridge replaces the clients (keeping the connections their ports had). No server: one
// line, then a new attempt every `retryMs`. A server that goes away: every pin is stopped and
// closed, the clients are dropped, and the attempts start again.
//
// Threads: one bridge thread does all JACK and pin work (never the process callback); the
// observer calls and settle() hand it work. The process callbacks run on JACK's threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/endpoint_observer.h"
#include "host/jack_filter_bridge.h"

namespace norix::host {

class JackEndpoints final : public EndpointObserver {
 public:
  using Log = std::function<void(const std::string&)>;

  struct Options {
    // Between two attempts to reach a JACK server.
    int64_t retryMs = 5000;
    // The server's name; empty: libjack's default ($JACK_DEFAULT_SERVER, else "default").
    std::string serverName;
  };

  JackEndpoints(Log log, Options options);
  explicit JackEndpoints(Log log) : JackEndpoints(std::move(log), Options{}) {}
  // Closes every pin and every client.
  ~JackEndpoints() override;
  JackEndpoints(const JackEndpoints&) = delete;
  JackEndpoints& operator=(const JackEndpoints&) = delete;

  // EndpointObserver.
  void deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
                     driver::DeviceContext& context) override;
  void filtersChanged(const std::string& instance) override;
  void deviceLeaving(const std::string& instance) override;

  // Longest wait of settle(), and of a status reader for the bridge thread.
  static constexpr int64_t kSettleMs = 10000;
  // Longest wait of deviceLeaving() for the bridge thread. A bridge thread held up longer (in a
  // call to a JACK server that does not answer) has the device detached from under it instead:
  // its pins close on the leaving thread and its clients' ports go silent until they close.
  static constexpr int64_t kLeavingMs = 2000;

  // Ordinary thread. Returns true when the bridge thread has acted on everything that happened
  // before the call: devices and filters, and the JACK port connections as the server has
  // them now. Tools and tests use it to observe a settled state. False, with one line, when
  // the bridge thread did not get there within kSettleMs (a JACK call that hangs).
  bool settle();

  // Any thread. A snapshot of the clients (two per filter: its playback and its capture side)
  // and their pins.
  using PinStatus = JackPinStatus;
  using ClientStatus = JackClientStatus;
  std::vector<ClientStatus> status() const;

  // EndpointObserver. The bridge's counters of the device `instance`, one "NAME VALUE" line
  // each (see driver_counters.h for the form):
  //   jack-renderN-dropped    render periods whose audio found no room (N = pair 1..4)
  //   jack-renderN-ratio      the render edge's resampling ratio (device over JACK frames)
  //   jack-renderN-fill       device frames the render path holds, at the cycle's start
  //   jack-captureN-silent    capture periods the path could not fill entirely
  //   jack-captureN-skipped   captured frames dropped because far more than the target waited
  //   jack-captureN-ratio     the capture edge's ratio (JACK over device frames)
  //   jack-captureN-fill      device frames the capture path holds
  // The counts add up over the pins the pair had since the device arrived; ratio and fill are
  // those of the pin running now (1 and 0 when none runs).
  std::string counterLines(const std::string& instance) const override;

 private:
  struct Device;

  void wake();
  void run();
  void work();
  void reconcile(Device& device);
  void tryConnectAll();
  void logServerMissing(bool wentAway);
  // A status reader's hold of stateMutex_, for at most kSettleMs (said once when it fails).
  std::unique_lock<std::timed_mutex> lockState(const char* reader) const;

  Log log_;
  const Options options_;
  FilterBridge::Hooks hooks_;  // what every FilterBridge reaches the service by
  int wakeFd_ = -1;

  // Requests for the bridge thread, under requestMutex_ (never held across JACK or pin work,
  // so observer calls made under the device lock cannot wait on the bridge thread).
  mutable std::mutex requestMutex_;
  std::condition_variable handled_;
  std::deque<std::unique_ptr<Device>> arrivals_;
  std::vector<std::string> leavings_;
  // The devices arrived and not left, for a leaving device's thread to detach.
  std::map<std::string, std::shared_ptr<JackDeviceRef>> arrived_;
  std::vector<std::string> changed_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;

  // The bridge thread's state, under stateMutex_ while it changes and while status() reads it.
  mutable std::timed_mutex stateMutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  bool serverMissing_ = false;  // said so once; cleared when a client connects
  int64_t nextAttemptMs_ = 0;   // monotonic ms of the next attempt of clients not connected

  std::thread thread_;
};

}  // namespace norix::host
