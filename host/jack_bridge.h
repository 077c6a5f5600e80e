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
// Threads: one bridge thread (the publisher's service thread, endpoint_publisher.h) does all
// JACK and pin work (never the process callback); the observer calls and settle() hand it
// work. The process callbacks run on JACK's threads.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/endpoint_publisher.h"
#include "host/jack_filter_bridge.h"

namespace norix::host {

class JackEndpoints final : public EndpointPublisher {
 public:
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

  // settle() (EndpointPublisher) also takes in the JACK port connections as the server has
  // them now: tools and tests use it to observe a settled state.

  // Longest wait of deviceLeaving() for the bridge thread. A bridge thread held up longer (in a
  // call to a JACK server that does not answer) has the device detached from under it instead:
  // its pins close on the leaving thread and its clients' ports go silent until they close.
  static constexpr int64_t kLeavingMs = 2000;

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

  // EndpointPublisher.
  std::unique_ptr<EndpointPublisher::Device> makeDevice() override;
  void deviceRecorded(EndpointPublisher::Device& device) override;
  int64_t leavingLimitMs() const override { return kLeavingMs; }
  void leavingStarts(const std::string& instance) override;
  void leavingEnds(const std::string& instance, bool heldUp) override;
  void service() override;
  bool waitingForServer() const override;

  void reconcile(Device& device);
  void tryConnectAll();

  const Options options_;
  FilterBridge::Hooks hooks_;  // what every FilterBridge reaches the service by

  // The devices arrived and not left, and those leaving, for a leaving device's thread to detach.
  std::mutex arrivedMutex_;
  std::map<std::string, std::shared_ptr<JackDeviceRef>> arrived_, leaving_;
};

}  // namespace norix::host
