#include "host/jack_bridge.h"

#include <jack/jack.h>
#include <map>

#include "host/ks_host.h"
#include "host/log_text.h"

namespace norix::host {

using namespace norix::platform;

namespace {

// libjack reports every failed attempt to reach a server on standard error; the bridge says
// what matters in its own lines.
void quiet(const char*) {}


bool hasStreamingPins(const KsFilterDescriptor& descriptor) {
  return FilterBridge::hasPins(descriptor, JackSide::Playback) || FilterBridge::hasPins(descriptor, JackSide::Capture);
}

}  // namespace

// --- a device and the clients of its filters -----------------------------------------------

struct JackEndpoints::Device : EndpointPublisher::Device {
  // What its clients see of the device; a leaving device's thread may detach it.
  std::shared_ptr<JackDeviceRef> ref = std::make_shared<JackDeviceRef>();
  // Two per published filter (playback, capture), in that order.
  std::vector<std::unique_ptr<FilterBridge>> bridges;
  // Connections of a replaced client's ports, by port name, for the clients that replace it.
  std::map<std::string, std::vector<std::string>> savedConnections;
};

// --- the bridge ---------------------------------------------------------------------------

JackEndpoints::JackEndpoints(Log log, Options options)
    : EndpointPublisher(std::move(log), Names{"JACK", "server", "the bridge"}, options.retryMs),
      options_(std::move(options)) {
  hooks_.log = log_;
  hooks_.wake = [this] { wake(); };
  hooks_.serverName = options_.serverName;
  hooks_.retryMs = options_.retryMs;
  jack_set_error_function(&FilterBridge::libjackMessage);
  jack_set_info_function(&quiet);
  start();
}

JackEndpoints::~JackEndpoints() {
  stop();
  std::lock_guard lock(stateMutex_);
  devices_.clear();
}

std::unique_ptr<EndpointPublisher::Device> JackEndpoints::makeDevice() { return std::make_unique<Device>(); }

void JackEndpoints::deviceRecorded(EndpointPublisher::Device& entry) {
  auto& device = static_cast<Device&>(entry);
  device.ref->instance = device.instance;
  device.ref->displayName = device.displayName;
  device.ref->ks = device.ks;
  device.ref->context = device.context;
  std::lock_guard lock(arrivedMutex_);
  arrived_.insert_or_assign(device.instance, device.ref);
}

void JackEndpoints::leavingStarts(const std::string& instance) {
  std::lock_guard lock(arrivedMutex_);
  if (auto found = arrived_.find(instance); found != arrived_.end()) {
    leaving_.insert_or_assign(instance, std::move(found->second));
    arrived_.erase(found);
  }
}

void JackEndpoints::leavingEnds(const std::string& instance, bool heldUp) {
  std::shared_ptr<JackDeviceRef> ref;
  {
    std::lock_guard lock(arrivedMutex_);
    if (auto found = leaving_.find(instance); found != leaving_.end()) {
      ref = std::move(found->second);
      leaving_.erase(found);
    }
  }
  if (heldUp && ref) ref->detach(log_);
}

std::string JackEndpoints::counterLines(const std::string& instance) const {
  const auto lock = lockState("its counters");
  std::string text;
  if (!lock.owns_lock()) return text;
  for (const auto& entry : devices_) {
    const auto& device = static_cast<const Device&>(*entry);
    if (device.instance != instance || device.bridges.empty() || device.ref->detached) continue;
    // A device publishes one audio filter at a time: its clients' pins are the device's.
    const FilterBridge* sides[2] = {nullptr, nullptr};
    for (const auto& bridge : device.bridges) {
      const FilterBridge*& side = sides[bridge->side() == JackSide::Capture ? 1 : 0];
      if (side == nullptr) side = bridge.get();
    }
    FilterBridge::addCounterLines(text, sides[0], JackSide::Playback);
    FilterBridge::addCounterLines(text, sides[1], JackSide::Capture);
    break;
  }
  return text;
}

std::vector<JackEndpoints::ClientStatus> JackEndpoints::status() const {
  const auto lock = lockState("its status");
  std::vector<ClientStatus> out;
  if (!lock.owns_lock()) return out;
  for (const auto& device : devices_)
    for (const auto& bridge : static_cast<const Device&>(*device).bridges) out.push_back(bridge->status());
  return out;
}

bool JackEndpoints::waitingForServer() const {
  for (const auto& device : devices_)
    for (const auto& bridge : static_cast<const Device&>(*device).bridges)
      if (!bridge->connected()) return true;
  return false;
}

void JackEndpoints::service() {
  // A server that went away: every pin stops and every client goes, then the attempts start.
  bool gone = false;
  for (auto& device : devices_)
    for (auto& bridge : static_cast<Device&>(*device).bridges)
      if (bridge->connected() && bridge->serverGone()) {
        bridge->disconnect();
        gone = true;
      }
  if (gone) {
    tellServerMissing(true);
    scheduleRetry();
  }

  for (auto& device : devices_) {
    auto& d = static_cast<Device&>(*device);
    if (d.dirty) reconcile(d);
  }

  if (retryDue()) tryConnectAll();

  for (auto& device : devices_)
    for (auto& bridge : static_cast<Device&>(*device).bridges) bridge->update();
}

void JackEndpoints::reconcile(Device& device) {
  device.dirty = false;
  std::vector<PublishedFactory> audio;
  {
    std::lock_guard lock(device.ref->lock);
    // A detached device is left as it is until it goes.
    if (device.ref->detached) return;
    for (PublishedFactory& factory : device.ks->factories())
      if (factory.enabled && factory.descriptor != nullptr && hasStreamingPins(*factory.descriptor))
        audio.push_back(std::move(factory));
  }
  // Clients of filters that are gone close; their connections go to the filters' successors.
  bool saving = false;
  std::erase_if(device.bridges, [&](const std::unique_ptr<FilterBridge>& bridge) {
    for (const PublishedFactory& factory : audio)
      if (factory.handle == bridge->handle()) return false;
    if (!saving) device.savedConnections.clear();
    saving = true;
    bridge->saveConnections(device.savedConnections);
    const std::string name = bridge->status().name;
    bridge->disconnect();
    log_("norixd: " + device.instance + ": JACK client " + quoted(name) + " closed");
    return true;
  });
  for (const PublishedFactory& factory : audio) {
    for (JackSide side : {JackSide::Playback, JackSide::Capture}) {
      std::unique_ptr<FilterBridge> bridge;
      {
        // The factory's descriptor is the device's.
        std::lock_guard lock(device.ref->lock);
        if (device.ref->detached) return;
        if (!FilterBridge::hasPins(*factory.descriptor, side)) continue;
        bool known = false;
        for (const auto& b : device.bridges) known |= b->handle() == factory.handle && b->side() == side;
        if (known) continue;
        bridge = std::make_unique<FilterBridge>(hooks_, *device.ref, factory, side);
      }
      // While no server answers, a new filter waits for the next attempt.
      if (!serverMissing() || retryDue()) {
        if (bridge->connect()) {
          serverFound();
          bridge->restoreConnections(device.savedConnections);
        } else if (bridge->setUpFailed()) {
          scheduleRetry(bridge->setUpRetryMs());
        } else {
          tellServerMissing(false);
          scheduleRetry();
        }
      }
      device.bridges.push_back(std::move(bridge));
    }
  }
}

void JackEndpoints::tryConnectAll() {
  bool failed = false;
  int64_t retryMs = 0;
  for (auto& device : devices_)
    for (auto& bridge : static_cast<Device&>(*device).bridges) {
      if (bridge->connected() || failed) continue;
      if (bridge->connect()) {
        if (serverFound()) log_("norixd: JACK: server found; the audio endpoints are published again");
      } else if (bridge->setUpFailed()) {
        // The server answered: the others are tried on, this one again soon.
        const int64_t ms = bridge->setUpRetryMs();
        retryMs = retryMs == 0 ? ms : std::min(retryMs, ms);
      } else {
        failed = true;
      }
    }
  if (failed) {
    tellServerMissing(false);
    scheduleRetry();
  } else if (retryMs != 0) {
    scheduleRetry(retryMs);
  }
}

}  // namespace norix::host
