/*
 * Keeps a set of PipeWire streams in step with the audio filters that the devices publish. A pass
 * of service() tears everything down after a lost connection, reconnects when a retry is due,
 * rebuilds the nodes of devices marked dirty, then lets each node open or close its pin. Callbacks
 * on PipeWire's loop thread only set flags and wake the service thread, which does the actual work
 * under stateMutex_. Nodes are streams on the core, so they must go before the connection does.
 */
#include "host/pipewire_endpoints.h"

#include <pipewire/pipewire.h>
#include <cstdio>

#include "driver/context.h"
#include "host/ks_host.h"
#include "host/pipewire_node.h"

namespace norix::host {

using namespace norix::platform;

namespace {

bool hasStreamingPins(const KsFilterDescriptor& descriptor) {
  for (const KsPinDescriptor& pin : descriptor.pins)
    if (pin.streaming && pin.dispatch != nullptr) return true;
  return false;
}

// Takes the first data range of the first streaming pin that has one and applies that rate to the
// whole filter; 0 means no streaming pin lists a range.
uint32_t filterRate(const KsFilterDescriptor& descriptor) {
  for (const KsPinDescriptor& pin : descriptor.pins)
    if (pin.streaming && !pin.dataRanges.empty()) return pin.dataRanges.front().maximumSampleFrequency;
  return 0;
}

}  // namespace

struct PipewireEndpoints::Device : EndpointPublisher::Device {
  FilterFactoryHandle handle = 0;  // the filter the nodes belong to (0: none)
  uint32_t rate = 0;
  std::vector<std::unique_ptr<PipewireNode>> nodes;
};

// The core links this hook into its listener list by address, so it must stay in place until
// spa_hook_remove() has run.
struct PipewireEndpoints::CoreListener {
  spa_hook hook{};
};

PipewireEndpoints::PipewireEndpoints(Log log, Options options)
    : EndpointPublisher(std::move(log), Names{"PipeWire", "daemon", "the publisher"}, options.retryMs) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("norix pw loop", nullptr);
  // context_ stays null if either the loop or its thread fails, so this one pointer tells the rest
  // of the class whether connecting is possible at all.
  if (loop_ != nullptr && pw_thread_loop_start(loop_) == 0)
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) log_("norixd: PipeWire: cannot start the client library's loop; no nodes are published");
  // Comes last because service() works on loop_ and context_, which must be settled by then.
  start();
}

PipewireEndpoints::~PipewireEndpoints() {
  stop();
  {
    std::lock_guard lock(stateMutex_);
    for (auto& device : devices_) dropNodes(static_cast<Device&>(*device));
    devices_.clear();
    disconnect();
  }
  // The loop's thread has to end before the context it serves is destroyed, and the context goes
  // before the loop it was created on. The state lock is already released here.
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

std::unique_ptr<EndpointPublisher::Device> PipewireEndpoints::makeDevice() { return std::make_unique<Device>(); }

void PipewireEndpoints::dropDevice(EndpointPublisher::Device& device) { dropNodes(static_cast<Device&>(device)); }

bool PipewireEndpoints::connected() const {
  std::lock_guard lock(stateMutex_);
  return core_ != nullptr && !daemonGone_.load();
}

// Without a context no retry can succeed, so that case does not count as waiting.
bool PipewireEndpoints::waitingForServer() const { return core_ == nullptr && context_ != nullptr; }

std::string PipewireEndpoints::counterLines(const std::string& instance) const {
  // status() reads the node's pin and edge pointers, which the service thread replaces under this
  // same lock.
  std::lock_guard lock(stateMutex_);
  std::string text;
  const Device* found = nullptr;
  for (const auto& device : devices_)
    if (device->instance == instance) found = static_cast<const Device*>(device.get());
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
        // The node keeps one silent count for both directions; on the render side it is published
        // as "padded".
        text += name + "-padded " + std::to_string(s.silent) + "\n";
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
  // Other errors leave the connection up. The core is not torn down here, since this runs on the
  // loop's own thread; service() does it on its next pass.
  if (id == PW_ID_CORE && res == -EPIPE) {
    self.daemonGone_ = true;
    self.wake();
  }
}

bool PipewireEndpoints::connect() {
  // Service thread, state lock held.
  if (core_ != nullptr) return true;
  if (context_ == nullptr) return false;
  // Holding the loop lock keeps the loop's thread from dispatching events until the listener is
  // attached.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ != nullptr) {
    // The hook keeps a pointer to this table, so it needs static storage.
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
  serverFound();
  // Nodes of an earlier connection are gone, so each device must be reconciled again; service()
  // does so in the same pass.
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
  // destroyStream() closes the pin first and takes the loop lock itself.
  for (auto& node : device.nodes) node->destroyStream(loop_);
  if (!device.nodes.empty())
    log_("norixd: " + device.instance + ": PipeWire nodes removed (" + std::to_string(device.nodes.size()) + ")");
  device.nodes.clear();
  // Forgetting the handle keeps a later reconcile() from taking the filter as already published.
  device.handle = 0;
}

void PipewireEndpoints::service() {
  // Service thread, state lock held.
  if (core_ != nullptr && daemonGone_.load()) {
    for (auto& device : devices_) dropNodes(static_cast<Device&>(*device));
    disconnect();
    tellServerMissing(true);
    scheduleRetry();
  }
  if (core_ == nullptr && context_ != nullptr && retryDue()) {
    if (!connect()) {
      tellServerMissing(false);
      scheduleRetry();
    }
  }
  if (core_ == nullptr) return;
  for (auto& device : devices_)
    if (device->dirty) reconcile(static_cast<Device&>(*device));
  // A wake does not say which node caused it, so all are updated, including those just made above.
  for (auto& device : devices_)
    for (auto& node : static_cast<Device&>(*device).nodes) node->update(loop_);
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
  // The same filter with nodes in place keeps its streams and running pins undisturbed. If no node
  // could be made last time, the empty list lets this pass try again.
  if (found && audio.handle == device.handle && !device.nodes.empty()) return;
  dropNodes(device);
  if (!found) return;
  device.handle = audio.handle;
  device.rate = filterRate(*audio.descriptor);
  for (bool render : {true, false})
    for (const KsPinDescriptor& pin : audio.descriptor->pins) {
      // The first pass takes the pins with data flow In (render), the second the rest (capture).
      if (!pin.streaming || pin.dispatch == nullptr || (pin.dataFlow == KsDataFlow::In) != render) continue;
      // Four consecutive pin ids share a pair number: ids 0 to 3 give pair 1, id 6 gives 6 / 4 + 1
      // = 2. counterLines() looks up pairs 1 to 4 only.
      const uint32_t pair = pin.id / 4 + 1;
      auto node = std::make_unique<PipewireNode>(*device.ks, device.context, pin, audio.referenceString, audio.handle,
                                                 nodeNames(device.instance, device.displayName, !render, pair),
                                                 device.rate, [this] { wake(); }, log_);
      // createStream() expects the loop lock to be held by its caller, unlike destroyStream().
      pw_thread_loop_lock(loop_);
      const bool made = node->createStream(core_);
      pw_thread_loop_unlock(loop_);
      if (!made) {
        log_("norixd: " + device.instance + ": PipeWire node \"" + node->names().name + "\" could not be made");
        // One failed node is discarded and the device's other pins are still published.
        continue;
      }
      device.nodes.push_back(std::move(node));
    }
  std::string list;
  for (const auto& node : device.nodes) list += (list.empty() ? "" : ", ") + node->names().name;
  log_("norixd: " + device.instance + ": PipeWire nodes at " + std::to_string(device.rate) + " Hz: " + list);
}

}  // namespace norix::host
