/*
 * Drives a pin through the callbacks in its dispatch table, treating a null entry as success:
 * creation, single-step state changes and format changes, then a close that steps down to Stop
 * before it empties the object bag.
 */
#include "host/class_driver_pin.h"

namespace norix::host {

using namespace norix::platform;

namespace {

// The state the class driver steps through on the way from `from` towards `to`.
KsState nextStep(KsState from, KsState to) {
  // The two states must differ, as changeState ensures; equal ones would step down.
  return uint32_t(to) > uint32_t(from) ? KsState(uint32_t(from) + 1) : KsState(uint32_t(from) - 1);
}

}  // namespace

NtStatus ClassDriverPin::runCreate() {
  const NtStatus status = descriptor_.dispatch->create != nullptr ? descriptor_.dispatch->create(*this) : STATUS_SUCCESS;
  if (!ntSuccess(status)) freeBag();
  return status;
}

void ClassDriverPin::close() {
  changeState(KsState::Stop);
  freeBag();
}

void ClassDriverPin::freeBag() {
  // Items are freed last in, first out, and each leaves bag_ before its free function runs.
  while (!bag_.empty()) {
    auto [item, free] = bag_.back();
    bag_.pop_back();
    free(item);
  }
  context = nullptr;
}

NtStatus ClassDriverPin::addToObjectBag(void* item, KsObjectBagFree free) {
  bag_.emplace_back(item, free);
  return STATUS_SUCCESS;
}

NtStatus ClassDriverPin::setDeviceState(KsState to) {
  const NtStatus status = descriptor_.dispatch->setDeviceState != nullptr
                              ? descriptor_.dispatch->setDeviceState(*this, to, state_)
                              : STATUS_SUCCESS;
  // A refused step leaves state_ at the last accepted state, so a failed changeState can end part
  // way.
  if (ntSuccess(status)) state_ = to;
  return status;
}

NtStatus ClassDriverPin::changeState(KsState to) {
  while (state_ != to) {
    const NtStatus status = setDeviceState(nextStep(state_, to));
    if (!ntSuccess(status)) return status;
  }
  return STATUS_SUCCESS;
}

NtStatus ClassDriverPin::setDataFormat(const KsDataRange& range) {
  if (descriptor_.dispatch->setDataFormat == nullptr) return STATUS_SUCCESS;
  return descriptor_.dispatch->setDataFormat(*this, range);
}

}  // namespace norix::host
