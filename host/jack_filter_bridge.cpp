#include "host/jack_filter_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/context.h"
#include "driver/endpoints.h"
#include "host/jack_edge.h"
#include "host/jack_pin.h"
#include "host/ks_pins.h"
#include "host/log_text.h"

namespace norix::host {

using namespace norix::platform;

namespace {

// What libjack reports while a client is set up on this thread (FilterBridge::connect), for
// the bridge's line when the set-up fails; nothing is kept on any other thread.
thread_local std::string* tlJackMessages = nullptr;

bool isSide(const KsPinDescriptor& pin, JackSide side) {
  return pin.streaming && pin.dispatch != nullptr && (pin.dataFlow == KsDataFlow::Out) == (side == JackSide::Capture);
}


}  // namespace

uint32_t jackPathLatency(JackSide side, uint32_t periodFrames, uint32_t transferMs, uint32_t rate) {
  const uint32_t transfer = rate * transferMs / 1000;
  const uint32_t held = JackEdge::targetFrames(periodFrames, transfer, rate) + JackEdge::delayFrames();
  return side == JackSide::Capture ? held : held + 2 * transfer;
}

struct FilterBridge::PinPorts {
  // Fixed once built.
  // The device's descriptor: read only under the device's lock while it is not detached.
  const KsPinDescriptor* descriptor = nullptr;
  uint32_t id = 0;
  std::string names[2];
  std::string label;
  // Bridge thread (registered with the client, cleared when it closes); the process callback
  // reads them while the client is active.
  jack_port_t* ports[2] = {nullptr, nullptr};
  // What the process callback sees; set after the pin runs, cleared before it closes.
  std::atomic<JackEdge*> live{nullptr};
  // Bridge thread (status readers under the service's state lock).
  std::unique_ptr<JackPin> pin;
  std::unique_ptr<JackEdge> edge;
  bool failureTold = false;
  // Counts of the pins this pair had before the one open now.
  uint64_t closedDropped = 0;
  uint64_t closedSilent = 0;
  uint64_t closedSkipped = 0;
};

bool FilterBridge::hasPins(const KsFilterDescriptor& descriptor, JackSide side) {
  for (const KsPinDescriptor& pin : descriptor.pins)
    if (isSide(pin, side)) return true;
  return false;
}

std::string FilterBridge::clientName(const std::string& displayName, const std::string& friendlyName,
                                     JackSide side) {
  const std::string word = side == JackSide::Capture ? " capture" : " playback";
  std::string base = displayName.empty() ? friendlyName : displayName + " " + friendlyName;
  // JACK client names are limited.
  const size_t limit = size_t(jack_client_name_size() - 1);
  if (base.size() + word.size() > limit) base.resize(limit > word.size() ? limit - word.size() : 0);
  return base + word;
}

FilterBridge::FilterBridge(const Hooks& hooks, JackDeviceRef& device, const PublishedFactory& factory,
                           JackSide side)
    : hooks_(hooks), device_(device), handle_(factory.handle), reference_(factory.referenceString), side_(side) {
  auto name = factory.values.find("FriendlyName");
  wantedName_ = clientName(device.displayName, name != factory.values.end() ? name->second : reference_, side);
  for (const KsPinDescriptor& pin : factory.descriptor->pins) {
    if (!isSide(pin, side)) continue;
    auto ports = std::make_unique<PinPorts>();
    ports->descriptor = &pin;
    ports->id = pin.id;
    const int pair = int(pin.id / 4) + 1;
    const char* base = side == JackSide::Capture ? "capture_" : "playback_";
    ports->names[0] = base + std::to_string(2 * pair - 1);
    ports->names[1] = base + std::to_string(2 * pair);
    ports->label = base + std::to_string(2 * pair - 1) + "/" + std::to_string(2 * pair);
    if (!pin.dataRanges.empty()) filterRate_ = pin.dataRanges.front().maximumSampleFrequency;
    pins_.push_back(std::move(ports));
  }
  std::lock_guard lock(device_.lock);
  device_.bridges.push_back(this);
}

FilterBridge::~FilterBridge() {
  disconnect();
  std::lock_guard lock(device_.lock);
  std::erase(device_.bridges, this);
}

void JackDeviceRef::detach(const std::function<void(const std::string&)>& log) {
  std::lock_guard guard(lock);
  detached.store(true, std::memory_order_seq_cst);
  for (FilterBridge* bridge : bridges) bridge->detachPins(log);
}

int32_t FilterBridge::transferMs() const {
  std::lock_guard lock(device_.lock);
  if (device_.detached.load(std::memory_order_relaxed) || device_.context == nullptr)
    return driver::kDefaultUsbBufferMs;
  return device_.context->msPerTransfer.load(std::memory_order_relaxed);
}

std::string FilterBridge::prefix() const { return "norixd: " + device_.instance + ": "; }

void FilterBridge::libjackMessage(const char* message) {
  // Whatever thread libjack reports on.
  std::string* kept = tlJackMessages;
  if (kept == nullptr || message == nullptr || kept->size() > 400) return;
  if (!kept->empty()) *kept += "; ";
  *kept += message;
}

bool FilterBridge::connect() {
  if (client_ != nullptr) return true;
  std::string messages;
  tlJackMessages = &messages;
  const bool done = setUpClient(messages);
  tlJackMessages = nullptr;
  return done;
}

bool FilterBridge::setUpClient(const std::string& messages) {
  jack_status_t status{};
  const int options = JackNoStartServer | (hooks_.serverName.empty() ? 0 : JackServerName);
  client_ = hooks_.serverName.empty()
                ? jack_client_open(wantedName_.c_str(), jack_options_t(options), &status)
                : jack_client_open(wantedName_.c_str(), jack_options_t(options), &status, hooks_.serverName.c_str());
  if (client_ == nullptr) {
    setUpFailures_ = 0;
    return false;
  }
  serverGone_ = false;
  const char* failed = nullptr;
  const unsigned long flags = (side_ == JackSide::Capture ? JackPortIsOutput : JackPortIsInput) | JackPortIsTerminal;
  for (auto& pin : pins_)
    for (int i = 0; i < 2; ++i) {
      pin->ports[i] = jack_port_register(client_, pin->names[i].c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
      if (pin->ports[i] == nullptr && failed == nullptr) failed = "registering its ports";
    }
  if (failed == nullptr && (jack_set_process_callback(client_, &FilterBridge::process, this) != 0 ||
                            jack_set_port_connect_callback(client_, &FilterBridge::portConnect, this) != 0 ||
                            jack_set_buffer_size_callback(client_, &FilterBridge::formatChange, this) != 0 ||
                            jack_set_sample_rate_callback(client_, &FilterBridge::formatChange, this) != 0 ||
                            jack_set_latency_callback(client_, &FilterBridge::latency, this) != 0))
    failed = "setting its callbacks";
  if (failed == nullptr) {
    jack_on_info_shutdown(client_, &FilterBridge::shutdown, this);
    // The format before activation: the latency callback may run from the activation on.
    readFormat();
    if (jack_activate(client_) != 0) failed = "activating it";
  }
  if (failed != nullptr) {
    dropClient();
    ++setUpFailures_;
    hooks_.log(prefix() + "JACK client " + quoted(wantedName_) + " could not be set up: " + failed + " failed" +
               (messages.empty() ? "" : " (libjack: " + messages + ")") + "; trying again in " +
               std::to_string(setUpRetryMs()) + " ms");
    return false;
  }
  setUpFailures_ = 0;
  const std::string kind = side_ == JackSide::Capture ? " capture" : " playback";
  hooks_.log(prefix() + "JACK client " + quoted(jack_get_client_name(client_)) + ": " +
             std::to_string(2 * pins_.size()) + kind + " ports at " + std::to_string(jackRate_.load()) + " Hz");
  if (!formatMatches_)
    hooks_.log(prefix() + quoted(jack_get_client_name(client_)) + " keeps its pins stopped: JACK runs at " +
               std::to_string(jackRate_.load()) + " Hz, the device at " + std::to_string(filterRate_) + " Hz");
  return true;
}

void FilterBridge::disconnect() {
  {
    std::lock_guard lock(device_.lock);
    for (auto& pin : pins_) closePin(*pin);
  }
  dropClient();
}

void FilterBridge::update() {
  if (client_ == nullptr || serverGone()) return;
  if (formatChanged_.exchange(false)) {
    // A new period or rate: open pins are made again for it.
    {
      std::lock_guard lock(device_.lock);
      for (auto& pin : pins_) closePin(*pin);
    }
    const bool matched = formatMatches_;
    readFormat();
    if (matched && !formatMatches_)
      hooks_.log(prefix() + quoted(jack_get_client_name(client_)) + " keeps its pins stopped: JACK runs at " +
                 std::to_string(jackRate_.load()) + " Hz, the device at " + std::to_string(filterRate_) + " Hz");
    latencyChanged_ = true;
  }
  if (latencyChanged_.exchange(false)) jack_recompute_total_latencies(client_);
  for (auto& pin : pins_) {
    const bool wanted = jack_port_connected(pin->ports[0]) > 0 || jack_port_connected(pin->ports[1]) > 0;
    std::lock_guard lock(device_.lock);
    // A detached device opens nothing any more.
    if (wanted && !pin->pin && formatMatches_ && !device_.detached.load(std::memory_order_relaxed)) openPin(*pin);
    if (!wanted && pin->pin) closePin(*pin);
  }
}

void FilterBridge::saveConnections(std::map<std::string, std::vector<std::string>>& saved) const {
  if (client_ == nullptr || serverGone()) return;
  for (const auto& pin : pins_)
    for (int i = 0; i < 2; ++i) {
      const char** others = jack_port_get_connections(pin->ports[i]);
      if (others == nullptr) continue;
      for (const char** other = others; *other != nullptr; ++other) saved[pin->names[i]].push_back(*other);
      jack_free(others);
    }
}

void FilterBridge::restoreConnections(std::map<std::string, std::vector<std::string>>& saved) {
  if (client_ == nullptr) return;
  for (const auto& pin : pins_)
    for (int i = 0; i < 2; ++i) {
      auto it = saved.find(pin->names[i]);
      if (it == saved.end()) continue;
      const char* ours = jack_port_name(pin->ports[i]);
      for (const std::string& other : it->second) {
        if (side_ == JackSide::Capture)
          jack_connect(client_, ours, other.c_str());
        else
          jack_connect(client_, other.c_str(), ours);
      }
      saved.erase(it);
    }
}

JackClientStatus FilterBridge::status() const {
  JackClientStatus out;
  out.instance = device_.instance;
  out.name = client_ != nullptr ? jack_get_client_name(client_) : wantedName_;
  out.capture = side_ == JackSide::Capture;
  out.connected = client_ != nullptr && !serverGone();
  out.filterRate = filterRate_;
  out.jackRate = jackRate_.load(std::memory_order_relaxed);
  out.periodFrames = periodFrames_.load(std::memory_order_relaxed);
  out.formatMatches = formatMatches_;
  const int32_t ms = transferMs();
  std::lock_guard lock(device_.lock);
  for (const auto& pin : pins_) {
    JackPinStatus p;
    p.pinId = pin->id;
    p.capture = out.capture;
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
      p.cyclesHeld = pin->edge->cyclesHeld();
      p.glitches = pin->edge->glitches();
    }
    p.latencyFrames = jackPathLatency(side_, out.periodFrames, uint32_t(ms), out.jackRate);
    out.pins.push_back(p);
  }
  return out;
}

void FilterBridge::addCounterLines(std::string& text, const FilterBridge* bridge, JackSide side) {
  const bool capture = side == JackSide::Capture;
  for (int pair = 1; pair <= 4; ++pair) {
    const PinPorts* found = nullptr;
    if (bridge != nullptr)
      for (const auto& pin : bridge->pins_)
        if (int(pin->id / 4) + 1 == pair) found = pin.get();
    uint64_t dropped = 0, silent = 0, skipped = 0;
    double ratio = 1.0;
    int32_t fill = 0;
    if (found != nullptr) {
      std::lock_guard lock(bridge->device_.lock);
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
      text += name + "-padded " + std::to_string(silent) + "\n";
    }
    text += name + "-ratio " + ratioText + "\n";
    text += name + "-fill " + std::to_string(fill) + "\n";
  }
}

int FilterBridge::process(jack_nframes_t frames, void* arg) {
  // JACK process thread (real time): converts and moves whole periods; no allocation, no
  // lock, no logging.
  auto& self = *static_cast<FilterBridge*>(arg);
  self.cyclesEntered_.fetch_add(1, std::memory_order_seq_cst);
  const bool capture = self.side_ == JackSide::Capture;
  if (self.device_.detached.load(std::memory_order_seq_cst)) {
    // The device left while the bridge thread waited for the server: silence until the client goes.
    for (const auto& ports : self.pins_)
      if (capture)
        for (jack_port_t* port : ports->ports)
          std::memset(jack_port_get_buffer(port, frames), 0, sizeof(float) * frames);
    self.cyclesLeft_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  // Where this cycle sits on JACK's clock: the edges refer their measurements to the cycle's
  // start, where JACK's clock ticks evenly, and judge from its timing whether the cycle came late.
  JackEdge::Cycle cycle;
  cycle.ageFrames = std::min<jack_nframes_t>(jack_frames_since_cycle_start(self.client_), frames);
  jack_nframes_t currentFrames = 0;
  jack_time_t currentUsecs = 0, nextUsecs = 0;
  float periodUsecs = 0;
  if (jack_get_cycle_times(self.client_, &currentFrames, &currentUsecs, &nextUsecs, &periodUsecs) == 0) {
    cycle.startUsecs = currentUsecs;
  }
  for (const auto& ports : self.pins_) {
    auto* left = static_cast<float*>(jack_port_get_buffer(ports->ports[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(ports->ports[1], frames));
    JackEdge* edge = ports->live.load(std::memory_order_seq_cst);
    if (capture) {
      if (edge != nullptr) {
        edge->capture(left, right, frames, cycle);
      } else {
        std::memset(left, 0, sizeof(float) * frames);
        std::memset(right, 0, sizeof(float) * frames);
      }
    } else if (edge != nullptr) {
      edge->render(left, right, frames, cycle);
    }
  }
  // A new transfer length changes the path's latency: the bridge thread tells JACK.
  if (self.device_.context != nullptr) {
    const int32_t ms = self.device_.context->msPerTransfer.load(std::memory_order_relaxed);
    if (ms != self.transferMs_.load(std::memory_order_relaxed)) {
      self.transferMs_.store(ms, std::memory_order_relaxed);
      self.latencyChanged_ = true;
      self.hooks_.wake();
    }
  }
  self.cyclesLeft_.fetch_add(1, std::memory_order_release);
  return 0;
}

void FilterBridge::portConnect(jack_port_id_t, jack_port_id_t, int, void* arg) {
  // JACK's notification thread: the bridge thread looks at the ports again.
  static_cast<FilterBridge*>(arg)->hooks_.wake();
}

int FilterBridge::formatChange(jack_nframes_t, void* arg) {
  // JACK's notification or process thread: a new period or rate.
  auto& self = *static_cast<FilterBridge*>(arg);
  self.formatChanged_ = true;
  self.hooks_.wake();
  return 0;
}

void FilterBridge::latency(jack_latency_callback_mode_t mode, void* arg) {
  // JACK's notification thread: the latency of this side's ports, from the format the bridge
  // thread read and the transfer length the process callback last saw. The other mode is the
  // latency through the client, which has no path from its inputs to its outputs.
  auto& self = *static_cast<FilterBridge*>(arg);
  const bool capture = self.side_ == JackSide::Capture;
  if ((mode == JackCaptureLatency) != capture) return;
  self.cyclesEntered_.fetch_add(1, std::memory_order_seq_cst);
  const int32_t ms = self.device_.context != nullptr && !self.device_.detached.load(std::memory_order_seq_cst)
                         ? self.device_.context->msPerTransfer.load(std::memory_order_relaxed)
                         : driver::kDefaultUsbBufferMs;
  self.cyclesLeft_.fetch_add(1, std::memory_order_release);
  jack_latency_range_t range;
  range.min = range.max = jackPathLatency(self.side_, self.periodFrames_.load(std::memory_order_acquire),
                                          uint32_t(ms), self.jackRate_.load(std::memory_order_acquire));
  for (const auto& pin : self.pins_)
    for (jack_port_t* port : pin->ports)
      if (port != nullptr) jack_port_set_latency_range(port, mode, &range);
}

void FilterBridge::shutdown(jack_status_t, const char*, void* arg) {
  // Whatever thread libjack finds the server gone on: only async-signal-safe work.
  auto& self = *static_cast<FilterBridge*>(arg);
  self.serverGone_.store(true, std::memory_order_release);
  self.hooks_.wake();
}

void FilterBridge::readFormat() {
  const uint32_t rate = jack_get_sample_rate(client_);
  jackRate_.store(rate, std::memory_order_release);
  periodFrames_.store(jack_get_buffer_size(client_), std::memory_order_release);
  transferMs_.store(transferMs(), std::memory_order_relaxed);
  latencyChanged_ = true;
  KsAudioDataFormat format{};
  const KsDataRange* matched = nullptr;
  std::lock_guard lock(device_.lock);
  formatMatches_ = !pins_.empty() && !device_.detached.load(std::memory_order_relaxed) &&
                   ntSuccess(intersectStereo(*pins_.front()->descriptor, rate, format, matched));
}

// Bridge thread, holding the device's lock (as closePin).
void FilterBridge::openPin(PinPorts& ports) {
  const uint32_t rate = jackRate_.load(std::memory_order_relaxed);
  const uint32_t period = periodFrames_.load(std::memory_order_relaxed);
  KsAudioDataFormat format{};
  const KsDataRange* range = nullptr;
  NtStatus status = intersectStereo(*ports.descriptor, rate, format, range);
  std::unique_ptr<JackPin> pin;
  if (ntSuccess(status)) {
    JackPin::Format pinFormat;
    pinFormat.periodFrames = period;
    pinFormat.periodsPerFrame = JackPin::periodsPerFrameFor(period, rate);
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
    edge = std::make_unique<JackEdge>(*pin, device_.context, ports.descriptor->id / 4, rate);
  if (!pin || !ntSuccess(status)) {
    // The pin's destructor steps back whatever state it reached and closes it.
    pin.reset();
    if (!ports.failureTold)
      hooks_.log(prefix() + quoted(wantedName_) + " " + ports.label + ": pin " + std::to_string(ports.descriptor->id) +
                 " cannot run (" + statusText(status) + ")");
    ports.failureTold = true;
    return;
  }
  ports.failureTold = false;
  ports.pin = std::move(pin);
  ports.edge = std::move(edge);
  ports.live.store(ports.edge.get(), std::memory_order_seq_cst);
  hooks_.log(prefix() + quoted(jack_get_client_name(client_)) + " " + ports.label + ": pin " +
             std::to_string(ports.descriptor->id) + " running");
}

void FilterBridge::closePin(PinPorts& ports) {
  if (!ports.pin) return;
  ports.live.store(nullptr, std::memory_order_seq_cst);
  const uint32_t id = ports.pin->id();
  const JackPin::Counters& c = ports.pin->counters();
  ports.closedDropped += c.periodsDropped.load(std::memory_order_relaxed);
  ports.closedSilent += c.periodsSilent.load(std::memory_order_relaxed);
  ports.closedSkipped += c.framesSkipped.load(std::memory_order_relaxed);
  if (waitOutOfCallbacks(kProcessWaitMs)) {
    ports.edge.reset();
    ports.pin.reset();
    hooks_.log(prefix() + quoted(wantedName_) + " " + ports.label + ": pin " + std::to_string(id) + " closed");
  } else {
    // A cycle that may still use them: they stay until the client is closed.
    retiredEdges_.push_back(std::move(ports.edge));
    retiredPins_.push_back(std::move(ports.pin));
    hooks_.log(prefix() + quoted(wantedName_) + " " + ports.label + ": pin " + std::to_string(id) +
               " withdrawn; JACK's process cycle did not end within " + std::to_string(kProcessWaitMs) +
               " ms, so it closes with the client");
  }
}

// The callbacks never wait (for the server or anything else), so the ones in progress end soon;
// with no server none runs. Only a callback's thread that is not scheduled makes this wait long.
bool FilterBridge::waitOutOfCallbacks(int64_t ms) const {
  const uint64_t entered = cyclesEntered_.load(std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (cyclesLeft_.load(std::memory_order_acquire) < entered) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void FilterBridge::dropClient() {
  if (client_ == nullptr) return;
  jack_client_close(client_);
  client_ = nullptr;
  for (auto& pin : pins_) pin->ports[0] = pin->ports[1] = nullptr;
  // No cycle of the closed client runs: what it might have used goes.
  std::lock_guard lock(device_.lock);
  retiredEdges_.clear();
  retiredPins_.clear();
}

void FilterBridge::detachPins(const std::function<void(const std::string&)>& log) {
  for (auto& pin : pins_) pin->live.store(nullptr, std::memory_order_seq_cst);
  // A callback that saw the device before it was detached is let finish first: it may be using
  // a pin. It never waits for anything, so only its thread not being scheduled keeps it.
  int64_t waited = 0;
  while (!waitOutOfCallbacks(kProcessWaitMs)) {
    waited += kProcessWaitMs;
    log(prefix() + quoted(wantedName_) + ": a JACK callback has not left the leaving device after " +
        std::to_string(waited) + " ms; waiting on");
  }
  for (auto& pin : pins_) {
    if (!pin->pin) continue;
    const JackPin::Counters& c = pin->pin->counters();
    pin->closedDropped += c.periodsDropped.load(std::memory_order_relaxed);
    pin->closedSilent += c.periodsSilent.load(std::memory_order_relaxed);
    pin->closedSkipped += c.framesSkipped.load(std::memory_order_relaxed);
    pin->edge.reset();
    pin->pin.reset();
    log(prefix() + quoted(wantedName_) + " " + pin->label + ": pin " + std::to_string(pin->id) +
        " closed without the JACK server");
  }
  retiredEdges_.clear();
  retiredPins_.clear();
}

}  // namespace norix::host
