#pragma once
// One side of one published audio filter as one JACK client: the playback side (the render
// pins, as the inputs playback_{2k-1} and playback_{2k} for render pair k) or the capture side
// (the capture pins, as the outputs capture_{2k-1} and capture_{2k}). Two clients per filter,
// as a hardware backend has a capture and a playback side: JACK orders the capture client
// before the clients that read its ports and the playback client after the clients that write
// its ports, so a client that reads our capture and writes our playback gets both in the same
// cycle (one client holding both would form a loop with it, which JACK breaks by handing one
// direction over a cycle late).
//
// A pin instance exists while at least one of its ports is connected; the process callback
// only converts samples and moves whole periods through the pin's edge (jack_edge.h).
//
// Threads: construction, connect(), update(), disconnect() and the connection helpers on the
// bridge thread; status() and addCounterLines() on any thread while the bridge thread does not
// change the bridge (the service's state lock); the JACK callbacks on JACK's threads, which
// share only the atomics of their own group below. What touches the device or the pins holds
// the device's lock (JackDeviceRef), so that a leaving device's thread may detach the bridge
// while the bridge thread waits for a server that does not answer.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/ks.h"
#include "host/jack_edge.h"
#include "host/ks_host.h"

namespace norix::driver {
class DeviceContext;
}

namespace norix::host {

class JackPin;

enum class JackSide { Playback, Capture };

// The latency one side's ports report, in JACK frames, for a JACK period of `periodFrames`, USB
// transfers of `transferMs` and a rate of `rate` Hz: what the edge holds the path at and the
// resampler's delay; for playback also the device's output side, where a block waits for the
// transfer ahead of it and then plays over one transfer.
uint32_t jackPathLatency(JackSide side, uint32_t periodFrames, uint32_t transferMs, uint32_t rate);

// A snapshot of one client and its pins.
struct JackPinStatus {
  uint32_t pinId = 0;
  bool capture = false;
  std::string ports;  // "playback_1/2"
  bool open = false;
  uint64_t periodsMoved = 0;
  uint64_t periodsDropped = 0;
  uint64_t periodsSilent = 0;
  uint64_t framesSkipped = 0;
  uint32_t queuedFrames = 0;  // audio frames in the pin's ring
  uint32_t frameBytes = 0;
  // The JACK edge: resampling ratio (output over input rate, relative), the path's fill it
  // holds and its target (device frames), and the latency the ports report (JACK frames).
  double ratio = 1.0;
  int32_t fillFrames = 0;
  int32_t targetFrames = 0;
  uint32_t latencyFrames = 0;
  // Cycles the edge judged disturbed (a late cycle or a late device) and held its loop over.
  uint64_t cyclesHeld = 0;
  // What the edge saw at its first glitches (JackEdge::glitches()).
  std::vector<JackEdge::Glitch> glitches;
};
struct JackClientStatus {
  std::string instance;
  std::string name;  // the client's name as JACK gave it; the wanted one while not connected
  bool capture = false;
  bool connected = false;
  uint32_t filterRate = 0;
  uint32_t jackRate = 0;
  uint32_t periodFrames = 0;
  bool formatMatches = false;
  std::vector<JackPinStatus> pins;
};

class FilterBridge;

// The device a filter belongs to, shared by the bridges of its filters (the bridge thread's)
// and the thread that reports the device leaving.
//
// `ks` and `context` are valid until the device is detached. Whatever touches them on an
// ordinary thread (the bridge thread, status readers) holds `lock` and finds `detached` false;
// JACK's callbacks find it false between the counts of callbacks entered and left of their
// bridge (FilterBridge::waitOutOfCallbacks). `lock` is never held across a call that waits for
// the JACK server, so a thread that takes it waits at most for a pin to open or close.
struct JackDeviceRef {
  std::string instance;
  std::string displayName;
  HostKsDevice* ks = nullptr;
  driver::DeviceContext* context = nullptr;

  mutable std::recursive_mutex lock;
  std::atomic<bool> detached{false};
  std::vector<FilterBridge*> bridges;  // under `lock`: every bridge that exists for the device

  // Any ordinary thread that never holds `lock`: from now on nothing of any bridge of the device
  // reaches `ks` or `context`. Every pin is closed, every JACK callback that may have seen the
  // device has left it, and the bridges' clients stay as they are (with silent ports) until the
  // bridge thread closes them. `log` gets a line for a callback that is slow to leave.
  void detach(const std::function<void(const std::string&)>& log);
};

class FilterBridge {
 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    // Any thread, async-signal-safe: the bridge thread should look at this bridge again.
    std::function<void()> wake;
    std::string serverName;  // empty: libjack's default
    int64_t retryMs = 5000;  // between two attempts to reach a server
  };

  // Longest wait for the process callback to leave a withdrawn pin, in milliseconds.
  static constexpr int64_t kProcessWaitMs = 2000;

  // True when `descriptor` has streaming pins of `side`.
  static bool hasPins(const platform::KsFilterDescriptor& descriptor, JackSide side);
  // The client name for a device's display name, a filter's friendly name and a side, within
  // JACK's limit (the end of the filter's part goes first; the side's word stays).
  static std::string clientName(const std::string& displayName, const std::string& friendlyName, JackSide side);

  // Bridge thread. The bridge counts among `device`'s bridges from construction to destruction.
  FilterBridge(const Hooks& hooks, JackDeviceRef& device, const PublishedFactory& factory, JackSide side);
  ~FilterBridge();
  FilterBridge(const FilterBridge&) = delete;
  FilterBridge& operator=(const FilterBridge&) = delete;

  platform::FilterFactoryHandle handle() const { return handle_; }
  JackSide side() const { return side_; }
  bool connected() const { return client_ != nullptr; }
  bool serverGone() const { return serverGone_.load(std::memory_order_acquire); }

  // Bridge thread. Opens and activates the client; false when no server answers or the client
  // could not be set up (said in a line with what libjack reported).
  bool connect();
  // After connect() failed: true when the server answered but the client could not be set up
  // (and was closed again), false when no server answered.
  bool setUpFailed() const { return setUpFailures_ > 0; }
  // When to try again after such a failure: kSetUpRetryMs after the first of a row (a server
  // busy for a moment: it gave up waiting for its own cycle), twice as long after each next one,
  // at most the hooks' retryMs (a failure that stays).
  int64_t setUpRetryMs() const {
    return std::min<int64_t>(hooks_.retryMs, kSetUpRetryMs << std::min<uint32_t>(std::max<uint32_t>(setUpFailures_, 1) - 1, 16));
  }
  static constexpr int64_t kSetUpRetryMs = 250;
  // libjack's error and information function (jack_set_error_function): keeps what libjack
  // reports while a client is set up on the calling thread; drops everything else.
  static void libjackMessage(const char* message);
  // Bridge thread. Every pin closed, then the client.
  void disconnect();
  // Bridge thread. Pins follow the connections of their ports and JACK's format.
  void update();
  // Bridge thread. The connections of every port, by port name.
  void saveConnections(std::map<std::string, std::vector<std::string>>& saved) const;
  // Bridge thread. Connects this client's ports as `saved` says and takes them out of it.
  void restoreConnections(std::map<std::string, std::vector<std::string>>& saved);

  JackClientStatus status() const;
  // The counter lines of this side's pairs (see JackEndpoints::counterLines); `bridge` may be
  // nullptr (every pair then reads as without a pin).
  static void addCounterLines(std::string& text, const FilterBridge* bridge, JackSide side);

 private:
  struct PinPorts;

  std::string prefix() const;
  bool setUpClient(const std::string& messages);
  void readFormat();
  void openPin(PinPorts& ports);
  void closePin(PinPorts& ports);
  // True when every JACK callback that entered before the call has left; false after `ms`.
  bool waitOutOfCallbacks(int64_t ms) const;
  void dropClient();
  // The device's transfer length, or the default once the device is detached.
  int32_t transferMs() const;
  // The leaving thread, under the device's lock, after `detached` was set (JackDeviceRef::detach).
  void detachPins(const std::function<void(const std::string&)>& log);
  friend struct JackDeviceRef;

  // JACK's threads.
  static int process(jack_nframes_t frames, void* arg);
  static void portConnect(jack_port_id_t, jack_port_id_t, int, void* arg);
  static int formatChange(jack_nframes_t, void* arg);
  static void latency(jack_latency_callback_mode_t mode, void* arg);
  static void shutdown(jack_status_t, const char*, void* arg);

  // Fixed at construction; any thread reads them.
  const Hooks& hooks_;
  JackDeviceRef& device_;
  const platform::FilterFactoryHandle handle_;
  const std::string reference_;
  const JackSide side_;
  std::string wantedName_;
  uint32_t filterRate_ = 0;
  std::vector<std::unique_ptr<PinPorts>> pins_;  // the process callback walks it: never resized

  // The bridge thread's (status readers under the service's state lock).
  jack_client_t* client_ = nullptr;
  bool formatMatches_ = false;
  // Pins and edges a process cycle may still see (it did not end within kProcessWaitMs): kept
  // until the client is closed, when no cycle runs any more.
  std::vector<std::unique_ptr<JackEdge>> retiredEdges_;
  std::vector<std::unique_ptr<JackPin>> retiredPins_;

  // Written by the bridge thread, read by JACK's latency callback and the process callback.
  std::atomic<uint32_t> jackRate_{0};
  std::atomic<uint32_t> periodFrames_{0};
  std::atomic<int32_t> transferMs_{0};  // the transfer length the ports' latency was set for

  // Set by JACK's threads, taken by the bridge thread.
  uint32_t setUpFailures_ = 0;  // failed set-ups in a row (bridge thread)
  std::atomic<bool> latencyChanged_{false};
  std::atomic<bool> formatChanged_{false};
  std::atomic<bool> serverGone_{false};
  // The process and latency callbacks, so that the bridge thread knows when a withdrawn pin is
  // out of use, and a leaving device's thread when nothing uses the device any more. Never reset.
  std::atomic<uint64_t> cyclesEntered_{0};
  std::atomic<uint64_t> cyclesLeft_{0};
};

}  // namespace norix::host
