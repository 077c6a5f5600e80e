#include "host/pipewire_endpoints.h"

#include <pipewire/pipewire.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "driver/context.h"
#include "host/ks_host.h"
#include "host/pipewire_node.h"

namespace norix::host {

using namespace norix::platform;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool hasStreamingPins(const KsFilterDescriptor& descriptor) {
  for (const KsPinDescriptor& pin : descriptor.pins)
    if (pin.streaming && pin.dispatch != nullptr) return true;
  return false;
}

uint32_t filterRate(const KsFilterDescriptor& descriptor) {
  for (const KsPinDescriptor& pin : descriptor.pins)
    if (pin.streaming && !pin.dataRanges.empty()) return pin.dataRanges.front().maximumSampleFrequency;
  return 0;
}

}  // namespace

struct PipewireEndpoints::Device {
  std::string instance;
  std::string displayName;
  HostKsDevice* ks = nullptr;
  driver::DeviceContext* context = nullptr;
  bool dirty = true;
  FilterFactoryHandle handle = 0;  // the filter the nodes belong to (0: none)
  uint32_t rate = 0;
  std::vector<std::unique_ptr<PipewireNode>> nodes;
};

struct PipewireEndpoints::CoreListener {
  spa_hook hook{};
};

PipewireEndpoints::PipewireEndpoints(Log log, Options options) : log_(std::move(log)), options_(options) {
  if (!log_) log_ = [](const std::string&) {};
  pw_init(nullptr, nullptr);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop_ = pw_thread_loop_new("norix pw loop", nullptr);
  if (loop_ != nullptr && pw_thread_loop_start(loop_) == 0)
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) log_("norixd: PipeWire: cannot start the client library's loop; no nodes are published");
  thread_ = std::thread([this] { run(); });
}

PipewireEndpoints::~PipewireEndpoints() {
  {
    std::lock_guard lock(requestMutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(stateMutex_);
    for (auto& device : devices_) dropNodes(*device);
    devices_.clear();
    disconnect();
  }
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void PipewireEndpoints::wake() {
  // Any thread, async-signal-safe.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

bool PipewireEndpoints::connected() const {
  std::lock_guard lock(stateMutex_);
  return core_ != nullptr && !daemonGone_.load();
}

void PipewireEndpoints::deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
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

void PipewireEndpoints::filtersChanged(const std::string& instance) {
  {
    std::lock_guard lock(requestMutex_);
    changed_.push_back(instance);
    ++requested_;
  }
  wake();
}

void PipewireEndpoints::deviceLeaving(const std::string& instance) {
  std::unique_lock lock(requestMutex_);
  if (stopping_) return;
  leavings_.push_back(instance);
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  handled_.wait(lock, [&] { return done_ >= ticket || stopping_; });
}

std::string PipewireEndpoints::counterLines(const std::string& instance) const {
  std::lock_guard lock(stateMutex_);
  std::string text;
  const Device* found = nullptr;
  for (const auto& device : devices_)
    if (device->instance == instance) found = device.get();
  if (found == nullptr) return text;
  for (bool capture : {false, true})
    for (uint32_t pair = 1; pair <= 4; ++pair) {
      const PipewireNode* node = nullptr;
      for (const auto& n : found->nodes)
        if (n->capture() == capture && n->pair() == pair) node = n.get();
      if (node == nullptr) continue;
      const PipewireNode::Status s = node->status();
      const std::string name = std::string(capture ? "pw-capture" : "pw-render") + std::to_string(pair);
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.6f", s.ratio);
      if (capture) {
        text += name + "-silent " + std::to_string(s.silent) + "\n";
        text += name + "-skipped " + std::to_string(s.skipped) + "\n";
      } else {
        text += name + "-dropped " + std::to_string(s.dropped) + "\n";
      }
      text += name + "-ratio " + ratio + "\n";
      text += name + "-fill " + std::to_string(s.fill) + "\n";
      text += name + "-target " + std::to_string(s.target) + "\n";
      text += name + "-quantum " + std::to_string(s.quantum) + "\n";
      text += name + "-latency " + std::to_string(s.latencyFrames) + "\n";
    }
  return text;
}

void PipewireEndpoints::onCoreError(void* data, uint32_t id, int, int res, const char*) {
  // The loop's thread. A broken connection to the daemon: the service thread starts over.
  auto& self = *static_cast<PipewireEndpoints*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) {
    self.daemonGone_ = true;
    self.wake();
  }
}

bool PipewireEndpoints::connect() {
  // Service thread, state lock held.
  if (core_ != nullptr) return true;
  if (context_ == nullptr) return false;
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ != nullptr) {
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &PipewireEndpoints::onCoreError;
      return e;
    }();
    coreListener_ = std::make_unique<CoreListener>();
    pw_core_add_listener(core_, &coreListener_->hook, &events, this);
  }
  pw_thread_loop_unlock(loop_);
  if (core_ == nullptr) return false;
  daemonGone_ = false;
  log_("norixd: PipeWire: connected to the daemon; the audio endpoints are published as nodes");
  missingTold_ = false;
  for (auto& device : devices_) device->dirty = true;
  return true;
}

void PipewireEndpoints::disconnect() {
  // Service thread, state lock held; the nodes are gone.
  if (core_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  spa_hook_remove(&coreListener_->hook);
  pw_core_disconnect(core_);
  pw_thread_loop_unlock(loop_);
  core_ = nullptr;
  coreListener_.reset();
}

void PipewireEndpoints::dropNodes(Device& device) {
  for (auto& node : device.nodes) node->destroyStream(loop_);
  if (!device.nodes.empty())
    log_("norixd: " + device.instance + ": PipeWire nodes removed (" + std::to_string(device.nodes.size()) + ")");
  device.nodes.clear();
  device.handle = 0;
}

void PipewireEndpoints::run() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(stateMutex_);
      if (core_ == nullptr && context_ != nullptr) timeout = int(std::max<int64_t>(0, nextAttemptMs_ - nowMs()));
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
        std::erase_if(devices_, [&](const std::unique_ptr<Device>& d) {
          if (d->instance != name) return false;
          dropNodes(*d);
          return true;
        });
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
  handled_.notify_all();
}

void PipewireEndpoints::work() {
  // Service thread, state lock held.
  if (core_ != nullptr && daemonGone_.load()) {
    for (auto& device : devices_) dropNodes(*device);
    disconnect();
    log_("norixd: PipeWire: the daemon went away; every pin is stopped, trying again every " +
         std::to_string(options_.retryMs / 1000) + " s");
    missingTold_ = true;
    nextAttemptMs_ = nowMs() + options_.retryMs;
  }
  if (core_ == nullptr && context_ != nullptr && nowMs() >= nextAttemptMs_) {
    if (!connect()) {
      if (!missingTold_)
        log_("norixd: PipeWire: no daemon answers; the audio endpoints wait for one, trying again every " +
             std::to_string(options_.retryMs / 1000) + " s");
      missingTold_ = true;
      nextAttemptMs_ = nowMs() + options_.retryMs;
    }
  }
  if (core_ == nullptr) return;
  for (auto& device : devices_)
    if (device->dirty) reconcile(*device);
  for (auto& device : devices_)
    for (auto& node : device->nodes) node->update(loop_);
}

void PipewireEndpoints::reconcile(Device& device) {
  device.dirty = false;
  // A device publishes one audio filter at a time; its pins are the device's nodes.
  PublishedFactory audio;
  bool found = false;
  for (PublishedFactory& factory : device.ks->factories())
    if (factory.enabled && factory.descriptor != nullptr && hasStreamingPins(*factory.descriptor)) {
      audio = std::move(factory);
      found = true;
      break;
    }
  if (found && audio.handle == device.handle && !device.nodes.empty()) return;
  dropNodes(device);
  if (!found) return;
  device.handle = audio.handle;
  device.rate = filterRate(*audio.descriptor);
  for (bool render : {true, false})
    for (const KsPinDescriptor& pin : audio.descriptor->pins) {
      if (!pin.streaming || pin.dispatch == nullptr || (pin.dataFlow == KsDataFlow::In) != render) continue;
      const uint32_t pair = pin.id / 4 + 1;
      auto node = std::make_unique<PipewireNode>(*device.ks, device.context, pin, audio.referenceString, audio.handle,
                                                 nodeNames(device.instance, device.displayName, !render, pair),
                                                 device.rate, [this] { wake(); }, log_);
      pw_thread_loop_lock(loop_);
      const bool made = node->createStream(core_);
      pw_thread_loop_unlock(loop_);
      if (!made) {
        log_("norixd: " + device.instance + ": PipeWire node \"" + node->names().name + "\" could not be made");
        continue;
      }
      device.nodes.push_back(std::move(node));
    }
  std::string list;
  for (const auto& node : device.nodes) list += (list.empty() ? "" : ", ") + node->names().name;
  log_("norixd: " + device.instance + ": PipeWire nodes at " + std::to_string(device.rate) + " Hz: " + list);
}

}  // namespace norix::host
