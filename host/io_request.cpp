/*
 * Carries one request from pend to completion, with a single mutex guarding its state. Cancelling
 * and completing may race from different threads; the cancel routine and onComplete both run with
 * the mutex released, so they can call back into the request.
 */
#include "host/io_request.h"

namespace norix::host {

HostIoRequest::HostIoRequest(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) {
  controlCode = code;
  input = in;
  inputLength = inLength;
  output = out;
  outputLength = outLength;
}

// False means cancel() came first: nothing is stored and the routine will not run for this call.
bool HostIoRequest::pendWithCancel(CancelRoutine routine, void* context) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  cancelRoutine_ = routine;
  cancelContext_ = context;
  pending_ = true;
  return true;
}

void HostIoRequest::complete(NtStatus status, uint32_t information) {
  {
    std::lock_guard lock(mutex_);
    // The first completion wins; a later one changes neither status nor information and does not
    // call onComplete again.
    if (completed_) return;
    completed_ = true;
    pending_ = false;
    cancelRoutine_ = nullptr;
    status_ = status;
    information_ = information;
  }
  cv_.notify_all();
  if (onComplete) onComplete(*this);
}

void HostIoRequest::cancel() {
  CancelRoutine routine = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Taking the routine out under the lock lets exactly one party run it.
    routine = cancelRoutine_;
    context = cancelContext_;
    cancelRoutine_ = nullptr;
  }
  // Called unlocked because the routine completes the request, and complete() takes the same
  // non-recursive mutex.
  if (routine != nullptr) routine(*this, context);
}

void HostIoRequest::waitCompleted() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return completed_; });
}

bool HostIoRequest::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}
bool HostIoRequest::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}
NtStatus HostIoRequest::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}
uint32_t HostIoRequest::information() const {
  std::lock_guard lock(mutex_);
  return information_;
}

}  // namespace norix::host
