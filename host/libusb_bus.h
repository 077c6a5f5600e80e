#pragma once
// One real device of the family behind the driver core's bus seam, through libusb
// and the kernel's usbfs: opened with its audio, firmware-update and HID interfaces
// claimed (kernel drivers detached, and given back when it closes).
//
// Calling context: `submit` and `cancel` from any thread; every transfer completes
// once, through the request's completion routine, on the libusb event thread
// (host/libusb_host.h). Selections, pipe resets and aborts wait for the kernel and
// complete on the submitting thread before `submit` returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/usb.h"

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

}  // namespace norix::host
