#include "host/jack_bridge.h"

#include <jack/jack.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/context.h"
#include "driver/endpoints.h"
#include "host/jack_edge.h"
#include "host/jack_pin.h"
#include "host/ks_host.h"
#include "host/ks_pins.h"

namespace norix::host {

using namespace norix::platform;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libjack reports every failed attempt to reach a server on standard error; the bridge says
// what matters in its own lines.
void quiet(const char*) {}

std::string statusText(NtStatus status) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(status));
  return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool hasStreamingPins(const KsFilterDescriptor& descriptor) {
  for (const KsPinDescriptor& pin : descriptor.pins)
    if (pin.streaming && pin.dispatch != nullptr) return true;
  return false;
}

// What the bridge can feed a pin: stereo, 16 or 24 bits, at JACK's rate. The driver's
// intersection picks the format; a rate the pin does not have gives STATUS_NO_MATCH.
NtStatus intersectWithJack(const KsPinDescriptor& pin, uint32_t jackRate, KsAudioDataFormat& format,
                           const KsDataRange*& matched) {
  matched = nullptr;
  const KsDataRange caller = {driver::guids::KSDATAFORMAT_TYPE_AUDIO,
                              driver::guids::KSDATAFORMAT_SUBTYPE_PCM,
                              driver::guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                              2,
                              16,
                              24,
                              jackRate,
                              jackRate};
  uint8_t buffer[driver::kIntersectionBytes] = {};
  uint32_t size = 0;
  const NtStatus status = intersectPin(pin, caller, buffer, sizeof buffer, size);
  if (!ntSuccess(status)) return status;
  if (size < sizeof format) return STATUS_NO_MATCH;
  std::memcpy(&format, buffer, sizeof format);
  for (const KsDataRange& range : pin.dataRanges)
    if (range.specifier == format.header.specifier && range.subFormat == format.header.subFormat) matched = &range;
  if (matched == nullptr || format.wave.channels != 2 ||
      (format.wave.bitsPerSample != 16 && format.wave.bitsPerSample != 24))
    return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

}  // namespace

// --- one published audio filter: one JACK client ---------------------------------------------

struct JackEndpoints::Device {
  std::string instance;
  std::string displayName;
  HostKsDevice* ks = nullptr;
  driver::DeviceContext* context = nullptr;
  bool dirty = true;
  std::vector<std::unique_ptr<FilterBridge>> bridges;
  // Connections of a replaced client's ports, by port name, for the client that replaces it.
  std::map<std::string, std::vector<std::string>> savedConnections;
};

class JackEndpoints::FilterBridge {
 public:
  FilterBridge(JackEndpoints& service, Device& device, const PublishedFactory& factory)
      : service_(service), device_(device), handle_(factory.handle), reference_(factory.referenceString),
        descriptor_(*factory.descriptor) {
    auto name = factory.values.find("FriendlyName");
    friendlyName_ = name != factory.values.end() ? name->second : reference_;
    wantedName_ = device.displayName.empty() ? friendlyName_ : device.displayName + " " + friendlyName_;
    // JACK client names are limited; the end of a long name goes.
    const size_t limit = size_t(jack_client_name_size() - 1);
    if (wantedName_.size() > limit) wantedName_.resize(limit);
    for (bool render : {true, false}) {
      for (const KsPinDescriptor& pin : descriptor_.pins) {
        if (!pin.streaming || pin.dispatch == nullptr || (pin.dataFlow == KsDataFlow::In) != render) continue;
        auto ports = std::make_unique<PinPorts>();
        ports->descriptor = &pin;
        ports->capture = !render;
        const int pair = int(pin.id / 4) + 1;
        const char* base = render ? "playback_" : "capture_";
        ports->names[0] = base + std::to_string(2 * pair - 1);
        ports->names[1] = base + std::to_string(2 * pair);
        ports->label = base + std::to_string(2 * pair - 1) + "/" + std::to_string(2 * pair);
        if (!pin.dataRanges.empty()) filterRate_ = pin.dataRanges.front().maximumSampleFrequency;
        pins_.push_back(std::move(ports));
      }
    }
  }

  ~FilterBridge() { disconnect(); }

  FilterFactoryHandle handle() const { return handle_; }
  bool connected() const { return client_ != nullptr; }
  bool serverGone() const { return serverGone_.load(std::memory_order_acquire); }

  // Bridge thread. Opens and activates the client; false when no server answers.
  bool connect() {
    if (client_ != nullptr) return true;
    jack_status_t status{};
    const int options = JackNoStartServer | (service_.options_.serverName.empty() ? 0 : JackServerName);
    client_ = service_.options_.serverName.empty()
                  ? jack_client_open(wantedName_.c_str(), jack_options_t(options), &status)
                  : jack_client_open(wantedName_.c_str(), jack_options_t(options), &status,
                                     service_.options_.serverName.c_str());
    if (client_ == nullptr) return false;
    serverGone_ = false;
    bool ok = true;
    for (auto& pin : pins_) {
      const unsigned long flags = (pin->capture ? JackPortIsOutput : JackPortIsInput) | JackPortIsTerminal;
      for (int i = 0; i < 2; ++i) {
        pin->ports[i] = jack_port_register(client_, pin->names[i].c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
        ok &= pin->ports[i] != nullptr;
      }
    }
    ok = ok && jack_set_process_callback(client_, &FilterBridge::process, this) == 0;
    ok = ok && jack_set_port_connect_callback(client_, &FilterBridge::portConnect, this) == 0;
    ok = ok && jack_set_buffer_size_callback(client_, &FilterBridge::formatChange, this) == 0;
    ok = ok && jack_set_sample_rate_callback(client_, &FilterBridge::formatChange, this) == 0;
    ok = ok && jack_set_latency_callback(client_, &FilterBridge::latency, this) == 0;
    if (ok) jack_on_info_shutdown(client_, &FilterBridge::shutdown, this);
    if (!ok || jack_activate(client_) != 0) {
      service_.log_(prefix() + "JACK client " + quoted(wantedName_) + " could not be set up");
      dropClient();
      return false;
    }
    readFormat();
    int render = 0, capture = 0;
    for (auto& pin : pins_) (pin->capture ? capture : render) += 2;
    service_.log_(prefix() + "JACK client " + quoted(jack_get_client_name(client_)) + ": " +
                  std::to_string(render) + " playback and " + std::to_string(capture) + " capture ports at " +
                  std::to_string(jackRate_) + " Hz");
    if (!formatMatches_)
      service_.log_(prefix() + quoted(jack_get_client_name(client_)) + " keeps its pins stopped: JACK runs at " +
                    std::to_string(jackRate_) + " Hz, the device at " + std::to_string(filterRate_) + " Hz");
    return true;
  }

  // Bridge thread. Every pin closed, then the client; after the server went away as well.
  void disconnect() {
    for (auto& pin : pins_) closePin(*pin);
    dropClient();
  }

  // Bridge thread. Pins follow the connections of their ports and JACK's format.
  void update() {
    if (client_ == nullptr || serverGone()) return;
    if (formatChanged_.exchange(false)) {
      // A new period or rate: open pins are made again for it.
      for (auto& pin : pins_) closePin(*pin);
      const bool matched = formatMatches_;
      readFormat();
      if (matched && !formatMatches_)
        service_.log_(prefix() + quoted(jack_get_client_name(client_)) + " keeps its pins stopped: JACK runs at " +
                      std::to_string(jackRate_) + " Hz, the device at " + std::to_string(filterRate_) + " Hz");
      latencyChanged_ = true;
    }
    if (latencyChanged_.exchange(false)) jack_recompute_total_latencies(client_);
    for (auto& pin : pins_) {
      const bool wanted = jack_port_connected(pin->ports[0]) > 0 || jack_port_connected(pin->ports[1]) > 0;
      if (wanted && !pin->pin && formatMatches_) openPin(*pin);
      if (!wanted && pin->pin) closePin(*pin);
    }
  }

  // Bridge thread. The connections of every port, by port name.
  void saveConnections(std::map<std::string, std::vector<std::string>>& saved) const {
    if (client_ == nullptr || serverGone()) return;
    for (const auto& pin : pins_)
      for (int i = 0; i < 2; ++i) {
        const char** others = jack_port_get_connections(pin->ports[i]);
        if (others == nullptr) continue;
        for (const char** other = others; *other != nullptr; ++other) saved[pin->names[i]].push_back(*other);
        jack_free(others);
      }
  }

  // Bridge thread. Connects this client's ports as `saved` says (ports it does not have are left).
  void restoreConnections(const std::map<std::string, std::vector<std::string>>& saved) {
    if (client_ == nullptr) return;
    for (const auto& pin : pins_)
      for (int i = 0; i < 2; ++i) {
        auto it = saved.find(pin->names[i]);
        if (it == saved.end()) continue;
        const char* ours = jack_port_name(pin->ports[i]);
        for (const std::string& other : it->second) {
          if (pin->capture)
            jack_connect(client_, ours, other.c_str());
          else
            jack_connect(client_, other.c_str(), ours);
        }
      }
  }

  ClientStatus status() const {
    ClientStatus out;
    out.instance = device_.instance;
    out.name = client_ != nullptr ? jack_get_client_name(client_) : wantedName_;
    out.connected = client_ != nullptr && !serverGone();
    out.filterRate = filterRate_;
    out.jackRate = jackRate_;
    out.periodFrames = periodFrames_;
    out.formatMatches = formatMatches_;
    for (const auto& pin : pins_) {
      PinStatus p;
      p.pinId = pin->descriptor->id;
      p.capture = pin->capture;
      p.ports = pin->label;
      if (pin->pin) {
        const JackPin::Counters& c = pin->pin->counters();
        p.open = true;
        p.periodsMoved = c.periodsMoved.load(std::memory_order_relaxed);
        p.periodsDropped = c.periodsDropped.load(std::memory_order_relaxed);
        p.periodsSilent = c.periodsSilent.load(std::memory_order_relaxed);
        p.framesSkipped = c.framesSkipped.load(std::memory_order_relaxed);
        p.queuedFrames = pin->pin->queuedFrames();
        p.frameBytes = pin->pin->frameBytes();
      }
      if (pin->edge) {
        p.ratio = pin->edge->ratio();
        p.fillFrames = pin->edge->fillFrames();
        p.targetFrames = pin->edge->targetFill();
      }
      p.latencyFrames = pathLatency(pin->capture);
      out.pins.push_back(p);
    }
    return out;
  }

 private:
  struct PinPorts {
    const KsPinDescriptor* descriptor = nullptr;
    bool capture = false;
    std::string names[2];
    std::string label;
    jack_port_t* ports[2] = {nullptr, nullptr};
    // What the process callback sees; set after the pin runs, cleared before it closes.
    std::atomic<JackEdge*> live{nullptr};
    std::unique_ptr<JackPin> pin;
    std::unique_ptr<JackEdge> edge;
    bool failureTold = false;
    // Counts of the pins this pair had before the one open now.
    uint64_t closedDropped = 0;
    uint64_t closedSilent = 0;
    uint64_t closedSkipped = 0;
  };

 public:
  // Any thread, under the service's state lock. The counter lines of the pins of one
  // direction, pair by pair (pairs without a pin read 0).
  void addCounterLines(std::string& text, bool capture) const {
    for (int pair = 1; pair <= 4; ++pair) {
      const PinPorts* found = nullptr;
      for (const auto& pin : pins_)
        if (pin->capture == capture && int(pin->descriptor->id / 4) + 1 == pair) found = pin.get();
      uint64_t dropped = 0, silent = 0, skipped = 0;
      double ratio = 1.0;
      int32_t fill = 0;
      if (found != nullptr) {
        dropped = found->closedDropped;
        silent = found->closedSilent;
        skipped = found->closedSkipped;
        if (found->pin) {
          const JackPin::Counters& c = found->pin->counters();
          dropped += c.periodsDropped.load(std::memory_order_relaxed);
          silent += c.periodsSilent.load(std::memory_order_relaxed);
          skipped += c.framesSkipped.load(std::memory_order_relaxed);
        }
        if (found->edge) {
          ratio = found->edge->ratio();
          fill = found->edge->fillFrames();
        }
      }
      const std::string name = std::string(capture ? "jack-capture" : "jack-render") + std::to_string(pair);
      char ratioText[32];
      std::snprintf(ratioText, sizeof ratioText, "%.6f", ratio);
      if (capture) {
        text += name + "-silent " + std::to_string(silent) + "\n";
        text += name + "-skipped " + std::to_string(skipped) + "\n";
      } else {
        text += name + "-dropped " + std::to_string(dropped) + "\n";
      }
      text += name + "-ratio " + ratioText + "\n";
      text += name + "-fill " + std::to_string(fill) + "\n";
    }
  }

 private:

  std::string prefix() const { return "norixd: " + device_.instance + ": "; }

  static int process(jack_nframes_t frames, void* arg) {
    // JACK process thread (real time): converts and moves whole periods; no allocation, no
    // lock, no logging.
    auto& self = *static_cast<FilterBridge*>(arg);
    self.cyclesEntered_.fetch_add(1, std::memory_order_seq_cst);
    // How far into the cycle this callback runs: the edges refer their measurements to the
    // cycle's start, where JACK's clock ticks evenly.
    const jack_nframes_t age = std::min<jack_nframes_t>(jack_frames_since_cycle_start(self.client_), frames);
    for (const auto& ports : self.pins_) {
      auto* left = static_cast<float*>(jack_port_get_buffer(ports->ports[0], frames));
      auto* right = static_cast<float*>(jack_port_get_buffer(ports->ports[1], frames));
      JackEdge* edge = ports->live.load(std::memory_order_seq_cst);
      if (ports->capture) {
        if (edge != nullptr) {
          edge->capture(left, right, frames, age);
        } else {
          std::memset(left, 0, sizeof(float) * frames);
          std::memset(right, 0, sizeof(float) * frames);
        }
      } else if (edge != nullptr) {
        edge->render(left, right, frames, age);
      }
    }
    // A new transfer length changes the path's latency: the bridge thread tells JACK.
    if (self.device_.context != nullptr) {
      const int32_t ms = self.device_.context->msPerTransfer.load(std::memory_order_relaxed);
      if (ms != self.transferMs_.load(std::memory_order_relaxed)) {
        self.transferMs_.store(ms, std::memory_order_relaxed);
        self.latencyChanged_ = true;
        self.service_.wake();
      }
    }
    self.cyclesLeft_.fetch_add(1, std::memory_order_release);
    return 0;
  }

  // JACK's notification thread (connections) or process thread (period, rate): a wake-up, so
  // that the bridge thread looks at the ports again.
  static void portConnect(jack_port_id_t, jack_port_id_t, int, void* arg) {
    static_cast<FilterBridge*>(arg)->service_.wake();
  }
  static int formatChange(jack_nframes_t, void* arg) {
    auto& self = *static_cast<FilterBridge*>(arg);
    self.formatChanged_ = true;
    self.service_.wake();
    return 0;
  }
  // JACK's notification thread: the latency of every port of one direction, from the path's
  // buffering at the current period and transfer length.
  static void latency(jack_latency_callback_mode_t mode, void* arg) {
    auto& self = *static_cast<FilterBridge*>(arg);
    const bool capture = mode == JackCaptureLatency;
    jack_latency_range_t range;
    range.min = range.max = self.pathLatency(capture);
    for (const auto& pin : self.pins_)
      if (pin->capture == capture)
        for (jack_port_t* port : pin->ports)
          if (port != nullptr) jack_port_set_latency_range(port, mode, &range);
  }

  // Any thread. The latency one direction's ports report, in frames: what the edge holds the
  // path at and the resampler's delay; for playback also the device's output side, where a
  // block waits for the transfer ahead of it and then plays over one transfer.
  uint32_t pathLatency(bool capture) const {
    const uint32_t period = periodFrames_.load(std::memory_order_relaxed);
    const uint32_t rate = jackRate_;
    const int32_t ms = device_.context != nullptr ? device_.context->msPerTransfer.load(std::memory_order_relaxed)
                                                  : driver::kDefaultUsbBufferMs;
    const uint32_t transfer = rate * uint32_t(ms) / 1000;
    const uint32_t held = JackEdge::targetFrames(period, transfer, rate) + JackEdge::delayFrames();
    return capture ? held : held + 2 * transfer;
  }

  // Whatever thread libjack finds the server gone on: only async-signal-safe work.
  static void shutdown(jack_status_t, const char*, void* arg) {
    auto& self = *static_cast<FilterBridge*>(arg);
    self.serverGone_.store(true, std::memory_order_release);
    self.service_.wake();
  }

  void readFormat() {
    jackRate_ = jack_get_sample_rate(client_);
    periodFrames_ = jack_get_buffer_size(client_);
    if (device_.context != nullptr) transferMs_ = device_.context->msPerTransfer.load(std::memory_order_relaxed);
    latencyChanged_ = true;
    KsAudioDataFormat format{};
    const KsDataRange* matched = nullptr;
    formatMatches_ = !pins_.empty() && ntSuccess(intersectWithJack(*pins_.front()->descriptor, jackRate_, format, matched));
  }

  void openPin(PinPorts& ports) {
    KsAudioDataFormat format{};
    const KsDataRange* range = nullptr;
    NtStatus status = intersectWithJack(*ports.descriptor, jackRate_, format, range);
    std::unique_ptr<JackPin> pin;
    if (ntSuccess(status)) {
      JackPin::Format pinFormat;
      pinFormat.periodFrames = periodFrames_;
      pinFormat.periodsPerFrame = JackPin::periodsPerFrameFor(periodFrames_, jackRate_);
      pinFormat.bitsPerSample = format.wave.bitsPerSample;
      // As the class driver does, a pin is created only on a factory that is published, and
      // not while the factory is being replaced.
      HostKsDevice& ks = *device_.ks;
      ks.acquireDevice();
      PublishedFactory current;
      if (ks.findEnabled(reference_, current) && current.handle == handle_)
        pin = JackPin::create(*ports.descriptor, device_.context, pinFormat, status);
      else
        status = STATUS_OBJECT_NAME_NOT_FOUND;
      ks.releaseDevice();
    }
    if (pin) status = pin->setDataFormat(*range);
    if (pin && ntSuccess(status)) status = pin->changeState(KsState::Run);
    std::unique_ptr<JackEdge> edge;
    if (pin && ntSuccess(status))
      edge = std::make_unique<JackEdge>(*pin, device_.context, ports.descriptor->id / 4, jackRate_);
    if (!pin || !ntSuccess(status)) {
      // The pin's destructor steps back whatever state it reached and closes it.
      pin.reset();
      if (!ports.failureTold)
        service_.log_(prefix() + quoted(wantedName_) + " " + ports.label + ": pin " +
                      std::to_string(ports.descriptor->id) + " cannot run (" + statusText(status) + ")");
      ports.failureTold = true;
      return;
    }
    ports.failureTold = false;
    ports.pin = std::move(pin);
    ports.edge = std::move(edge);
    ports.live.store(ports.edge.get(), std::memory_order_seq_cst);
    service_.log_(prefix() + quoted(jack_get_client_name(client_)) + " " + ports.label + ": pin " +
                  std::to_string(ports.descriptor->id) + " running");
  }

  void closePin(PinPorts& ports) {
    if (!ports.pin) return;
    ports.live.store(nullptr, std::memory_order_seq_cst);
    waitOutOfProcess();
    const uint32_t id = ports.pin->id();
    const JackPin::Counters& c = ports.pin->counters();
    ports.closedDropped += c.periodsDropped.load(std::memory_order_relaxed);
    ports.closedSilent += c.periodsSilent.load(std::memory_order_relaxed);
    ports.closedSkipped += c.framesSkipped.load(std::memory_order_relaxed);
    ports.edge.reset();
    ports.pin.reset();
    service_.log_(prefix() + quoted(wantedName_) + " " + ports.label + ": pin " + std::to_string(id) + " closed");
  }

  // A process cycle that saw a pin before it was withdrawn has ended when this returns. The
  // callback never waits, so the cycles in progress end soon; with no server none runs.
  void waitOutOfProcess() {
    const uint64_t entered = cyclesEntered_.load(std::memory_order_seq_cst);
    while (cyclesLeft_.load(std::memory_order_acquire) < entered) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  void dropClient() {
    if (client_ == nullptr) return;
    jack_client_close(client_);
    client_ = nullptr;
    for (auto& pin : pins_) pin->ports[0] = pin->ports[1] = nullptr;
    // Cycles of the old client are over; the counters start again with the next one.
    cyclesEntered_ = 0;
    cyclesLeft_ = 0;
  }

  JackEndpoints& service_;
  Device& device_;
  const FilterFactoryHandle handle_;
  const std::string reference_;
  const KsFilterDescriptor& descriptor_;
  std::string friendlyName_;
  std::string wantedName_;
  uint32_t filterRate_ = 0;
  std::vector<std::unique_ptr<PinPorts>> pins_;  // fixed once built: the process callback walks it

  jack_client_t* client_ = nullptr;
  uint32_t jackRate_ = 0;
  std::atomic<uint32_t> periodFrames_{0};  // read by the latency callback
  std::atomic<int32_t> transferMs_{0};     // the transfer length the ports' latency was set for
  std::atomic<bool> latencyChanged_{false};
  bool formatMatches_ = false;

  std::atomic<uint64_t> cyclesEntered_{0};
  std::atomic<uint64_t> cyclesLeft_{0};
  std::atomic<bool> formatChanged_{false};
  std::atomic<bool> serverGone_{false};
};

// --- the bridge ---------------------------------------------------------------------------

JackEndpoints::JackEndpoints(Log log, Options options) : log_(std::move(log)), options_(std::move(options)) {
  if (!log_) log_ = [](const std::string&) {};
  jack_set_error_function(&quiet);
  jack_set_info_function(&quiet);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

JackEndpoints::~JackEndpoints() {
  {
    std::lock_guard lock(requestMutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(stateMutex_);
  devices_.clear();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void JackEndpoints::wake() {
  // Any thread, async-signal-safe.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void JackEndpoints::deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
                                  driver::DeviceContext& context) {
  auto device = std::make_unique<Device>();
  device->instance = instance;
  device->displayName = displayName;
  device->ks = &ks;
  device->context = &context;
  {
    std::lock_guard lock(requestMutex_);
    arrivals_.push_back(std::move(device));
    ++requested_;
  }
  wake();
}

void JackEndpoints::filtersChanged(const std::string& instance) {
  {
    std::lock_guard lock(requestMutex_);
    changed_.push_back(instance);
    ++requested_;
  }
  wake();
}

void JackEndpoints::deviceLeaving(const std::string& instance) {
  std::unique_lock lock(requestMutex_);
  if (stopping_) return;
  leavings_.push_back(instance);
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  handled_.wait(lock, [&] { return done_ >= ticket || stopping_; });
}

void JackEndpoints::settle() {
  std::unique_lock lock(requestMutex_);
  if (stopping_) return;
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  handled_.wait(lock, [&] { return done_ >= ticket || stopping_; });
}

std::string JackEndpoints::counterLines(const std::string& instance) const {
  std::lock_guard lock(stateMutex_);
  std::string text;
  for (const auto& device : devices_) {
    if (device->instance != instance || device->bridges.empty()) continue;
    // A device publishes one audio filter at a time: its client's pins are the device's.
    device->bridges.front()->addCounterLines(text, false);
    device->bridges.front()->addCounterLines(text, true);
    break;
  }
  return text;
}

std::vector<JackEndpoints::ClientStatus> JackEndpoints::status() const {
  std::lock_guard lock(stateMutex_);
  std::vector<ClientStatus> out;
  for (const auto& device : devices_)
    for (const auto& bridge : device->bridges) out.push_back(bridge->status());
  return out;
}

void JackEndpoints::run() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(stateMutex_);
      bool waiting = false;
      for (const auto& device : devices_)
        for (const auto& bridge : device->bridges) waiting |= !bridge->connected();
      if (waiting) timeout = int(std::max<int64_t>(0, nextAttemptMs_ - nowMs()));
    }
    pollfd p{wakeFd_, POLLIN, 0};
    poll(&p, 1, timeout);
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);

    uint64_t ticket = 0;
    std::deque<std::unique_ptr<Device>> arrivals;
    std::vector<std::string> leavings, changed;
    {
      std::lock_guard lock(requestMutex_);
      if (stopping_) break;
      arrivals.swap(arrivals_);
      leavings.swap(leavings_);
      changed.swap(changed_);
      ticket = requested_;
    }
    {
      std::lock_guard lock(stateMutex_);
      for (auto& device : arrivals) devices_.push_back(std::move(device));
      for (const std::string& name : leavings)
        std::erase_if(devices_, [&](const std::unique_ptr<Device>& d) { return d->instance == name; });
      for (const std::string& name : changed)
        for (auto& device : devices_)
          if (device->instance == name) device->dirty = true;
      work();
    }
    {
      std::lock_guard lock(requestMutex_);
      done_ = ticket;
    }
    handled_.notify_all();
  }
  // Whoever still waits is let go; the destructor closes what is left.
  handled_.notify_all();
}

void JackEndpoints::work() {
  // A server that went away: every pin stops and every client goes, then the attempts start.
  bool gone = false;
  for (auto& device : devices_)
    for (auto& bridge : device->bridges)
      if (bridge->connected() && bridge->serverGone()) {
        bridge->disconnect();
        gone = true;
      }
  if (gone) {
    logServerMissing(true);
    nextAttemptMs_ = nowMs() + options_.retryMs;
  }

  for (auto& device : devices_)
    if (device->dirty) reconcile(*device);

  if (nowMs() >= nextAttemptMs_) tryConnectAll();

  for (auto& device : devices_)
    for (auto& bridge : device->bridges) bridge->update();
}

void JackEndpoints::reconcile(Device& device) {
  device.dirty = false;
  std::vector<PublishedFactory> audio;
  for (PublishedFactory& factory : device.ks->factories())
    if (factory.enabled && factory.descriptor != nullptr && hasStreamingPins(*factory.descriptor))
      audio.push_back(std::move(factory));
  // Clients of filters that are gone close; their connections go to the filters' successors.
  std::erase_if(device.bridges, [&](const std::unique_ptr<FilterBridge>& bridge) {
    for (const PublishedFactory& factory : audio)
      if (factory.handle == bridge->handle()) return false;
    device.savedConnections.clear();
    bridge->saveConnections(device.savedConnections);
    bridge->disconnect();
    log_("norixd: " + device.instance + ": JACK client " + quoted(bridge->status().name) + " closed");
    return true;
  });
  for (const PublishedFactory& factory : audio) {
    bool known = false;
    for (const auto& bridge : device.bridges) known |= bridge->handle() == factory.handle;
    if (known) continue;
    auto bridge = std::make_unique<FilterBridge>(*this, device, factory);
    // While no server answers, a new filter waits for the next attempt.
    if (!serverMissing_ || nowMs() >= nextAttemptMs_) {
      if (bridge->connect()) {
        serverMissing_ = false;
        bridge->restoreConnections(device.savedConnections);
        device.savedConnections.clear();
      } else {
        logServerMissing(false);
        nextAttemptMs_ = nowMs() + options_.retryMs;
      }
    }
    device.bridges.push_back(std::move(bridge));
  }
}

void JackEndpoints::tryConnectAll() {
  bool failed = false;
  for (auto& device : devices_)
    for (auto& bridge : device->bridges) {
      if (bridge->connected() || failed) continue;
      if (bridge->connect()) {
        if (serverMissing_) log_("norixd: JACK: server found; the audio endpoints are published again");
        serverMissing_ = false;
      } else {
        failed = true;
      }
    }
  if (failed) {
    logServerMissing(false);
    nextAttemptMs_ = nowMs() + options_.retryMs;
  }
}

void JackEndpoints::logServerMissing(bool wentAway) {
  if (serverMissing_) return;
  serverMissing_ = true;
  const std::string every = options_.retryMs % 1000 == 0 ? "every " + std::to_string(options_.retryMs / 1000) + " s"
                                                          : "every " + std::to_string(options_.retryMs) + " ms";
  if (wentAway)
    log_("norixd: JACK: the server went away; every pin is stopped, trying again " + every);
  else
    log_("norixd: JACK: no server answers; the audio endpoints wait for one, trying again " + every);
}

}  // namespace norix::host
