#pragma once
// What device plugging tells the host's audio engine stand-in (the JACK bridge) about the
// devices whose audio filters it may open pins on. Kept free of any audio API so that the
// plugging code does not depend on one.
#include <string>
#include <vector>

namespace norix::driver {
class DeviceContext;
}

namespace norix::host {

class HostKsDevice;

// The file in the device directory that says where norixd publishes the audio endpoints
// ("PipeWire nodes", "JACK clients", both joined by " and ", or "none"); norixctl devices shows it.
inline constexpr char kEndpointsFileName[] = "norixd.endpoints";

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

// Hands every call to each of several observers in turn (norixd's PipeWire and JACK
// publishers); observers that are nullptr are left out.
class EndpointObservers final : public EndpointObserver {
 public:
  explicit EndpointObservers(std::vector<EndpointObserver*> observers) {
    for (EndpointObserver* observer : observers)
      if (observer != nullptr) observers_.push_back(observer);
  }
  void deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
                     driver::DeviceContext& context) override {
    for (EndpointObserver* observer : observers_) observer->deviceArrived(instance, displayName, ks, context);
  }
  void filtersChanged(const std::string& instance) override {
    for (EndpointObserver* observer : observers_) observer->filtersChanged(instance);
  }
  void deviceLeaving(const std::string& instance) override {
    for (EndpointObserver* observer : observers_) observer->deviceLeaving(instance);
  }
  std::string counterLines(const std::string& instance) const override {
    std::string text;
    for (const EndpointObserver* observer : observers_) text += observer->counterLines(instance);
    return text;
  }

 private:
  std::vector<EndpointObserver*> observers_;
};

}  // namespace norix::host
