#pragma once
// One appearance of a device and the cable it hangs on, as the plug manager and
// its admin commands share them. Calling context: ordinary threads.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_protocol.h"
#include "driver/context.h"
#include "host/control_server.h"
#include "host/ks_host.h"
#include "host/plug_manager.h"

namespace norix::host {

// The bus as one device instance sees it: the device while this appearance of
// it lasts, and a device that is gone afterwards, so that a removed instance
// still open by a client cannot reach the device's next appearance.
class InstanceBus final : public platform::UsbBus {
 public:
  explicit InstanceBus(std::shared_ptr<platform::UsbBus> device) : device_(std::move(device)) {}
  NtStatus submit(platform::UsbRequest& request) override {
    if (!present_.load(std::memory_order_acquire)) return STATUS_DEVICE_NOT_CONNECTED;
    return device_->submit(request);
  }
  void cancel(platform::UsbRequest& request) override { device_->cancel(request); }
  void detach() { present_.store(false, std::memory_order_release); }

 private:
  std::shared_ptr<platform::UsbBus> device_;
  std::atomic<bool> present_{true};
};

class PlugManager::Instance final : public ControlTarget, public std::enable_shared_from_this<Instance> {
 public:
  Instance(PlugManager& manager, std::shared_ptr<platform::UsbBus> device, std::string name,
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

  NtStatus deviceControl(platform::IoRequest& request) override { return context->deviceControl(request); }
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
  // Instance name of each identity seen on this cable ("USB\VID_xxxx&PID_xxxx", with
  // " firmware" in the firmware state); guarded by the manager's mutex.
  std::map<std::string, std::string> instanceNames;
};

}  // namespace norix::host
