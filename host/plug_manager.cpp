/*
 * Turns arrivals and departures of virtual and real USB devices into driver instances that clients
 * can open. Callers on other threads append closures to one queue, and a single thread runs them
 * in order, so publishing and removing instances happens there alone. publish() builds an instance
 * and leaveInstance() takes it down, for cables and USB locations alike. One mutex guards the
 * queue, the counters and the instance tables, and it is released while an event runs. Callers
 * that need the outcome wait in drain(), and destruction waits until the last instance has gone.
 */
#include "host/plug_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <sstream>

#include "common/control_records.h"
#include "device/descriptors.h"
#include "device/hid_admin.h"
#include "driver/endpoints.h"
#include "host/log_text.h"
#include "host/plug_instance.h"

namespace norix::host {

using namespace norix::platform;

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be visible in this source file alone.
const char kServiceKeyPath[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";

namespace {

// The mask keeps 16 bits, so the result is four digits and fits the buffer with its terminator:
// 0x1F gives "001F".
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

}  // namespace

// --- manager ---------------------------------------------------------------------------

PlugManager::PlugManager(driver::Driver& driver, LinuxKernel& kernel, DeviceDirectory& directory, Log log)
    : driver_(driver), kernel_(kernel), directory_(directory), log_(std::move(log)) {
  // Calling an empty std::function throws, so a missing log becomes one that does nothing. This
  // comes before the thread starts, because events log too.
  if (!log_) log_ = [](const std::string&) {};
  pnp_ = std::thread([this] { pnpLoop(); });
}

// The order matters: removeAll() needs the thread running to handle its event, and the thread is
// joined before the wait. Instances still held by open connections refer to this manager and use
// its log when they end, so the members must outlive them.
PlugManager::~PlugManager() {
  removeAll();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (pnp_.joinable()) pnp_.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return liveInstances_ == 0; });
}

// Runs from the instance's destructor, on whatever thread drops the last reference, so no caller
// may release an instance while holding the mutex. Notifying under the lock keeps the waiting
// manager destructor from finishing before notify_all() has returned.
void PlugManager::instanceGone() {
  std::lock_guard lock(mutex_);
  --liveInstances_;
  changed_.notify_all();
}

size_t PlugManager::liveInstances() const {
  std::lock_guard lock(mutex_);
  return liveInstances_;
}

void PlugManager::pnpLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !events_.empty(); });
    // An empty queue here means stopping_ woke the thread. Events queued before the stop still run
    // first.
    if (events_.empty()) return;
    auto event = std::move(events_.front());
    events_.pop_front();
    // Events take the mutex themselves and may wait for the driver, so it must be free while they
    // run.
    lock.unlock();
    event();
    lock.lock();
    // Counted only after the event has returned, so drain() sees finished work and not merely a
    // removed queue entry.
    ++handled_;
    changed_.notify_all();
  }
}

// The target is fixed on entry: with 7 queued and 5 handled it waits for the 7th, and events added
// later do not prolong it. It must not be called from an event, which would wait for its own
// completion, nor with the mutex held.
void PlugManager::drain() {
  std::unique_lock lock(mutex_);
  const uint64_t target = queued_;
  changed_.wait(lock, [&] { return handled_ >= target || stopping_; });
}

void PlugManager::onPlugEvent(const std::shared_ptr<Cable>& cable, const device::PlugEvent& event) {
  // The device's thread must not wait for the driver: the event goes to the plug-and-play thread.
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const bool arrived = event.kind == device::PlugEvent::Kind::Arrived;
  const uint32_t generation = event.generation;
  // The generation tells late events from current ones. If generation 5 is already published, a
  // departure of 4 is ignored and an arrival of 5 does nothing, while an arrival of 6 first
  // removes 5. The captured cable pointer keeps the cable alive until the event has run.
  events_.push_back([this, cable, arrived, generation] {
    if (!arrived) {
      if (cable->current && cable->current->generation == generation) leave(*cable);
      return;
    }
    if (cable->current && cable->current->generation == generation) return;  // already published
    if (cable->current) leave(*cable);
    arrive(*cable);
  });
  ++queued_;
  changed_.notify_all();
}

// The common input of publish(), filled from a cable or from a USB device. The USB path leaves
// generation and mode at their defaults.
struct PlugManager::Appearance {
  std::shared_ptr<platform::UsbBus> bus;
  std::vector<uint8_t> deviceDescriptor;
  std::string name;           // instance name: names its folder and hardware key
  std::string modelText;      // what the arrival line calls the device
  std::string productName;    // of the friendly name
  uint32_t generation = 0;
  device::DeviceMode mode = device::DeviceMode::Normal;
};

namespace {

struct Identity {
  unsigned vendor = 0, product = 0, revision = 0;
  std::string idPart;  // "USB\VID_xxxx&PID_xxxx"
};

// Reads the little-endian ids of a USB device descriptor; bytes 0x34 0x12 at offset 8 give vendor
// 0x1234. The last byte read is at offset 13, hence the minimum of 14; anything shorter gives no
// identity and so no instance.
std::optional<Identity> identityOf(const std::vector<uint8_t>& device) {
  if (device.size() < 14) return std::nullopt;
  const uint8_t* d = device.data();
  Identity id;
  id.vendor = unsigned(d[8] | d[9] << 8);
  id.product = unsigned(d[10] | d[11] << 8);
  id.revision = unsigned(d[12] | d[13] << 8);
  id.idPart = "USB\\VID_" + hex4(id.vendor) + "&PID_" + hex4(id.product);
  return id;
}

}  // namespace

// The cable must have no current instance on entry. The assignment at the end is made under the
// mutex, and releasing an old instance there would lock that mutex a second time through
// instanceGone().
void PlugManager::arrive(Cable& cable) {
  const device::DescriptorSet descriptors = cable.device->descriptors();
  const std::optional<Identity> id = identityOf(descriptors.device);
  if (!id) return;

  // The same device on the same cable keeps its instance name (and with it its instance id,
  // hardware key and device folder) from one appearance to the next, as plug and play does;
  // another identity on the cable, or the device in its firmware state (another function,
  // with only the control device), is an instance of its own.
  const std::string identity = id->idPart + (cable.device->mode() == device::DeviceMode::Firmware ? " firmware" : "");
  Appearance appearance;
  {
    std::lock_guard lock(mutex_);
    // A first identity may get "vdev1" and the same ids in the firmware state "vdev2"; back in the
    // normal state the lookup finds "vdev1" again and the counter does not move.
    auto known = cable.instanceNames.find(identity);
    if (known == cable.instanceNames.end())
      known = cable.instanceNames.emplace(identity, "vdev" + std::to_string(nextInstance_++)).first;
    appearance.name = known->second;
  }
  appearance.bus = cable.device;
  appearance.deviceDescriptor = descriptors.device;
  appearance.modelText = std::string(cable.options.model->name);
  appearance.productName = std::string(cable.options.model->productName);
  appearance.generation = cable.device->generation();
  appearance.mode = cable.device->mode();
  // Called without the mutex, which publish() takes itself, as does the destructor of an instance
  // the driver refuses.
  std::shared_ptr<Instance> instance = publish(appearance);
  if (!instance) return;
  // Under the manager's lock: admin commands read `current` on their own thread.
  std::lock_guard lock(mutex_);
  cable.current = std::move(instance);
}

std::shared_ptr<PlugManager::Instance> PlugManager::publish(const Appearance& appearance) {
  const std::optional<Identity> id = identityOf(appearance.deviceDescriptor);
  if (!id) return nullptr;
  const unsigned vendor = id->vendor;
  const unsigned product = id->product;
  const std::string& idPart = id->idPart;
  // The more specific id, with the revision, comes first, and the hardware key below is built from
  // that entry. The instance id uses the form without the revision.
  std::vector<std::string> hardwareIds = {idPart + "&REV_" + hex4(id->revision), idPart};
  const std::string& name = appearance.name;
  {
    std::lock_guard lock(mutex_);
    // Counted before construction because the destructor always counts down, also when the driver
    // refuses the device and the instance ends in this function.
    ++liveInstances_;
  }
  auto instance = std::make_shared<Instance>(*this, appearance.bus, name, hardwareIds);
  instance->instanceId = idPart + "\\" + name;
  instance->generation = appearance.generation;
  instance->mode = appearance.mode;

  // Plug and play makes the device's hardware key before the driver starts it.
  const std::string enumKey = std::string(kEnumKeyRoot) + "\\" + hardwareIds[0] + "\\" + name;
  kernel_.createKey(enumKey);

  // The callback is stored inside the instance it refers to. A shared pointer would make the
  // instance own itself, so it would not be destroyed and the manager's destructor would wait
  // forever.
  std::weak_ptr<Instance> weak = instance;
  instance->ks.onChange = [this, weak] {
    if (auto self = weak.lock()) {
      self->sync();
      if (endpoints_ != nullptr) endpoints_->filtersChanged(self->name);
    }
  };
  driver::DeviceContext* context = nullptr;
  const NtStatus added = driver::DeviceContext::add(driver_, instance->ks, context);
  // The instance's context is still null here, so its destructor skips the driver's remove and
  // only lowers the count.
  if (!ntSuccess(added)) {
    log_("norixd: " + name + ": add failed with " + statusText(added));
    return nullptr;
  }
  instance->context = context;
  context->start();

  devices::DeviceRecord record;
  record.instanceId = instance->instanceId;
  record.hasService = true;
  record.service = kServiceName;
  record.hardwareIds = hardwareIds;
  record.hasFriendlyName = true;
  record.friendlyName = "norix " + appearance.productName;
  // Read after add and start, so that a display name stored during either is found. Without a
  // registry, or with the value absent or empty, the name built from the product name stays.
  if (RegistryStore* registry = kernel_.registry()) {
    RegistryHive hive;
    std::string key;
    std::string display;
    if (RegistryStore::parsePath(enumKey, hive, key) &&
        registry->getString(hive, key, driver::kDisplayNameValue, display) == RegStatus::Ok && !display.empty())
      record.friendlyName = display;
  }
  std::string error;
  if (!directory_.addDevice(record, name, error)) log_("norixd: " + name + ": " + error);
  // sync() does nothing until this flag is set, so factory changes during start were not mirrored.
  // The explicit call that follows publishes whatever factories exist by now.
  instance->published = true;
  instance->sync();
  if (endpoints_ != nullptr) endpoints_->deviceArrived(name, record.friendlyName, instance->ks, *context);

  std::string interfaces;
  for (const PublishedFactory& factory : instance->ks.factories()) {
    if (!factory.enabled) continue;
    if (!interfaces.empty()) interfaces += ", ";
    interfaces += factory.referenceString;
  }
  const driver::LayoutInfo& layout = driver::layoutInfo(context->layout);
  const std::string layoutText = context->controlOnly()
                                     ? "control-only (firmware state)"
                                     : "layout " + std::to_string(int(context->layout)) + " (" + layout.filterName + ")";
  log_("norixd: " + name + ": " + instance->instanceId + " " + appearance.modelText + " " + hex4(vendor) + ":" +
       hex4(product) + " \"" + record.friendlyName + "\", " + layoutText +
       ", interfaces: " + (interfaces.empty() ? "none" : interfaces));
  return instance;
}

// The pointer is moved out under the mutex, so other threads see an empty cable at once, but the
// instance is taken down after the lock is released because its destructor needs the same mutex. A
// cable without an instance is fine: leaveInstance() ignores null.
void PlugManager::leave(Cable& cable) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard lock(mutex_);
    instance = std::move(cable.current);
  }
  leaveInstance(std::move(instance));
}

void PlugManager::leaveInstance(std::shared_ptr<Instance> instance) {
  if (!instance) return;
  // Set first, so that a factory change caused by the teardown cannot make sync() publish the
  // instance again.
  instance->removed = true;
  // Streams stop and status word 6 reads 1 before anything else changes.
  if (instance->context != nullptr) instance->context->surpriseRemoval();
  // The pins opened on the device close before its context can go.
  if (endpoints_ != nullptr) endpoints_->deviceLeaving(instance->name);
  directory_.removeDevice(instance->name);
  // Only new transfers are refused from here on; cancel() still reaches the device for requests
  // submitted earlier.
  instance->bus.detach();
  // One reference is this function's own, so a count of 3 is logged as 2 connections. This relies
  // on callers moving their pointer in and keeping no copy. The number serves the log line alone.
  const long open = instance.use_count() - 1;
  log_("norixd: " + instance->name + ": removed" +
       (open > 0 ? ", " + std::to_string(open) + " connection(s) still open" : ""));
  // The last connection to close (or this line) destroys the context.
  instance.reset();
}

// Opening is left to the event, so the caller does not wait for it and it comes after the
// departures queued before. The instance name follows from the location, so a device at the same
// port gets the same name again.
void PlugManager::usbArrived(const std::string& location, std::function<std::optional<UsbAppearance>()> open) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  events_.push_back([this, location, open = std::move(open)] {
    // Taken out of the table under the lock and removed outside it. The slot is therefore empty
    // when the new instance is stored at the end, and no instance is destroyed with the mutex
    // held.
    std::shared_ptr<Instance> stale;
    {
      std::lock_guard lock(mutex_);
      auto it = usbInstances_.find(location);
      if (it != usbInstances_.end()) {
        stale = std::move(it->second);
        usbInstances_.erase(it);
      }
    }
    leaveInstance(std::move(stale));  // a departure the bus did not report
    std::optional<UsbAppearance> opened = open();
    if (!opened) return;
    const std::optional<Identity> id = identityOf(opened->deviceDescriptor);
    const device::Model* model = nullptr;
    // The first model with the same vendor and product ids supplies the product name. A device
    // that matches none is still published, under the general name.
    for (const device::Model& m : device::models())
      if (id && m.vendorId == id->vendor && m.productId == id->product && model == nullptr) model = &m;
    Appearance appearance;
    appearance.bus = opened->bus;
    appearance.deviceDescriptor = opened->deviceDescriptor;
    appearance.name = "usb-" + location;
    appearance.modelText = "USB device at " + location;
    appearance.productName = model != nullptr ? std::string(model->productName) : "USB audio";
    std::shared_ptr<Instance> instance = publish(appearance);
    if (!instance) return;
    std::lock_guard lock(mutex_);
    usbInstances_[location] = std::move(instance);
  });
  ++queued_;
  changed_.notify_all();
}

void PlugManager::usbLeft(const std::string& location) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  events_.push_back([this, location] {
    std::shared_ptr<Instance> instance;
    {
      std::lock_guard lock(mutex_);
      auto it = usbInstances_.find(location);
      // Nothing is served at this location if the device could not be opened, the driver refused
      // it, or it was removed already.
      if (it == usbInstances_.end()) return;
      instance = std::move(it->second);
      usbInstances_.erase(it);
    }
    leaveInstance(std::move(instance));
  });
  ++queued_;
  changed_.notify_all();
}

size_t PlugManager::usbDevices() const {
  std::lock_guard lock(mutex_);
  return usbInstances_.size();
}

// Returns false only when the virtual device or its recording cannot be made, which is before the
// cable joins the list. A device the driver refuses is logged and the result is still true, with
// the cable left without an instance.
bool PlugManager::plugCable(const CableOptions& options, std::string& error) {
  if (options.model == nullptr) {
    error = "no model";
    return false;
  }
  auto cable = std::make_shared<Cable>();
  cable->options = options;
  device::DeviceOptions deviceOptions;
  deviceOptions.clock = options.clock;
  deviceOptions.clockPpm = options.clockPpm;
  try {
    cable->device = std::make_shared<device::VirtualDevice>(*options.model, deviceOptions);
  } catch (const std::system_error& e) {
    error = std::string("no thread for the device's clock (") + e.what() + ")";
    return false;
  }

  const device::Model& model = *options.model;
  const MicSource& mic = options.mic;
  for (uint32_t channel = 0; channel < model.inputChannels; ++channel) {
    device::Source source;
    switch (mic.kind) {
      case MicSource::Kind::Silence:
        source = device::Source::silence();
        break;
      case MicSource::Kind::Sine:
        source = device::Source::sine(mic.hz, mic.dbfs);
        break;
      case MicSource::Kind::Wav:
        // Inputs wrap around the file's channels: with a stereo file, inputs 0, 1, 2 and 3 take
        // channels 0, 1, 0 and 1. Loopback wraps around the device's outputs in the same way.
        source = device::Source::wavFile(mic.wav, uint16_t(channel % mic.wav->channels));
        break;
      case MicSource::Kind::Loopback:
        source = device::Source::loopback(uint8_t(channel % model.outputChannels));
        break;
    }
    cable->device->setSource(channel, source);
  }
  if (!options.recordPath.empty()) {
    auto sink = std::make_shared<device::WavFileSink>();
    if (!sink->open(options.recordPath, cable->device->outputRate(), model.outputChannels, model.containerBytes)) {
      error = "cannot write " + options.recordPath;
      return false;
    }
    cable->recorder = sink;
    cable->device->setSink(sink);
  }

  {
    std::lock_guard lock(mutex_);
    cable->number = uint32_t(cables_.size() + 1);
    cables_.push_back(cable);
  }
  if (options.model->hid) cable->hid = device::attachHidProtocol(*cable->device, cable->number);
  // The cable owns the device and the device keeps this listener, so a shared pointer here would
  // hold both alive in a cycle.
  std::weak_ptr<Cable> weak = cable;
  cable->device->setPlugListener([this, weak](const device::PlugEvent& event) {
    if (auto c = weak.lock()) onPlugEvent(c, event);
  });
  // The first appearance goes through the plug-and-play thread like every later one.
  {
    std::lock_guard lock(mutex_);
    // The listener is already set, so a plug event may have published the device first; the check
    // for a current instance prevents a second one.
    events_.push_back([this, cable] {
      if (!cable->current && cable->device->attached()) arrive(*cable);
    });
    ++queued_;
  }
  changed_.notify_all();
  drain();
  return true;
}

bool PlugManager::resetToFirstCable() {
  std::shared_ptr<Cable> first;
  std::vector<std::shared_ptr<Cable>> later;
  {
    std::lock_guard lock(mutex_);
    if (cables_.empty()) return false;
    first = cables_.front();
    later.assign(cables_.begin() + 1, cables_.end());
  }
  if (!later.empty()) {
    {
      std::lock_guard lock(mutex_);
      // Runs as an event because the cables' current instances change only on that thread.
      // Stopping all streams together first leaves little waiting for the removals that follow one
      // by one.
      events_.push_back([this, later] {
        stopAllStreams(later);
        for (const auto& cable : later) leave(*cable);
      });
      ++queued_;
    }
    changed_.notify_all();
    drain();
    std::lock_guard lock(mutex_);
    for (const auto& cable : later) cable->device->setPlugListener({});
    // Only the cables in the snapshot are erased. The mutex was free during the wait, so a cable
    // added meanwhile must stay.
    std::erase_if(cables_, [&](const std::shared_ptr<Cable>& cable) {
      return std::find(later.begin(), later.end(), cable) != later.end();
    });
  }

  // The result is kept because the faults are gone after this call, yet a device that had a stall
  // must still arrive anew below.
  const bool stalled = first->device->clearFaults();
  if (first->hid) first->hid->reset();
  const device::DeviceMode plugged =
      first->options.model->firmwareState ? device::DeviceMode::Firmware : device::DeviceMode::Normal;
  bool asPlugged;
  {
    std::lock_guard lock(mutex_);
    asPlugged = first->current && first->current->mode == plugged;
  }
  // Any one reason is enough for a new appearance: no instance or one in the wrong mode, a stall
  // just cleared, or a detached device.
  if (!asPlugged || stalled || !first->device->attached()) {
    first->device->plug(plugged);
    drain();
  }

  std::lock_guard lock(mutex_);
  if (!first->current) return true;  // the driver refused the device: it stays without an instance
  const std::string& name = first->current->name;
  // Erasing yields the next position, so the loop header has no increment. If "vdev1" is the name
  // kept, the digits after its four letters give 1 and the next new identity becomes "vdev2".
  for (auto it = first->instanceNames.begin(); it != first->instanceNames.end();)
    it = it->second == name ? std::next(it) : first->instanceNames.erase(it);
  // Names are "vdev" and the order they were given in.
  nextInstance_ = uint32_t(std::strtoul(name.c_str() + 4, nullptr, 10)) + 1;
  return true;
}

void PlugManager::stopAllStreams(const std::vector<std::shared_ptr<Cable>>& cables) {
  // These references keep each context alive while its stop runs without the mutex. They are gone
  // on return, so they do not add to the connection count that leaveInstance() logs.
  std::vector<std::shared_ptr<Instance>> instances;
  {
    std::lock_guard lock(mutex_);
    for (const auto& cable : cables)
      if (cable->current && cable->current->context != nullptr) instances.push_back(cable->current);
  }
  // Each stop waits for its device's cancelled transfers; the devices wait side by side.
  std::vector<std::thread> stoppers;
  // With one thread per device the total wait is about that of the slowest, not the sum.
  // leaveInstance() calls surpriseRemoval() on the same contexts again later.
  for (const auto& instance : instances) {
    try {
      stoppers.emplace_back([instance] { instance->context->surpriseRemoval(); });
    } catch (const std::system_error&) {
      instance->context->surpriseRemoval();  // no thread to be had: this one waits here
    }
  }
  // Each thread must be joined before the vector goes, since destroying a joinable std::thread
  // ends the program.
  for (std::thread& t : stoppers) t.join();
}

void PlugManager::removeAll() {
  std::vector<std::shared_ptr<Cable>> cables;
  {
    std::lock_guard lock(mutex_);
    cables = cables_;
    if (cables.empty() && usbInstances_.empty()) return;
  }
  {
    std::lock_guard lock(mutex_);
    events_.push_back([this, cables] {
      // USB instances are collected when the event runs, not when it is queued, so those published
      // by earlier events in the queue are included. Their streams stop one after another in
      // leaveInstance(), as stopAllStreams() covers cables only.
      std::vector<std::shared_ptr<Instance>> usb;
      {
        std::lock_guard lock(mutex_);
        for (auto& [location, instance] : usbInstances_) usb.push_back(std::move(instance));
        usbInstances_.clear();
      }
      stopAllStreams(cables);
      for (const auto& cable : cables) leave(*cable);
      for (auto& instance : usb) leaveInstance(std::move(instance));
    });
    ++queued_;
  }
  changed_.notify_all();
  drain();
  // The cables themselves stay in the list, so a second call queues the event again and finds no
  // instances to remove.
  std::lock_guard lock(mutex_);
  for (const auto& cable : cables) {
    // Later plug events of these devices are not acted on.
    cable->device->setPlugListener({});
  }
}

}  // namespace norix::host
