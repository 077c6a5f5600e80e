#include "host/jack_bridge.h"

#include <jack/jack.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "host/ks_host.h"
#include "host/log_text.h"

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


bool hasStreamingPins(const KsFilterDescriptor& descriptor) {
  return FilterBridge::hasPins(descriptor, JackSide::Playback) || FilterBridge::hasPins(descriptor, JackSide::Capture);
}

}  // namespace

// --- a device and the clients of its filters -----------------------------------------------

struct JackEndpoints::Device {
  std::shared_ptr<JackDeviceRef> ref = std::make_shared<JackDeviceRef>();
  bool dirty = true;
  // Two per published filter (playback, capture), in that order.
  std::vector<std::unique_ptr<FilterBridge>> bridges;
  // Connections of a replaced client's ports, by port name, for the clients that replace it.
  std::map<std::string, std::vector<std::string>> savedConnections;
};

// --- the bridge ---------------------------------------------------------------------------

JackEndpoints::JackEndpoints(Log log, Options options) : log_(std::move(log)), options_(std::move(options)) {
  if (!log_) log_ = [](const std::string&) {};
  hooks_.log = log_;
  hooks_.wake = [this] { wake(); };
  hooks_.serverName = options_.serverName;
  hooks_.retryMs = options_.retryMs;
  jack_set_error_function(&FilterBridge::libjackMessage);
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
  device->ref->instance = instance;
  device->ref->displayName = displayName;
  device->ref->ks = &ks;
  device->ref->context = &context;
  {
    std::lock_guard lock(requestMutex_);
    arrived_.insert_or_assign(instance, device->ref);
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
  std::shared_ptr<JackDeviceRef> ref;
  if (auto found = arrived_.find(instance); found != arrived_.end()) {
    ref = std::move(found->second);
    arrived_.erase(found);
  }
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  // The device's context goes when this returns: the bridge thread lets go of it, or, when a
  // JACK call holds that thread up, the device is detached from under it.
  if (handled_.wait_for(lock, std::chrono::milliseconds(kLeavingMs), [&] { return done_ >= ticket || stopping_; }))
    return;
  lock.unlock();
  log_("norixd: " + instance + ": JACK: the bridge is held up (the server has not answered for " +
       std::to_string(kLeavingMs) + " ms); the leaving device's pins close without it");
  if (ref) ref->detach(log_);
  log_("norixd: " + instance + ": JACK: the leaving device is detached; its clients close when the server answers");
}

bool JackEndpoints::settle() {
  std::unique_lock lock(requestMutex_);
  if (stopping_) return true;
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  if (handled_.wait_for(lock, std::chrono::milliseconds(kSettleMs), [&] { return done_ >= ticket || stopping_; }))
    return true;
  log_("norixd: JACK: the bridge did not settle within " + std::to_string(kSettleMs) + " ms");
  return false;
}

std::unique_lock<std::timed_mutex> JackEndpoints::lockState(const char* reader) const {
  std::unique_lock lock(stateMutex_, std::chrono::milliseconds(kSettleMs));
  if (!lock.owns_lock())
    log_(std::string("norixd: JACK: the bridge is held up (a JACK call has not returned for ") +
         std::to_string(kSettleMs) + " ms); " + reader + " left out");
  return lock;
}

std::string JackEndpoints::counterLines(const std::string& instance) const {
  const auto lock = lockState("its counters");
  std::string text;
  if (!lock.owns_lock()) return text;
  for (const auto& device : devices_) {
    if (device->ref->instance != instance || device->bridges.empty() || device->ref->detached) continue;
    // A device publishes one audio filter at a time: its clients' pins are the device's.
    const FilterBridge* sides[2] = {nullptr, nullptr};
    for (const auto& bridge : device->bridges) {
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
        std::erase_if(devices_, [&](const std::unique_ptr<Device>& d) { return d->ref->instance == name; });
      for (const std::string& name : changed)
        for (auto& device : devices_)
          if (device->ref->instance == name) device->dirty = true;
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
  {
    std::lock_guard lock(device.ref->lock);
    // A detached device is left as it is until it goes.
    if (device.ref->detached) return;
    for (PublishedFactory& factory : device.ref->ks->factories())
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
    log_("norixd: " + device.ref->instance + ": JACK client " + quoted(name) + " closed");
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
      if (!serverMissing_ || nowMs() >= nextAttemptMs_) {
        if (bridge->connect()) {
          serverMissing_ = false;
          bridge->restoreConnections(device.savedConnections);
        } else if (bridge->setUpFailed()) {
          nextAttemptMs_ = nowMs() + bridge->setUpRetryMs();
        } else {
          logServerMissing(false);
          nextAttemptMs_ = nowMs() + options_.retryMs;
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
    for (auto& bridge : device->bridges) {
      if (bridge->connected() || failed) continue;
      if (bridge->connect()) {
        if (serverMissing_) log_("norixd: JACK: server found; the audio endpoints are published again");
        serverMissing_ = false;
      } else if (bridge->setUpFailed()) {
        // The server answered: the others are tried on, this one again soon.
        const int64_t ms = bridge->setUpRetryMs();
        retryMs = retryMs == 0 ? ms : std::min(retryMs, ms);
      } else {
        failed = true;
      }
    }
  if (failed) {
    logServerMissing(false);
    nextAttemptMs_ = nowMs() + options_.retryMs;
  } else if (retryMs != 0) {
    nextAttemptMs_ = nowMs() + retryMs;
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
