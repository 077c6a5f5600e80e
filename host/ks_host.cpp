/*
 * Keeps the record of published filter factories in a map keyed by handle, guarded by mutex_. Each
 * operation that alters the record edits it under the lock, releases the lock and then calls
 * changed() to tell the observer. Readers get copies, so they hold no references into the map.
 */
#include "host/ks_host.h"

namespace norix::host {

using namespace norix::platform;

HostKsDevice::HostKsDevice(UsbBus& bus, std::vector<std::string> hardwareIds, std::string hardwareKeyName)
    : bus_(bus), hardwareIds_(std::move(hardwareIds)), hardwareKeyName_(std::move(hardwareKeyName)) {}

NtStatus HostKsDevice::createFilterFactory(const KsFilterDescriptor& descriptor, std::string_view referenceString,
                                           FilterFactoryHandle& factory) {
  {
    std::lock_guard lock(mutex_);
    PublishedFactory published;
    published.handle = nextHandle_++;
    // Only the address is kept, so the descriptor must outlive the record and the copies made of
    // it.
    published.descriptor = &descriptor;
    published.referenceString.assign(referenceString);
    factory = published.handle;
    factories_.emplace(published.handle, std::move(published));
  }
  // Called after the lock scope because mutex_ is not recursive: an observer that calls
  // factories() or findEnabled() would otherwise deadlock.
  changed();
  return STATUS_SUCCESS;
}

NtStatus HostKsDevice::setInterfaceValue(FilterFactoryHandle factory, std::string_view name, std::string_view value) {
  {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(factory);
    // An unknown handle returns before changed(), so the observer hears nothing.
    if (it == factories_.end()) return STATUS_INVALID_PARAMETER;
    it->second.values[std::string(name)] = std::string(value);
  }
  changed();
  return STATUS_SUCCESS;
}

NtStatus HostKsDevice::setInterfacesEnabled(FilterFactoryHandle factory, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(factory);
    if (it == factories_.end()) return STATUS_INVALID_PARAMETER;
    it->second.enabled = enabled;
  }
  changed();
  return STATUS_SUCCESS;
}

void HostKsDevice::freeFactory(FilterFactoryHandle factory) {
  {
    std::lock_guard lock(mutex_);
    // Erasing an unknown handle does nothing, yet the observer is still called.
    factories_.erase(factory);
  }
  changed();
}

NtStatus HostKsDevice::defaultDeviceControl(IoRequest& request) {
  request.complete(STATUS_INVALID_DEVICE_REQUEST, 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

std::vector<PublishedFactory> HostKsDevice::factories() const {
  std::lock_guard lock(mutex_);
  std::vector<PublishedFactory> out;
  // The map is ordered by handle and handles count up, so the copies come out in order of
  // creation.
  for (const auto& [handle, factory] : factories_) out.push_back(factory);
  return out;
}

bool HostKsDevice::findEnabled(std::string_view referenceString, PublishedFactory& out) const {
  std::lock_guard lock(mutex_);
  // If several enabled factories share a reference string, the lowest handle wins. `out` is
  // untouched when none matches.
  for (const auto& [handle, factory] : factories_)
    if (factory.enabled && factory.referenceString == referenceString) {
      out = factory;
      return true;
    }
  return false;
}

void HostKsDevice::changed() {
  // Runs on the thread that made the change, before that call returns; an empty observer is
  // skipped.
  if (onChange) onChange();
}

}  // namespace norix::host
