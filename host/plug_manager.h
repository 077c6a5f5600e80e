#pragma once
// Device plugging: what plug and play does for the driver on Windows. Each
// virtual device is a cable with one device on it; every appearance of that
// device (first plug, re-plug, re-enumeration into or out of the firmware
// state) is a new device instance with its own class-driver record,
// `DeviceContext`, hardware registry key and folder in the device directory.
//
// Removal goes as on Windows: the instance's streams stop (status word 6 reads
// 1), its interfaces leave the device directory at once, and connections that
// are already open keep being answered by the same context until they close;
// the context is removed and destroyed when the last one has closed.
//
// Plug events of the devices are handled on one plug-and-play thread, in order.
// Calling context: ordinary threads.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/virtual_device.h"
#include "driver/context.h"
#include "host/device_directory.h"
#include "host/endpoint_observer.h"
#include "host/linux_kernel.h"
#include "host/mic_source.h"

namespace norix::host {

// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\vlr700prosrv"
extern const char kServiceKeyPath[];
inline constexpr char kEnumKeyRoot[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";

struct CableOptions {
  const device::Model* model = nullptr;
  device::ClockMode clock = device::ClockMode::RealTime;
  int32_t clockPpm = 0;  // the device's clock against the host's (device::DeviceOptions::clockPpm)
  MicSource mic;
  std::string recordPath;  // WAV file of everything the device plays; empty: none
};

// A device of the family on the machine's USB bus (host/libusb_bus.h), opened and claimed.
struct UsbAppearance {
  std::string location;  // "1-4.2": bus and port path; names the instance ("usb-1-4.2")
  std::vector<uint8_t> deviceDescriptor;
  std::shared_ptr<platform::UsbBus> bus;
};

class PlugManager {
 public:
  using Log = std::function<void(const std::string&)>;

  PlugManager(driver::Driver& driver, LinuxKernel& kernel, DeviceDirectory& directory, Log log);
  // Removes every device and waits until each context is gone (the control
  // server must have ended its connections first, or this waits for them).
  ~PlugManager();

  // Connects a new virtual device; its first appearance is published before
  // this returns. false with `error` when the device cannot be made.
  bool plugCable(const CableOptions& options, std::string& error);

  // One admin command (see the admin socket); the reply text: "ok ..." or "error ...".
  std::string command(const std::string& line);

  // Removes every device instance (stopping its streams) and stops the devices' clocks.
  void removeAll();

  // Back to the state of a manager whose first virtual device has just been plugged, for a
  // test or a fuzzer that starts each case alike without making a manager anew: every later
  // cable's device leaves and the cable is forgotten; the first device's injected faults are
  // dropped and its HID firmware is as it was made; the device arrives again (a new
  // appearance) unless it is plugged in the state a plug gives it with no endpoint stalled;
  // and the first cable keeps only the instance name of that appearance, so names given
  // since are given again in the same order. Real USB devices are left as they are.
  // false when there is no virtual device.
  bool resetToFirstCable();

  // A real device arrived at `location`: `open` runs on the plug-and-play thread and gives
  // the opened device, or nothing when it could not (it said why). The instance is served
  // like a virtual device's until `usbLeft` (a surprise removal when it streams).
  void usbArrived(const std::string& location, std::function<std::optional<UsbAppearance>()> open);
  void usbLeft(const std::string& location);
  // Waits until every plug event queued so far was handled.
  void settle() { drain(); }
  // Real devices being served.
  size_t usbDevices() const;

  // Device instances whose context still exists (published or removed but still open).
  size_t liveInstances() const;

  // Before the first device is plugged: who opens the audio filters' pins (the JACK bridge),
  // told of every device that arrives, changes its filters or leaves. nullptr: nobody.
  void setEndpointObserver(EndpointObserver* observer) { endpoints_ = observer; }

 private:
  class Instance;
  struct Cable;

  void onPlugEvent(const std::shared_ptr<Cable>& cable, const device::PlugEvent& event);
  void pnpLoop();
  // On the plug-and-play thread (or at start, before it has work).
  void arrive(Cable& cable);
  void leave(Cable& cable);
  struct Appearance;
  // Adds, starts and publishes one device instance; nullptr when the driver refused it.
  std::shared_ptr<Instance> publish(const Appearance& appearance);
  void leaveInstance(std::shared_ptr<Instance> instance);
  // Waits until the plug-and-play thread handled every event queued so far.
  void drain();
  std::shared_ptr<Cable> findCable(const std::string& selector, std::string& error);
  // On the plug-and-play thread: stops the streams of every current instance at once.
  void stopAllStreams(const std::vector<std::shared_ptr<Cable>>& cables);
  void instanceGone();

  driver::Driver& driver_;
  LinuxKernel& kernel_;
  DeviceDirectory& directory_;
  Log log_;
  EndpointObserver* endpoints_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Cable>> cables_;
  std::map<std::string, std::shared_ptr<Instance>> usbInstances_;  // by location
  std::deque<std::function<void()>> events_;
  uint64_t queued_ = 0;
  uint64_t handled_ = 0;
  uint32_t nextInstance_ = 1;
  size_t liveInstances_ = 0;
  bool stopping_ = false;
  std::thread pnp_;
};

}  // namespace norix::host
