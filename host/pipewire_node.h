#pragma once
// One streaming pin of a running device as a PipeWire node: a render pin is an `Audio/Sink`
// node, a capture pin an `Audio/Source` node, stereo (FL, FR). The node is
// a pw_stream whose process callback hands each graph cycle to the JACK edge's pin ring and
// resampler (jack_pin.h, jack_edge.h): the edge's drift loop follows whatever clock drives the
// PipeWire graph and keeps the path at its target against the device's clock, so the driver's
// pin worker and its conversions run as they do for any client.
//
// A pin instance exists while the node streams: when the graph first runs the node, the process
// callback plays silence and asks the service thread for a pin of that quantum; a new quantum
// later is taken by the running edge in the process callback (the pin stays open and keeps what
// its path holds); when the node stops streaming (paused when idle, unlinked, destroyed) the
// pin steps back to stop and closes. The stream's format has no rate of its own: it takes the
// graph's, so PipeWire never resamples in front of the node, and the edge resamples between
// the graph's rate and the device's (a graph at the device's rate is only the drift). A graph
// that changes its rate after the format was settled (PipeWire would then resample, in cycles
// of varying length) leaves the pin stopped and the node silent, with one line that names both
// rates. The latency the node reports (the Latency of its ports) is what the path holds: the
// edge's target fill, the resampler's delay and, for playback, the device's output side, in
// frames of the graph's rate.
//
// Threads: made, updated and dropped on the service thread, which takes the PipeWire thread
// loop's lock around every PipeWire call; onStateChanged on the loop's thread; onProcess on
// PipeWire's data thread (real time: no allocation, no lock but the FIFO's spin lock, no log).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spa/utils/hook.h>

#include "driver/platform/ks.h"

struct pw_stream;
struct spa_pod;
struct pw_core;
struct pw_thread_loop;

namespace norix::driver {
class DeviceContext;
}

namespace norix::host {

class JackPin;
class JackEdge;
class HostKsDevice;

// What a person and WirePlumber see of a node. `name` stays the same for the same device
// instance across rate changes and restarts, so a choice WirePlumber stored finds it again.
struct NodeNames {
  std::string name;         // node.name, e.g. "norix_output.vdev0.playback_1"
  std::string description;  // node.description, e.g. "norix R700 Playback 1"
  std::string nick;         // node.nick
};
NodeNames nodeNames(const std::string& instance, const std::string& displayName, bool capture, uint32_t pair);

// The frames a node's path holds at `quantum` frames a cycle, a device transfer of
// `transferFrames` and `rate`: the edge's target fill and its resampler's delay; playback also
// waits for the transfer ahead of it and plays over one transfer.
// `quantum` and the result are in frames at `graphRate` (0: the device's `rate`), the edge's
// target in device frames.
uint32_t nodeLatencyFrames(bool capture, uint32_t quantum, uint32_t transferFrames, uint32_t rate,
                           uint32_t graphRate = 0);

class PipewireNode {
 public:
  using Log = std::function<void(const std::string&)>;

  // The longest quantum a running pin takes without opening again (PipeWire's own largest is
  // 8192): the pin's ring and the edge's buffers are sized for it once.
  static constexpr uint32_t kMaxQuantum = 8192;

  // Service thread. `pin` is a streaming pin of the published filter `reference` (handle
  // `handle`) of `ks`; `wake` asks the service thread to call update() soon (any thread,
  // async-signal-safe).
  PipewireNode(HostKsDevice& ks, driver::DeviceContext* context, const platform::KsPinDescriptor& pin,
               std::string reference, platform::FilterFactoryHandle handle, NodeNames names,
               uint32_t rate, std::function<void()> wake, Log log);
  // Service thread; the stream must have been destroyed (destroyStream) before.
  ~PipewireNode();
  PipewireNode(const PipewireNode&) = delete;
  PipewireNode& operator=(const PipewireNode&) = delete;

  // Service thread, holding the loop's lock. Creates and connects the stream on `core`.
  bool createStream(pw_core* core);
  // Service thread, NOT holding the loop's lock: the pin closes, then the stream goes.
  void destroyStream(pw_thread_loop* loop);

  // Service thread, not holding the loop's lock. Opens, re-opens or closes the pin as the
  // stream's state and quantum say; reports a changed latency to the graph.
  void update(pw_thread_loop* loop);

  const NodeNames& names() const { return names_; }
  bool capture() const { return capture_; }
  uint32_t pair() const { return pair_; }

  // Any thread, under the service's state lock (the pin and edge change only under it).
  struct Status {
    bool streaming = false;
    bool open = false;
    uint32_t quantum = 0;
    uint64_t dropped = 0;  // render: periods whose audio found no room
    uint64_t silent = 0;   // capture: periods the path could not fill entirely; render: periods padded with silence
    uint64_t skipped = 0;  // capture: frames dropped because far more than the target waited
    double ratio = 1.0;
    int32_t fill = 0;
    int32_t target = 0;
    uint32_t latencyFrames = 0;
  };
  Status status() const;

 private:
  static void onStateChanged(void* data, int old, int state, const char* error);
  static void onProcess(void* data);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);

  void openPin(uint32_t quantum, uint32_t graphRate);
  void closePin();
  void waitOutOfProcess();
  uint32_t latencyNow(uint32_t quantum) const;
  void reportLatency(pw_thread_loop* loop, uint32_t frames);
  std::string prefix() const;

  HostKsDevice& ks_;
  driver::DeviceContext* const context_;
  const platform::KsPinDescriptor& descriptor_;
  const std::string reference_;
  const platform::FilterFactoryHandle handle_;
  const NodeNames names_;
  const uint32_t rate_;
  const bool capture_;
  const uint32_t pair_;  // 1..4
  std::function<void()> wake_;
  Log log_;

  // Service thread.
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::unique_ptr<JackPin> pin_;
  std::unique_ptr<JackEdge> edge_;
  uint32_t reportedLatency_ = 0;
  bool failureTold_ = false;
  uint32_t mismatchTold_ = 0;  // the graph rate last said to differ from the stream's format
  uint32_t openRate_ = 0;      // the graph's rate the running pin's edge resamples from
  uint32_t openMaxQuantum_ = 0;
  uint64_t closedDropped_ = 0, closedSilent_ = 0, closedSkipped_ = 0;

  // Between the threads.
  std::atomic<bool> streaming_{false};       // written on the loop's thread
  std::atomic<uint32_t> wantedQuantum_{0};   // written by the process callback: a cycle the edge cannot take
  std::atomic<uint32_t> wantedRate_{0};      // the graph's rate of that cycle
  std::atomic<JackEdge*> live_{nullptr};     // what the process callback uses
  std::atomic<uint32_t> liveQuantum_{0};     // the edge's period (the process callback changes it)
  std::atomic<uint32_t> liveRate_{0};        // the graph's rate the edge was made for
  std::atomic<uint32_t> formatRate_{0};      // the stream's format, written on the loop's thread
  std::atomic<uint32_t> graphRateMismatch_{0};  // the graph's rate when it is not the format's
  std::atomic<uint64_t> cyclesEntered_{0};
  std::atomic<uint64_t> cyclesLeft_{0};
};

}  // namespace norix::host
