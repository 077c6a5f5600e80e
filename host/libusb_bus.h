#pragma once
// Real devices of the family on the machine's USB bus, through libusb and the
// kernel's usbfs. `LibusbHost` owns the libusb context, its event thread (every
// transfer completes there, once, through the request's completion routine) and
// the hot-plug watch for the family's vendor and product ids; `LibusbDevice` is
// one opened device behind the driver core's bus seam, with its audio and HID
// interfaces claimed (kernel drivers detached, and given back when it closes).
//
// Calling context: `submit` and `cancel` from any thread; the completion
// routines run on the event thread. Selections, pipe resets and aborts wait for
// the kernel and complete on the submitting thread before `submit` returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/usb.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace norix::host {

using UsbLog = std::function<void(const std::string&)>;

// libusb status of a finished transfer as the driver core reads it.
NtStatus ntStatusOfTransfer(int libusbTransferStatus);

class LibusbDevice final : public platform::UsbBus {
 public:
  // Opens `device` and claims its audio and HID interfaces. nullptr with `why`
  // (one line naming the interface and the reason) when it cannot.
  static std::shared_ptr<LibusbDevice> open(libusb_device* device, std::string& why);
  // Cancels what is still in flight and waits for it, releases the interfaces
  // and hands them back to the kernel drivers that held them, then closes.
  // Never on the event thread.
  ~LibusbDevice() override;

  NtStatus submit(platform::UsbRequest& request) override;
  void cancel(platform::UsbRequest& request) override;

  // The device left the bus: later submissions are refused.
  void disconnected() { gone_.store(true, std::memory_order_release); }

  // "1-4.2": bus number and port path, the device's place on the machine.
  const std::string& location() const { return location_; }
  const std::vector<uint8_t>& deviceDescriptor() const { return deviceDescriptor_; }
  const std::vector<uint8_t>& configurationDescriptor() const { return configDescriptor_; }
  libusb_device* device() const { return device_; }

 private:
  struct Flight;
  struct Claim {
    int number;
    bool detached;  // a kernel driver held it; it gets it back
  };
  struct Endpoint {
    uint8_t address;
    uint8_t type;  // libusb transfer type
    uint16_t maxPacket;
    uint8_t interval;
    uint8_t interfaceNumber;
  };

  LibusbDevice(libusb_device* device, libusb_device_handle* handle);
  static void transferDone(libusb_transfer* transfer);
  void finish(Flight& flight);

  NtStatus selectConfiguration(platform::Urb& urb);
  NtStatus selectInterface(platform::Urb& urb);
  NtStatus resetPipe(platform::Urb& urb);
  NtStatus abortPipe(platform::Urb& urb);
  bool claim(int number, std::string& why);
  // The endpoints of one interface at one alternate setting, from the configuration.
  std::vector<Endpoint> endpointsOf(uint8_t interfaceNumber, uint8_t alternate, platform::UsbInterfaceInfo* info) const;
  NtStatus submitTransfer(platform::UsbRequest& request);
  void completeNow(platform::UsbRequest& request, NtStatus status);

  libusb_device* device_;
  libusb_device_handle* handle_;
  std::string location_;
  std::vector<uint8_t> deviceDescriptor_;
  std::vector<uint8_t> configDescriptor_;
  std::vector<Claim> claims_;
  std::atomic<bool> gone_{false};

  std::mutex mutex_;  // guards what follows
  std::map<platform::PipeHandle, Endpoint> pipes_;
  // One libusb transfer per driver request, made at its first submission and reused.
  std::map<platform::UsbRequest*, std::unique_ptr<Flight>> flights_;
  uint32_t inFlight_ = 0;
  std::condition_variable idle_;
};

class LibusbHost {
 public:
  struct Callbacks {
    // On the event thread: a device of the family arrived (the reference is
    // the callee's for the call only) or left. Neither may wait for transfers.
    std::function<void(libusb_device*)> arrived;
    std::function<void(libusb_device*)> left;
  };
  // nullptr with `why` when the machine has no USB bus libusb can use; std::system_error
  // when there is no thread for the events.
  static std::unique_ptr<LibusbHost> start(Callbacks callbacks, std::string& why);
  // Stops the watch and the event thread. Every LibusbDevice must be gone.
  ~LibusbHost();

  // Location of a device ("1-4.2"), and whether its ids are the family's.
  static std::string locationOf(libusb_device* device);
  static bool isFamily(uint16_t vendor, uint16_t product);

 private:
  friend struct LibusbHostAccess;
  LibusbHost() = default;

  libusb_context* context_ = nullptr;
  int hotplugHandle_ = 0;
  bool watching_ = false;
  Callbacks callbacks_;
  std::atomic<bool> stopping_{false};
  std::thread events_;
};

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
