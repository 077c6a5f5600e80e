#include "host/plug_manager.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/control_records.h"
#include "device/descriptors.h"
#include "device/hid_admin.h"
#include "driver/endpoints.h"
#include "host/driver_counters.h"

namespace norix::host {

using namespace norix::platform;

const char kServiceKeyPath[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";

namespace {

// What an injected transfer fault completes with: what the USB stack reports
// for a transfer that failed on the bus.
constexpr NtStatus kInjectedFaultStatus = STATUS_UNSUCCESSFUL;

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// The bus as one device instance sees it: the device while this appearance of
// it lasts, and a device that is gone afterwards, so that a removed instance
// still open by a client cannot reach the device's next appearance.
class InstanceBus final : public UsbBus {
 public:
  explicit InstanceBus(std::shared_ptr<device::VirtualDevice> device) : device_(std::move(device)) {}
  NtStatus submit(UsbRequest& request) override {
    if (!present_.load(std::memory_order_acquire)) return STATUS_DEVICE_NOT_CONNECTED;
    return device_->submit(request);
  }
  void cancel(UsbRequest& request) override { device_->cancel(request); }
  void detach() { present_.store(false, std::memory_order_release); }

 private:
  std::shared_ptr<device::VirtualDevice> device_;
  std::atomic<bool> present_{true};
};

std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool parseCount(const std::string& text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || n > 0xFFFFFFFFul || text[0] == '-') return false;
  value = uint32_t(n);
  return true;
}

}  // namespace

std::optional<MicSource> parseMicSource(const std::string& text, std::string& error) {
  MicSource source;
  if (text == "silence") return source;
  if (text == "loopback") {
    source.kind = MicSource::Kind::Loopback;
    return source;
  }
  if (text.rfind("sine:", 0) == 0) {
    source.kind = MicSource::Kind::Sine;
    const std::string rest = text.substr(5);
    char* end = nullptr;
    source.hz = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str() || !(source.hz > 0)) {
      error = "sine needs a frequency in Hz: " + text;
      return std::nullopt;
    }
    if (*end == ':') {
      const char* level = end + 1;
      source.dbfs = std::strtod(level, &end);
      if (end == level || *end != '\0' || source.dbfs > 0) {
        error = "sine level must be dBFS at most 0: " + text;
        return std::nullopt;
      }
    } else if (*end != '\0') {
      error = "not a sine source: " + text;
      return std::nullopt;
    }
    return source;
  }
  if (text.rfind("wav:", 0) == 0) {
    std::string why;
    auto wav = device::readWav(text.substr(4), &why);
    if (!wav || wav->channels == 0) {
      error = "cannot use " + text.substr(4) + ": " + (why.empty() ? "no channels" : why);
      return std::nullopt;
    }
    source.kind = MicSource::Kind::Wav;
    source.wav = std::make_shared<const device::WavData>(std::move(*wav));
    return source;
  }
  error = "unknown source (silence, sine:HZ[:DBFS], wav:FILE, loopback): " + text;
  return std::nullopt;
}

// --- one appearance of a device ------------------------------------------------------

class PlugManager::Instance final : public ControlTarget, public std::enable_shared_from_this<Instance> {
 public:
  Instance(PlugManager& manager, std::shared_ptr<device::VirtualDevice> device, std::string name,
           std::vector<std::string> hardwareIds)
      : manager(manager),
        name(std::move(name)),
        bus(std::move(device)),
        ks(bus, std::move(hardwareIds), this->name) {}

  ~Instance() override {
    if (context != nullptr) {
      // The class driver's remove, once the last handle is closed, then the record goes.
      context->remove();
      driver::DeviceContext::destroy(context);
      manager.log_("norixd: " + name + ": gone");
    }
    manager.instanceGone();
  }

  NtStatus deviceControl(IoRequest& request) override { return context->deviceControl(request); }
  std::string logName() const override { return name; }

  // Mirrors the published factories into the directory (on whatever thread changed them).
  void sync() {
    if (!published.load() || removed.load()) return;
    manager.directory_.publish(name, ks.factories(), shared_from_this());
  }

  PlugManager& manager;
  const std::string name;
  std::string instanceId;
  uint32_t generation = 0;
  device::DeviceMode mode = device::DeviceMode::Normal;
  InstanceBus bus;
  HostKsDevice ks;
  driver::DeviceContext* context = nullptr;
  std::atomic<bool> published{false};
  std::atomic<bool> removed{false};
};

struct PlugManager::Cable {
  uint32_t number = 0;
  CableOptions options;
  std::shared_ptr<device::VirtualDevice> device;
  // The device's HID firmware; it keeps the parameter block while norixd runs.
  std::shared_ptr<hid::HidProtocol> hid;
  std::shared_ptr<device::WavFileSink> recorder;
  std::shared_ptr<Instance> current;
};

// --- manager ---------------------------------------------------------------------------

PlugManager::PlugManager(driver::Driver& driver, LinuxKernel& kernel, DeviceDirectory& directory, Log log)
    : driver_(driver), kernel_(kernel), directory_(directory), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string&) {};
  pnp_ = std::thread([this] { pnpLoop(); });
}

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
    if (events_.empty()) return;
    auto event = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    event();
    lock.lock();
    ++handled_;
    changed_.notify_all();
  }
}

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

void PlugManager::arrive(Cable& cable) {
  const device::DescriptorSet descriptors = cable.device->descriptors();
  if (descriptors.device.size() < 14) return;
  const uint8_t* d = descriptors.device.data();
  const unsigned vendor = unsigned(d[8] | d[9] << 8);
  const unsigned product = unsigned(d[10] | d[11] << 8);
  const unsigned revision = unsigned(d[12] | d[13] << 8);
  const std::string idPart = "USB\\VID_" + hex4(vendor) + "&PID_" + hex4(product);
  std::vector<std::string> hardwareIds = {idPart + "&REV_" + hex4(revision), idPart};

  std::string name;
  {
    std::lock_guard lock(mutex_);
    name = "vdev" + std::to_string(nextInstance_++);
    ++liveInstances_;
  }
  auto instance = std::make_shared<Instance>(*this, cable.device, name, hardwareIds);
  instance->instanceId = idPart + "\\" + name;
  instance->generation = cable.device->generation();
  instance->mode = cable.device->mode();

  // Plug and play makes the device's hardware key before the driver starts it.
  const std::string enumKey = std::string(kEnumKeyRoot) + "\\" + hardwareIds[0] + "\\" + name;
  kernel_.createKey(enumKey);

  std::weak_ptr<Instance> weak = instance;
  instance->ks.onChange = [this, weak] {
    if (auto self = weak.lock()) {
      self->sync();
      if (endpoints_ != nullptr) endpoints_->filtersChanged(self->name);
    }
  };
  driver::DeviceContext* context = nullptr;
  const NtStatus added = driver::DeviceContext::add(driver_, instance->ks, context);
  if (!ntSuccess(added)) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", unsigned(added));
    log_("norixd: " + name + ": add failed with " + text);
    return;
  }
  instance->context = context;
  context->start();

  devices::DeviceRecord record;
  record.instanceId = instance->instanceId;
  record.hasService = true;
  record.service = kServiceName;
  record.hardwareIds = hardwareIds;
  record.hasFriendlyName = true;
  record.friendlyName = "norix " + std::string(cable.options.model->productName);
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
  log_("norixd: " + name + ": " + instance->instanceId + " " + std::string(cable.options.model->name) + " " +
       hex4(vendor) + ":" + hex4(product) + " \"" + record.friendlyName + "\", " + layoutText +
       ", interfaces: " + (interfaces.empty() ? "none" : interfaces));
  // Under the manager's lock: admin commands read `current` on their own thread.
  std::lock_guard lock(mutex_);
  cable.current = std::move(instance);
}

void PlugManager::leave(Cable& cable) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard lock(mutex_);
    instance = std::move(cable.current);
  }
  if (!instance) return;
  instance->removed = true;
  // Streams stop and status word 6 reads 1 before anything else changes.
  if (instance->context != nullptr) instance->context->surpriseRemoval();
  // The pins opened on the device close before its context can go.
  if (endpoints_ != nullptr) endpoints_->deviceLeaving(instance->name);
  directory_.removeDevice(instance->name);
  instance->bus.detach();
  const long open = instance.use_count() - 1;
  log_("norixd: " + instance->name + ": removed" +
       (open > 0 ? ", " + std::to_string(open) + " connection(s) still open" : ""));
  // The last connection to close (or this line) destroys the context.
  instance.reset();
}

bool PlugManager::plugCable(const CableOptions& options, std::string& error) {
  if (options.model == nullptr) {
    error = "no model";
    return false;
  }
  auto cable = std::make_shared<Cable>();
  cable->options = options;
  device::DeviceOptions deviceOptions;
  deviceOptions.clock = options.clock;
  cable->device = std::make_shared<device::VirtualDevice>(*options.model, deviceOptions);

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
  std::weak_ptr<Cable> weak = cable;
  cable->device->setPlugListener([this, weak](const device::PlugEvent& event) {
    if (auto c = weak.lock()) onPlugEvent(c, event);
  });
  // The first appearance goes through the plug-and-play thread like every later one.
  {
    std::lock_guard lock(mutex_);
    events_.push_back([this, cable] {
      if (!cable->current && cable->device->attached()) arrive(*cable);
    });
    ++queued_;
  }
  changed_.notify_all();
  drain();
  return true;
}

void PlugManager::removeAll() {
  std::vector<std::shared_ptr<Cable>> cables;
  {
    std::lock_guard lock(mutex_);
    cables = cables_;
  }
  if (cables.empty()) return;
  {
    std::lock_guard lock(mutex_);
    events_.push_back([this, cables] {
      for (const auto& cable : cables) leave(*cable);
    });
    ++queued_;
  }
  changed_.notify_all();
  drain();
  std::lock_guard lock(mutex_);
  for (const auto& cable : cables) {
    // Later plug events of these devices are not acted on.
    cable->device->setPlugListener({});
  }
}

std::shared_ptr<PlugManager::Cable> PlugManager::findCable(const std::string& selector, std::string& error) {
  std::lock_guard lock(mutex_);
  if (cables_.empty()) {
    error = "no virtual device";
    return nullptr;
  }
  if (selector.empty()) return cables_.front();
  for (const auto& cable : cables_)
    if ((cable->current && cable->current->name == selector) || std::to_string(cable->number) == selector)
      return cable;
  error = "no device " + selector;
  return nullptr;
}

std::string PlugManager::command(const std::string& line) {
  const std::vector<std::string> words = splitWords(line);
  if (words.empty()) return "error empty command";
  const std::string& verb = words[0];
  std::string error;

  if (verb == "list") {
    std::string text = "ok";
    std::lock_guard lock(mutex_);
    for (const auto& cable : cables_) {
      text += "\n" + std::to_string(cable->number) + " " + std::string(cable->options.model->name) + " ";
      if (!cable->current) {
        text += "unplugged";
        continue;
      }
      text += cable->current->name + " " +
              (cable->current->mode == device::DeviceMode::Firmware ? "firmware" : "normal");
    }
    return text;
  }

  if (verb == "plug") {
    // "plug": the first unplugged device comes back; "plug MODEL": a new device.
    if (words.size() >= 2) {
      const device::Model* model = device::findModel(words[1]);
      if (model == nullptr) return "error unknown model " + words[1];
      CableOptions options;
      {
        std::lock_guard lock(mutex_);
        if (!cables_.empty()) options = cables_.front()->options;
      }
      options.model = model;
      options.recordPath.clear();
      if (!plugCable(options, error)) return "error " + error;
      return "ok";
    }
    std::shared_ptr<Cable> detached;
    {
      std::lock_guard lock(mutex_);
      for (const auto& cable : cables_)
        if (!cable->device->attached()) {
          detached = cable;
          break;
        }
    }
    if (!detached) {
      CableOptions options;
      {
        std::lock_guard lock(mutex_);
        if (!cables_.empty()) options = cables_.front()->options;
      }
      if (options.model == nullptr) options.model = device::findModel("r700");
      options.recordPath.clear();
      if (!plugCable(options, error)) return "error " + error;
      return "ok";
    }
    detached->device->plug(detached->options.model->firmwareState ? device::DeviceMode::Firmware
                                                                   : device::DeviceMode::Normal);
    drain();
    return "ok";
  }

  if (device::isHidCommand(verb)) {
    return device::hidCommand(words, [this](const std::string& selector, std::string& why) {
      std::shared_ptr<Cable> cable = findCable(selector, why);
      if (cable && !cable->hid) why = "the device has no HID interface";
      return cable ? cable->hid : nullptr;
    });
  }

  const std::string selector = [&] {
    const size_t at = verb == "fail-input" || verb == "fail-output" || verb == "stall" ? 2 : 1;
    return words.size() > at ? words[at] : std::string();
  }();

  if (verb == "unplug" || verb == "firmware" || verb == "normal") {
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    if (verb == "unplug") {
      if (!cable->device->attached()) return "error device is not plugged";
      cable->device->unplug();
    } else {
      if (!cable->device->attached()) return "error device is not plugged";
      cable->device->reenumerate(verb == "firmware" ? device::DeviceMode::Firmware : device::DeviceMode::Normal);
    }
    drain();
    return "ok";
  }

  if (verb == "counters") {
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    std::shared_ptr<Instance> instance;
    {
      std::lock_guard lock(mutex_);
      instance = cable->current;
    }
    // Holding the instance keeps its context alive while the counters are read.
    if (!instance) return "error device is not plugged";
    if (instance->context == nullptr) return "error the driver did not add " + instance->name;
    std::string text = counterLines(*instance->context);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "ok\n" + text;
  }

  if (verb == "fail-input" || verb == "fail-output") {
    uint32_t count = 0;
    if (words.size() < 2 || !parseCount(words[1], count)) return "error " + verb + " needs a count";
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    if (verb == "fail-input")
      cable->device->failNextInputTransfers(count, kInjectedFaultStatus);
    else
      cable->device->failNextOutputTransfers(count, kInjectedFaultStatus);
    return "ok";
  }

  if (verb == "stall") {
    if (words.size() < 2) return "error stall needs an endpoint (in, out, int-in, int-out or an address)";
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    uint32_t address = 0;
    if (!parseCount(words[1], address)) {
      const device::DescriptorSet set = cable->device->descriptors();
      const device::ParsedConfiguration config =
          device::parseConfiguration(set.configuration.data(), set.configuration.size());
      const bool wantIn = words[1] == "in" || words[1] == "int-in";
      const uint8_t wantType = words[1] == "in" || words[1] == "out" ? 1 : 3;  // isochronous or interrupt
      if (words[1] != "in" && words[1] != "out" && words[1] != "int-in" && words[1] != "int-out")
        return "error unknown endpoint " + words[1];
      address = 0x100;
      for (const auto& interface : config.interfaces)
        for (const auto& endpoint : interface.endpoints)
          if (address == 0x100 && (endpoint.attributes & 3) == wantType && bool(endpoint.address & 0x80) == wantIn)
            address = endpoint.address;
      if (address == 0x100) return "error the device has no " + words[1] + " endpoint";
    }
    if (address > 0xFF) return "error endpoint address out of range";
    cable->device->stallEndpoint(uint8_t(address));
    char text[16];
    std::snprintf(text, sizeof text, "ok 0x%02X", address);
    return text;
  }

  return "error unknown command " + verb;
}

}  // namespace norix::host
