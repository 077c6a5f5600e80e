#pragma once
// norixd's real devices on the USB bus, handed to the plug manager.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/libusb_bus.h"
#include "host/libusb_host.h"

namespace norix::host {

class PlugManager;

// norixd's real devices: each family device on the bus is opened and claimed on
// the plug-and-play thread and served like a virtual one; a device that cannot
// be opened or claimed gets one line saying why, and the others are served.
class UsbDevices {
 public:
  // nullptr with `why` when there is no USB bus to watch; std::system_error without a thread.
  static std::unique_ptr<UsbDevices> start(PlugManager& plug, UsbLog log, std::string& why);
  ~UsbDevices();
  // From now on arrivals and departures are not passed on (norixd is stopping).
  void stopWatching() { watching_.store(false); }
  // Family devices that arrived so far, whether or not they could be taken.
  size_t arrivals() const { return arrivals_.load(); }

 private:
  UsbDevices(PlugManager& plug, UsbLog log) : plug_(plug), log_(std::move(log)) {}
  void arrived(libusb_device* device);
  void left(libusb_device* device);

  PlugManager& plug_;
  UsbLog log_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<LibusbDevice>> open_;  // by location
  std::atomic<bool> watching_{true};
  std::atomic<size_t> arrivals_{0};
  std::unique_ptr<LibusbHost> host_;
};

}  // namespace norix::host
