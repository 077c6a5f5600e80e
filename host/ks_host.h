#pragma once
// The kernel-streaming class driver's device record on the host: published
// filter factories with their interface values, the device lock, shutdown
// registration. An observer hears of every change, so the control server can
// mirror the published interfaces into the device directory.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/ks.h"

namespace norix::host {

struct PublishedFactory {
  platform::FilterFactoryHandle handle = 0;
  const platform::KsFilterDescriptor* descriptor = nullptr;
  std::string referenceString;
  std::map<std::string, std::string> values;  // device-interface registry values
  bool enabled = false;
};

class HostKsDevice final : public platform::KsDevice {
 public:
  HostKsDevice(platform::UsbBus& bus, std::vector<std::string> hardwareIds, std::string hardwareKeyName);

  platform::UsbBus& usb() override { return bus_; }
  std::vector<std::string> hardwareIds() override { return hardwareIds_; }
  std::string hardwareKeyName() override { return hardwareKeyName_; }

  NtStatus createFilterFactory(const platform::KsFilterDescriptor& descriptor, std::string_view referenceString,
                               platform::FilterFactoryHandle& factory) override;
  NtStatus setInterfaceValue(platform::FilterFactoryHandle factory, std::string_view name,
                             std::string_view value) override;
  NtStatus setInterfacesEnabled(platform::FilterFactoryHandle factory, bool enabled) override;
  void freeFactory(platform::FilterFactoryHandle factory) override;

  void acquireDevice() override { deviceLock_.lock(); }
  void releaseDevice() override { deviceLock_.unlock(); }

  void registerShutdownNotification() override { shutdownRegistered_ = true; }
  void unregisterShutdownNotification() override { shutdownRegistered_ = false; }
  bool shutdownRegistered() const { return shutdownRegistered_; }

  // Requests of other codes are not ours: they fail as the class driver fails them.
  NtStatus defaultDeviceControl(platform::IoRequest& request) override;

  // Snapshots of what is published now.
  std::vector<PublishedFactory> factories() const;
  // The enabled factory with `referenceString`, if any.
  bool findEnabled(std::string_view referenceString, PublishedFactory& out) const;

  // Runs after every change of the published set, outside the record's own lock.
  std::function<void()> onChange;

 private:
  void changed();

  platform::UsbBus& bus_;
  std::vector<std::string> hardwareIds_;
  std::string hardwareKeyName_;
  mutable std::mutex mutex_;
  std::recursive_mutex deviceLock_;
  std::map<platform::FilterFactoryHandle, PublishedFactory> factories_;
  platform::FilterFactoryHandle nextHandle_ = 1;
  bool shutdownRegistered_ = false;
};

}  // namespace norix::host
