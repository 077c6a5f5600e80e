/*
 * Passes USB arrivals and departures from the libusb watch to the plug manager. An arrival only
 * queues a closure there; opening happens when the closure runs, and the opened device is returned
 * as the appearance's bus. Both paths share a location-keyed map, guarded by the mutex, through
 * which a departure finds the opened device.
 */
#include "host/usb_devices.h"

#include <libusb.h>

#include <cstdio>

#include "host/libusb_bus.h"
#include "host/plug_manager.h"

namespace norix::host {

namespace {

// The mask limits the output to four digits, so it fits the buffer: 0x1AB gives "01AB".
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

}  // namespace

std::unique_ptr<UsbDevices> UsbDevices::start(PlugManager& plug, UsbLog log, std::string& why) {
  std::unique_ptr<UsbDevices> devices(new UsbDevices(plug, std::move(log)));
  UsbDevices* self = devices.get();
  LibusbHost::Callbacks callbacks;
  callbacks.arrived = [self](libusb_device* device) { self->arrived(device); };
  callbacks.left = [self](libusb_device* device) { self->left(device); };
  devices->host_ = LibusbHost::start(std::move(callbacks), why);
  if (!devices->host_) return nullptr;
  return devices;
}

UsbDevices::~UsbDevices() {
  // Every device went with the plug manager's removal; the watch stops last.
  host_.reset();
}

void UsbDevices::arrived(libusb_device* device) {
  if (!watching_.load()) return;
  arrivals_.fetch_add(1);
  libusb_device_descriptor d{};
  libusb_get_device_descriptor(device, &d);
  const std::string location = LibusbHost::locationOf(device);
  const std::string label = "usb " + location + " " + hex4(d.idVendor) + ":" + hex4(d.idProduct);
  libusb_ref_device(device);  // until the plug-and-play thread has opened it
  plug_.usbArrived(location, [this, device, label, location]() -> std::optional<UsbAppearance> {
    std::string why;
    std::shared_ptr<LibusbDevice> opened = LibusbDevice::open(device, why);
    // Balances the reference taken in arrived(), whether or not the open succeeded.
    libusb_unref_device(device);
    if (!opened) {
      log_("norixd: " + label + ": " + why);
      return std::nullopt;
    }
    {
      std::lock_guard lock(mutex_);
      // Stored as a weak pointer, so this map never keeps a device open.
      open_[location] = opened;
    }
    UsbAppearance appearance;
    appearance.location = location;
    appearance.deviceDescriptor = opened->deviceDescriptor();
    appearance.bus = opened;
    return appearance;
  });
}

void UsbDevices::left(libusb_device* device) {
  if (!watching_.load()) return;
  const std::string location = LibusbHost::locationOf(device);
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(location);
    if (it != open_.end()) {
      // lock() gives null once the last owner has dropped the device; the pointer comparison
      // spares a different device opened at the same location.
      if (auto opened = it->second.lock(); opened && opened->device() == device) opened->disconnected();
      open_.erase(it);
    }
  }
  plug_.usbLeft(location);
}

}  // namespace norix::host
