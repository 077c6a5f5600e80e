#pragma once
// The class driver's side of one streaming pin instance, shared by every pin the host opens
// (the in-memory pins of tests and the offline renderer, and the JACK bridge's pins): the
// descriptor it was created from, the state as the class driver keeps it, the object bag, the
// create routine, the state and data-format routines of the pin's dispatch, and closing. A
// derived pin adds its frame queue and the leading-edge stream pointer over it.
//
// Threads: everything here on one ordinary thread at a time, never a thread the driver
// started; id(), dataFlow() and deviceContext() from any context.
#include <cstdint>
#include <utility>
#include <vector>

#include "driver/platform/ks.h"

namespace norix::host {

class ClassDriverPin : public platform::KsPin {
 public:
  ClassDriverPin(const ClassDriverPin&) = delete;
  ClassDriverPin& operator=(const ClassDriverPin&) = delete;

  // KsPin.
  uint32_t id() const override { return descriptor_.id; }
  platform::KsDataFlow dataFlow() const override { return descriptor_.dataFlow; }
  void* deviceContext() const override { return deviceContext_; }
  // Ordinary thread, from the create routine. Always STATUS_SUCCESS: the bag grows as needed.
  NtStatus addToObjectBag(void* item, platform::KsObjectBagFree free) override;

  const platform::KsPinDescriptor& descriptor() const { return descriptor_; }

  // Ordinary thread. The state as the class driver keeps it.
  platform::KsState state() const { return state_; }
  // Ordinary thread. One call of the driver's state routine from the current state to `to`;
  // the state changes only when the driver accepts. A pin without a routine accepts all.
  NtStatus setDeviceState(platform::KsState to);
  // Ordinary thread. Moves to `to` one neighbouring state at a time (stop, acquire, pause,
  // run), as the class driver does; ends at the first refused step with its status.
  NtStatus changeState(platform::KsState to);
  // Ordinary thread. The driver's set-data-format routine for `range` (one of the pin's);
  // STATUS_SUCCESS when the pin has none.
  NtStatus setDataFormat(const platform::KsDataRange& range);

 protected:
  // `descriptor` must have a dispatch and outlive the pin; `deviceContext` is the driver's
  // context of the device that published it.
  ClassDriverPin(const platform::KsPinDescriptor& descriptor, void* deviceContext)
      : descriptor_(descriptor), deviceContext_(deviceContext) {}
  // The derived pin's destructor has called close().
  ~ClassDriverPin() = default;

  // Ordinary thread, once, right after construction. The driver's create routine on this pin;
  // when it refuses, the instance never ran and its bag is freed without a state change.
  NtStatus runCreate();
  // Ordinary thread, from the derived pin's destructor while its queue still exists (the
  // driver's worker may reach it until the bag is freed): down to stop one step at a time,
  // then the object bag is freed, last in first out.
  void close();

 private:
  void freeBag();

  const platform::KsPinDescriptor& descriptor_;
  void* const deviceContext_;
  platform::KsState state_ = platform::KsState::Stop;
  std::vector<std::pair<void*, platform::KsObjectBagFree>> bag_;
};

}  // namespace norix::host
