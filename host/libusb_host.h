#pragma once
// The libusb context of norixd: its event thread, on which every transfer of every
// LibusbDevice completes, and the hot-plug watch for the family's vendor and product ids.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

struct libusb_context;
struct libusb_device;

namespace norix::host {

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

}  // namespace norix::host
