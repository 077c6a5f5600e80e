#pragma once
// The kernel's USB interface as a program on a user's machine meets it, emulated
// with umockdev for programs started under its preload library: sysfs entries,
// udev events and /dev/bus/usb nodes, and the usbfs ioctls on those nodes
// (claims, kernel-driver detach and attach, alternate settings, halts, and URBs
// submitted, reaped and discarded), answered by the virtual device model. The
// real libusb in the child talks to this exactly as it talks to a kernel.
//
// The node: umockdev makes a USB node a plain file, which always polls ready. A usbfs
// node polls writable only while a reap would return a URB, and libusb relies on that:
// its event thread reaps with the context's list of open devices locked, so an event
// loop that never sleeps in poll() (or a reap that waits) keeps libusb_open and
// libusb_close of any other device waiting for that lock. The emulated node is therefore
// a FIFO with a one-page buffer that the emulator fills with one byte while no URB is
// done and empties when one is: poll() reports POLLOUT exactly when usbfs would, and
// REAPURBNDELAY answers at once, as on a kernel.
//
// Where usbfs differs from what umockdev can give:
// - a real node reports POLLERR when its device is unplugged; here libusb learns of the
//   removal from the udev event alone, and the URBs still in flight are given back with
//   -ESHUTDOWN, as the kernel gives them back.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_protocol.h"
#include "device/virtual_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace norix::usbtest {

struct EmulatedDeviceOptions {
  const device::Model* model = nullptr;  // default: the R700
  uint8_t port = 1;                      // the device sits at 1-<port>
  // What the device captures on each input channel (default: silence).
  std::vector<device::Source> sources;
  // Interfaces a kernel driver holds at plug-in (class audio: snd-usb-audio, HID: usbhid).
  bool kernelDrivers = true;
  // Interfaces some other program has claimed: CLAIMINTERFACE answers EBUSY.
  std::set<int> busyInterfaces;
  // The node's mode bits (0: nobody may open it, as without the udev rule).
  unsigned nodeMode = 0666;
};

class EmulatedUsb;

// One device on the emulated bus. Everything here may be called from the test's thread.
class EmulatedDevice {
 public:
  // The ioctl handler's entry (umockdev's worker thread).
  bool handle(UMockdevIoctlClient* client);

  ~EmulatedDevice();
  device::VirtualDevice& model() { return *model_; }
  hid::HidProtocol* hid() { return hid_.get(); }
  const std::string& node() const { return node_; }
  const std::string& sysfsPath() const { return sysfs_; }

  // What the program said to the kernel, one line per ioctl that changes state or
  // moves data, in order ("claim 1", "detach 1", "setinterface 1 1", "control c0 ...",
  // "iso-in 81 32x192", ...). Repeated stream URBs are counted, not listed.
  std::vector<std::string> chat() const;
  // Interfaces a kernel driver holds now.
  std::set<int> kernelBound() const;
  std::set<int> claimed() const;
  uint64_t isoSubmitted() const;

  struct Urb;  // one URB the program submitted
  void onModelCompletion(Urb* urb);

 private:
  friend class EmulatedUsb;
  EmulatedDevice() = default;
  bool submitUrb(UMockdevIoctlClient* client);
  void reaperLoop();
  bool reapInto(UMockdevIoctlClient* client);  // with the lock held
  void updateReadiness();                      // with the lock held
  void gone();
  void record(const std::string& line);  // with the lock held

  std::shared_ptr<device::VirtualDevice> model_;
  std::shared_ptr<hid::HidProtocol> hid_;
  std::string node_;
  std::string sysfs_;
  UMockdevIoctlBase* handler_ = nullptr;
  EmulatedDeviceOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint8_t, platform::PipeHandle> pipes_;  // by endpoint address
  std::map<unsigned long, std::unique_ptr<Urb>> urbs_;  // by the client's URB address
  std::vector<Urb*> done_;
  UMockdevIoctlClient* heldReap_ = nullptr;  // a blocking REAPURB, answered by the reaper
  int readiness_ = -1;                       // the emulator's end of the node's FIFO
  bool ready_ = true;                        // the FIFO is empty: the node polls writable
  std::set<int> bound_;
  std::set<int> claimed_;
  std::vector<std::string> chat_;
  uint64_t isoSubmitted_ = 0;
  std::string lastIso_;
  bool unplugged_ = false;
  bool stopping_ = false;
  std::thread reaper_;
};

class EmulatedUsb {
 public:
  // A testbed of its own; the variables for a child are in childEnvironment().
  EmulatedUsb();
  ~EmulatedUsb();

  // Adds a device (its sysfs entry, node and ioctl handler) and announces it with
  // a udev "add" event.
  EmulatedDevice& plug(const EmulatedDeviceOptions& options);
  // Surprise removal: the URBs in flight come back with -ESHUTDOWN, the entry goes
  // with a udev "remove" event.
  void unplug(EmulatedDevice& device);

  // "UMOCKDEV_DIR=..." and "LD_PRELOAD=..." for a program started under the emulation.
  std::vector<std::string> childEnvironment() const;

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
};

}  // namespace norix::usbtest
