#include "host/pipewire_node.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/context.h"
#include "driver/endpoints.h"
#include "host/jack_edge.h"
#include "host/jack_pin.h"
#include "host/ks_host.h"
#include "host/ks_pins.h"
#include "host/log_text.h"

namespace norix::host {

using namespace norix::platform;

namespace {

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

NodeNames nodeNames(const std::string& instance, const std::string& displayName, bool capture, uint32_t pair) {
  // Node names keep to the characters PipeWire's tools and the PulseAudio protocol pass
  // through unquoted.
  std::string id;
  for (char c : instance) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    id += plain ? c : '_';
  }
  if (id.empty()) id = "device";
  const std::string side = capture ? "capture_" : "playback_";
  NodeNames names;
  names.name = std::string(capture ? "norix_input." : "norix_output.") + id + "." + side + std::to_string(pair);
  const std::string device = displayName.empty() ? "norix" : displayName;
  names.description = device + (capture ? " Recording " : " Playback ") + std::to_string(pair);
  names.nick = names.description;
  return names;
}

uint32_t nodeLatencyFrames(bool capture, uint32_t quantum, uint32_t transferFrames, uint32_t rate,
                           uint32_t graphRate) {
  if (graphRate == 0) graphRate = rate;
  // The path holds device frames; the graph counts its own.
  const uint64_t devicePeriod = (uint64_t(quantum) * rate + graphRate - 1) / graphRate;
  const uint64_t held = JackEdge::targetFrames(uint32_t(devicePeriod), transferFrames, rate) + JackEdge::delayFrames() +
                        (capture ? 0 : 2 * transferFrames);
  return uint32_t((held * graphRate + rate / 2) / rate);
}

PipewireNode::PipewireNode(HostKsDevice& ks, driver::DeviceContext* context, const KsPinDescriptor& pin,
                           std::string reference, FilterFactoryHandle handle, NodeNames names,
                           uint32_t rate, std::function<void()> wake, Log log)
    : ks_(ks),
      context_(context),
      descriptor_(pin),
      reference_(std::move(reference)),
      handle_(handle),
      names_(std::move(names)),
      rate_(rate),
      capture_(pin.dataFlow == KsDataFlow::Out),
      pair_(pin.id / 4 + 1),
      wake_(std::move(wake)),
      log_(std::move(log)) {}

PipewireNode::~PipewireNode() { closePin(); }

std::string PipewireNode::prefix() const { return "norixd: PipeWire node " + quoted(names_.name) + ": "; }

bool PipewireNode::createStream(pw_core* core) {
  // Loop lock held. No node.rate: a graph that switched to the device's rate after the stream
  // took the graph's would put PipeWire's resampler in front of the node again.
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS,
                                           capture_ ? "Audio/Source" : "Audio/Sink", PW_KEY_NODE_NAME,
                                           names_.name.c_str(), PW_KEY_NODE_DESCRIPTION, names_.description.c_str(),
                                           PW_KEY_NODE_NICK, names_.nick.c_str(),
                                           PW_KEY_AUDIO_CHANNELS, "2",
                                           SPA_KEY_AUDIO_POSITION, "FL,FR", PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
  stream_ = pw_stream_new(core, names_.description.c_str(), props);
  if (stream_ == nullptr) return false;
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
      PipewireNode::onStateChanged(data, int(old), int(state), error);
    };
    e.process = &PipewireNode::onProcess;
    e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
      PipewireNode::onParamChanged(data, id, param);
    };
    return e;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);

  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // No rate: the stream takes the graph's, so that PipeWire does not resample in front of the
  // node (in cycles of varying length); the edge resamples between the graph's rate and the
  // device's.
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, capture_ ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) <
      0) {
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    return false;
  }
  reportedLatency_ = 0;
  return true;
}

void PipewireNode::destroyStream(pw_thread_loop* loop) {
  closePin();
  if (stream_ == nullptr) return;
  pw_thread_loop_lock(loop);
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
  pw_thread_loop_unlock(loop);
  stream_ = nullptr;
  streaming_ = false;
  wantedQuantum_ = 0;
  // No cycle of the destroyed stream runs any more; the next stream counts from 0.
  cyclesEntered_ = 0;
  cyclesLeft_ = 0;
}

void PipewireNode::onStateChanged(void* data, int, int state, const char* error) {
  // The loop's thread: hand the change to the service thread.
  auto& self = *static_cast<PipewireNode*>(data);
  self.streaming_.store(state == PW_STREAM_STATE_STREAMING, std::memory_order_release);
  if (state == PW_STREAM_STATE_ERROR && error != nullptr) self.log_(self.prefix() + "error: " + error);
  self.wake_();
}

void PipewireNode::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  // The loop's thread: the format the stream settled on.
  auto& self = *static_cast<PipewireNode*>(data);
  if (id != SPA_PARAM_Format) return;
  spa_audio_info_raw info{};
  uint32_t rate = 0;
  if (param != nullptr && spa_format_audio_raw_parse(param, &info) >= 0) rate = info.rate;
  self.formatRate_.store(rate, std::memory_order_relaxed);
  self.wake_();
}

void PipewireNode::onProcess(void* data) {
  // PipeWire's data thread (real time).
  auto& self = *static_cast<PipewireNode*>(data);
  self.cyclesEntered_.fetch_add(1, std::memory_order_seq_cst);
  pw_buffer* b = pw_stream_dequeue_buffer(self.stream_);
  if (b != nullptr) {
    spa_buffer* buffer = b->buffer;
    if (buffer->n_datas >= 2 && buffer->datas[0].data != nullptr && buffer->datas[1].data != nullptr) {
      spa_data* d = buffer->datas;
      float* channel[2];
      uint32_t frames = 0;
      if (self.capture_) {
        const uint32_t most = std::min(d[0].maxsize, d[1].maxsize) / uint32_t(sizeof(float));
        frames = b->requested != 0 ? uint32_t(std::min<uint64_t>(b->requested, most)) : most;
        for (int c = 0; c < 2; ++c) channel[c] = static_cast<float*>(d[c].data);
      } else {
        for (int c = 0; c < 2; ++c) {
          const uint32_t offset = std::min(d[c].chunk->offset, d[c].maxsize);
          const uint32_t size = std::min(d[c].chunk->size, d[c].maxsize - offset);
          channel[c] = reinterpret_cast<float*>(static_cast<uint8_t*>(d[c].data) + offset);
          frames = c == 0 ? size / uint32_t(sizeof(float)) : std::min(frames, size / uint32_t(sizeof(float)));
        }
      }
      // How far into the graph's cycle this runs: the edge refers its measurement to the cycle's
      // start, where the graph's clock ticks evenly.
      pw_time time{};
      JackEdge::Cycle cycle;
      uint32_t graphRate = 0;
      if (pw_stream_get_time_n(self.stream_, &time, sizeof time) == 0 && time.now > 0) {
        const int64_t ns = std::max<int64_t>(0, monotonicNs() - time.now);
        if (time.rate.num == 1) graphRate = time.rate.denom;
        const int64_t rate = graphRate != 0 ? graphRate : self.rate_;
        cycle.ageFrames = uint32_t(std::min<int64_t>(ns * rate / 1000000000, frames));
        // The graph's cycles start evenly on its clock: one that comes late is a stall, not drift.
        cycle.startUsecs = uint64_t(time.now) / 1000;
      }
      // The stream's format is at the graph's rate, the node's cycles the graph's. Where the
      // graph changed its rate after the format was settled, PipeWire resamples in front of
      // the node in cycles of varying length that the edge cannot take: the node stays silent
      // and says so.
      const uint32_t formatRate = self.formatRate_.load(std::memory_order_relaxed);
      if (graphRate == 0) graphRate = formatRate != 0 ? formatRate : self.rate_;
      const uint32_t mismatch = formatRate != 0 && graphRate != formatRate ? graphRate : 0;
      if (self.graphRateMismatch_.exchange(mismatch, std::memory_order_relaxed) != mismatch) self.wake_();
      JackEdge* edge = self.live_.load(std::memory_order_seq_cst);
      bool fits = mismatch == 0 && edge != nullptr && frames != 0 &&
                  graphRate == self.liveRate_.load(std::memory_order_relaxed);
      if (fits && frames != self.liveQuantum_.load(std::memory_order_relaxed)) {
        // A new quantum: the edge takes it without letting go of what the path holds.
        fits = edge->setPeriod(frames);
        if (fits) {
          self.liveQuantum_.store(frames, std::memory_order_relaxed);
          self.wake_();
        }
      }
      if (fits) {
        if (self.capture_)
          edge->capture(channel[0], channel[1], frames, cycle);
        else
          edge->render(channel[0], channel[1], frames, cycle);
      } else {
        if (self.capture_)
          for (float* c : channel) std::memset(c, 0, sizeof(float) * frames);
        // The service thread opens a pin for this quantum and rate.
        if (mismatch == 0 && frames != 0) {
          self.wantedRate_.store(graphRate, std::memory_order_relaxed);
          if (self.wantedQuantum_.exchange(frames, std::memory_order_relaxed) != frames) self.wake_();
        }
      }
      if (self.capture_)
        for (int c = 0; c < 2; ++c) {
          d[c].chunk->offset = 0;
          d[c].chunk->stride = sizeof(float);
          d[c].chunk->size = frames * uint32_t(sizeof(float));
        }
    }
    pw_stream_queue_buffer(self.stream_, b);
  }
  self.cyclesLeft_.fetch_add(1, std::memory_order_release);
}

void PipewireNode::update(pw_thread_loop* loop) {
  if (stream_ == nullptr) return;
  const bool streaming = streaming_.load(std::memory_order_acquire);
  const uint32_t mismatch = graphRateMismatch_.load(std::memory_order_relaxed);
  if (streaming && mismatch != 0) {
    if (mismatch != mismatchTold_)
      log_(prefix() + "keeps its pin stopped: the graph runs at " + std::to_string(mismatch) +
           " Hz, the stream's format at " + std::to_string(formatRate_.load(std::memory_order_relaxed)) + " Hz");
    mismatchTold_ = mismatch;
    closePin();
    wantedQuantum_ = 0;
    return;
  }
  mismatchTold_ = 0;
  if (!streaming) {
    closePin();
    wantedQuantum_ = 0;
  } else if (const uint32_t wanted = wantedQuantum_.exchange(0, std::memory_order_relaxed); wanted != 0) {
    // The running pin takes any quantum up to its largest in the process callback; a pin
    // opens (again) only for the first cycle, another graph rate or a longer quantum.
    const uint32_t rate = wantedRate_.load(std::memory_order_relaxed);
    if (!pin_ || rate != openRate_ || wanted > openMaxQuantum_) {
      closePin();
      openPin(wanted, rate);
    }
  }
  // The latency follows the quantum and the device's transfer length.
  if (pin_) {
    const uint32_t frames = latencyNow(liveQuantum_.load(std::memory_order_relaxed));
    if (frames != reportedLatency_) reportLatency(loop, frames);
  }
}

uint32_t PipewireNode::latencyNow(uint32_t quantum) const {
  const int32_t ms = context_ != nullptr ? context_->msPerTransfer.load(std::memory_order_relaxed)
                                         : driver::kDefaultUsbBufferMs;
  const uint32_t graphRate = openRate_ != 0 ? openRate_ : rate_;
  return nodeLatencyFrames(capture_, quantum, rate_ * uint32_t(ms) / 1000, rate_, graphRate);
}

void PipewireNode::reportLatency(pw_thread_loop* loop, uint32_t frames) {
  // The port's latency towards the device: a sink's input ports report it downstream (towards
  // the playback end), a source's output ports upstream (from the capture end).
  uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_latency_info info{};
  info.direction = capture_ ? SPA_DIRECTION_OUTPUT : SPA_DIRECTION_INPUT;
  info.min_rate = info.max_rate = frames;
  const spa_pod* params[1] = {spa_latency_build(&builder, SPA_PARAM_Latency, &info)};
  pw_thread_loop_lock(loop);
  const int result = pw_stream_update_params(stream_, params, 1);
  pw_thread_loop_unlock(loop);
  if (result >= 0) reportedLatency_ = frames;
}

void PipewireNode::openPin(uint32_t quantum, uint32_t graphRate) {
  const KsDataRange* range = nullptr;
  KsAudioDataFormat offered{};
  NtStatus status = intersectStereo(descriptor_, rate_, offered, range);
  std::unique_ptr<JackPin> pin;
  if (ntSuccess(status)) {
    // The ring is sized for the longest quantum the pin takes without opening again (in device
    // frames), so a new quantum changes only the edge's period.
    const uint32_t most = std::max(quantum, kMaxQuantum);
    JackPin::Format format;
    format.periodFrames = uint32_t((uint64_t(most) * rate_ + graphRate - 1) / graphRate);
    format.periodsPerFrame = JackPin::periodsPerFrameFor(format.periodFrames, rate_);
    format.bitsPerSample = offered.wave.bitsPerSample;
    // As the class driver does, a pin is created only on a factory that is published, and not
    // while the factory is being replaced.
    ks_.acquireDevice();
    PublishedFactory current;
    if (ks_.findEnabled(reference_, current) && current.handle == handle_)
      pin = JackPin::create(descriptor_, context_, format, status);
    else
      status = STATUS_OBJECT_NAME_NOT_FOUND;
    ks_.releaseDevice();
  }
  if (pin) status = pin->setDataFormat(*range);
  if (pin && ntSuccess(status)) status = pin->changeState(KsState::Run);
  if (!pin || !ntSuccess(status)) {
    pin.reset();
    if (!failureTold_) log_(prefix() + "pin " + std::to_string(descriptor_.id) + " cannot run (" + statusText(status) + ")");
    failureTold_ = true;
    return;
  }
  failureTold_ = false;
  const uint32_t most = std::max(quantum, kMaxQuantum);
  auto edge = std::make_unique<JackEdge>(*pin, context_, pair_ - 1, graphRate, quantum, most);
  pin_ = std::move(pin);
  edge_ = std::move(edge);
  openRate_ = graphRate;
  openMaxQuantum_ = most;
  liveQuantum_.store(quantum, std::memory_order_relaxed);
  liveRate_.store(graphRate, std::memory_order_relaxed);
  live_.store(edge_.get(), std::memory_order_seq_cst);
  const std::string rates = graphRate == rate_ ? "" : ", the graph at " + std::to_string(graphRate) + " Hz resampled to the device's " + std::to_string(rate_) + " Hz";
  log_(prefix() + "pin " + std::to_string(descriptor_.id) + " running, " + std::to_string(quantum) +
       " frames a cycle, latency " + std::to_string(latencyNow(quantum)) + " frames" + rates);
}

void PipewireNode::closePin() {
  if (!pin_) return;
  live_.store(nullptr, std::memory_order_seq_cst);
  waitOutOfProcess();
  const uint32_t id = pin_->id();
  const JackPin::Counters& c = pin_->counters();
  closedDropped_ += c.periodsDropped.load(std::memory_order_relaxed);
  closedSilent_ += c.periodsSilent.load(std::memory_order_relaxed);
  closedSkipped_ += c.framesSkipped.load(std::memory_order_relaxed);
  // What the edge saw at each glitch, for whoever looks into a gap later.
  if (edge_)
    for (const JackEdge::Glitch& g : edge_->glitches())
      log_(prefix() + "pin " + std::to_string(id) + " had " + JackEdge::describe(g));
  edge_.reset();
  pin_.reset();
  openRate_ = 0;
  openMaxQuantum_ = 0;
  liveQuantum_.store(0, std::memory_order_relaxed);
  liveRate_.store(0, std::memory_order_relaxed);
  log_(prefix() + "pin " + std::to_string(id) + " closed");
}

void PipewireNode::waitOutOfProcess() {
  // The process callback never waits, so a cycle that saw the edge ends soon; a data thread
  // held off the processor for a second is said so, and still waited for (the edge it uses
  // must not go).
  const uint64_t entered = cyclesEntered_.load(std::memory_order_seq_cst);
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  while (cyclesLeft_.load(std::memory_order_acquire) < entered) {
    if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      log_(prefix() + "a process cycle has run for more than 1 s; waiting for it before the pin closes");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

PipewireNode::Status PipewireNode::status() const {
  Status s;
  s.streaming = streaming_.load(std::memory_order_relaxed);
  s.dropped = closedDropped_;
  s.silent = closedSilent_;
  s.skipped = closedSkipped_;
  if (pin_) {
    const JackPin::Counters& c = pin_->counters();
    s.open = true;
    s.quantum = liveQuantum_.load(std::memory_order_relaxed);
    s.dropped += c.periodsDropped.load(std::memory_order_relaxed);
    s.silent += c.periodsSilent.load(std::memory_order_relaxed);
    s.skipped += c.framesSkipped.load(std::memory_order_relaxed);
    s.latencyFrames = latencyNow(s.quantum);
  }
  if (edge_) {
    s.ratio = edge_->ratio();
    s.fill = edge_->fillFrames();
    s.target = edge_->targetFill();
  }
  return s;
}

}  // namespace norix::host
