#pragma once
// The PipeWire endpoint publisher: each streaming pin of each running device's published audio
// filter is a PipeWire node (pipewire_node.h), the render pins `Audio/Sink` nodes and the capture
// pins `Audio/Source` nodes. Each node runs only while the graph links it (an idle node is
// suspended and its pin closed), so an unused pair costs nothing. Nodes come and go with
// the device and its filter: a rate change replaces the filter, and the nodes are made again at
// the new rate under the same node names.
//
// No daemon: one line, then a new attempt every `retryMs`. A daemon that goes away: every pin
// is stopped and closed, the nodes are dropped, and the attempts start again.
//
// Threads: one service thread (endpoint_publisher.h) does all PipeWire and pin work; the
// observer calls hand it work.
// PipeWire's own thread loop runs the connection; its data thread runs the process callbacks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/endpoint_publisher.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace norix::host {

class PipewireNode;

class PipewireEndpoints final : public EndpointPublisher {
 public:
  struct Options {
    // Between two attempts to reach a daemon.
    int64_t retryMs = 5000;
  };

  PipewireEndpoints(Log log, Options options);
  explicit PipewireEndpoints(Log log) : PipewireEndpoints(std::move(log), Options{}) {}
  // Closes every pin and every node, then the connection.
  ~PipewireEndpoints() override;
  PipewireEndpoints(const PipewireEndpoints&) = delete;
  PipewireEndpoints& operator=(const PipewireEndpoints&) = delete;

  // EndpointObserver. The publisher's counters of the device `instance`, one "NAME VALUE" line each:
  //   pw-renderN-dropped     render cycles whose audio found no room (N = pair 1..4)
  //   pw-renderN-ratio       the render edge's resampling ratio
  //   pw-renderN-fill        device frames the render path holds, at the cycle's start
  //   pw-renderN-target      the fill the edge holds the path at
  //   pw-renderN-quantum     frames a graph cycle moves (0 while no pin runs)
  //   pw-renderN-latency     frames of latency the node reports (0 while no pin runs)
  //   pw-captureN-silent     capture cycles the path could not fill entirely
  //   pw-captureN-skipped    captured frames dropped because far more than the target waited
  //   pw-captureN-ratio, -fill, -target, -quantum, -latency  as for render
  // Counts add up over the pins the node had; the others are the running pin's.
  std::string counterLines(const std::string& instance) const override;

  // Any thread: whether a daemon answers now.
  bool connected() const;

 private:
  struct Device;

  // EndpointPublisher.
  std::unique_ptr<EndpointPublisher::Device> makeDevice() override;
  void dropDevice(EndpointPublisher::Device& device) override;
  void service() override;
  bool waitingForServer() const override;

  bool connect();
  void disconnect();
  void reconcile(Device& device);
  void dropNodes(Device& device);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  // The service thread's, under stateMutex_.
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  struct CoreListener;
  std::unique_ptr<CoreListener> coreListener_;
  std::atomic<bool> daemonGone_{false};
};

}  // namespace norix::host
