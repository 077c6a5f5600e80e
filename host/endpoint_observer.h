#pragma once
// What device plugging tells the host's audio engine stand-in (the JACK bridge) about the
// devices whose audio filters it may open pins on. Kept free of any audio API so that the
// plugging code does not depend on one.
#include <string>

namespace norix::driver {
class DeviceContext;
}

namespace norix::host {

class HostKsDevice;

class EndpointObserver {
 public:
  virtual ~EndpointObserver() = default;

  // Plug-and-play thread, after the device started and published its filters. `ks` and
  // `context` stay valid until deviceLeaving() for `instance` has returned.
  virtual void deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
                             driver::DeviceContext& context) = 0;
  // Any ordinary thread, possibly holding the class driver's device lock (a rate change
  // replacing the audio filter): the device's published factories changed. Never waits.
  virtual void filtersChanged(const std::string& instance) = 0;
  // Plug-and-play thread, when the device leaves, before its context goes: returns once no pin
  // of the device is open any more and nothing of it is referenced.
  virtual void deviceLeaving(const std::string& instance) = 0;
  // Any ordinary thread: counter lines of the engine's own for `instance`, each ending in '\n'
  // (none by default).
  virtual std::string counterLines(const std::string& instance) const {
    (void)instance;
    return {};
  }
};

}  // namespace norix::host
