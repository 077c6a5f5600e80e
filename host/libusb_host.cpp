/*
 * Watches the USB bus through libusb and reports the arrival and departure of devices listed in
 * the model table. start sets up the context, registers the hotplug callback and then starts a
 * thread that handles libusb's events. That thread also delivers the completions of transfers on
 * this context, so devices must be closed before the host is destroyed.
 */
#include "host/libusb_host.h"

#include <libusb.h>

#include "device/models.h"

namespace norix::host {

namespace {

std::string errorText(int code) { return libusb_strerror(libusb_error(code)); }

}  // namespace

struct LibusbHostAccess {
  // Called on the thread in start for devices already present, later on the event thread.
  // Returning 0 keeps the registration; 1 would end it.
  static int hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* data) {
    auto* host = static_cast<LibusbHost*>(data);
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != 0 || !LibusbHost::isFamily(d.idVendor, d.idProduct)) return 0;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      if (host->callbacks_.arrived) host->callbacks_.arrived(device);
    } else if (host->callbacks_.left) {
      host->callbacks_.left(device);
    }
    return 0;
  }
};

bool LibusbHost::isFamily(uint16_t vendor, uint16_t product) {
  for (const device::Model& model : device::models())
    if (model.vendorId == vendor && model.productId == product) return true;
  return false;
}

std::string LibusbHost::locationOf(libusb_device* device) {
  std::string text = std::to_string(libusb_get_bus_number(device));
  uint8_t ports[8];
  // Bus 1 with ports 4 and 2 gives "1-4.2". Without a port path, as for a root hub, the address is
  // used: "1-a7".
  const int count = libusb_get_port_numbers(device, ports, int(sizeof ports));
  for (int i = 0; i < count; ++i) text += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  if (count <= 0) text += "-a" + std::to_string(libusb_get_device_address(device));
  return text;
}

std::unique_ptr<LibusbHost> LibusbHost::start(Callbacks callbacks, std::string& why) {
  std::unique_ptr<LibusbHost> host(new LibusbHost());
  // Set before the registration, which already calls them.
  host->callbacks_ = std::move(callbacks);
  if (const int r = libusb_init(&host->context_); r != 0) {
    // A null context tells the destructor that there is nothing to exit.
    host->context_ = nullptr;
    why = "no USB bus (libusb: " + errorText(r) + ")";
    return nullptr;
  }
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    why = "this libusb cannot watch the bus for devices";
    return nullptr;
  }
  // The devices already plugged arrive during the registration, on this thread.
  if (const int r = libusb_hotplug_register_callback(
          host->context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
          LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &LibusbHostAccess::hotplug, host.get(), &host->hotplugHandle_);
      r != 0) {
    why = "cannot watch the USB bus (libusb: " + errorText(r) + ")";
    return nullptr;
  }
  host->watching_ = true;
  LibusbHost* self = host.get();
  host->events_ = std::thread([self] {
    while (!self->stopping_.load()) {
      // Wakes at least every 200 ms to look at stopping_ again.
      timeval tv{0, 200000};
      libusb_handle_events_timeout_completed(self->context_, &tv, nullptr);
    }
  });
  return host;
}

LibusbHost::~LibusbHost() {
  // The flag is set before the interrupt so that the woken loop ends. The thread is joined before
  // the context it uses goes away.
  stopping_.store(true);
  if (watching_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
  if (context_ != nullptr) libusb_interrupt_event_handler(context_);
  if (events_.joinable()) events_.join();
  if (context_ != nullptr) libusb_exit(context_);
}

}  // namespace norix::host
