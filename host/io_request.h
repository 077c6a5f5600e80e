#pragma once
// A client's device-control request as the host carries it: the buffers, the
// pending state with its cancel routine, and the completion.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/platform/ks.h"

namespace norix::host {

class HostIoRequest final : public platform::IoRequest {
 public:
  // The buffers stay owned by the caller and must outlive the request.
  HostIoRequest(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength);

  bool pendWithCancel(CancelRoutine routine, void* context) override;
  void complete(NtStatus status, uint32_t information) override;

  // Any thread. Runs the cancel routine of a pending request (which completes it);
  // a request that is not pending yet will be refused its pend.
  void cancel();
  // Ordinary thread. Waits until the request completed.
  void waitCompleted();
  bool completed() const;
  bool pending() const;
  NtStatus status() const;
  uint32_t information() const;

  // Called once, after the request completed, on the completing thread.
  std::function<void(HostIoRequest&)> onComplete;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  CancelRoutine cancelRoutine_ = nullptr;
  void* cancelContext_ = nullptr;
  bool pending_ = false;
  bool cancelled_ = false;
  bool completed_ = false;
  NtStatus status_ = STATUS_PENDING;
  uint32_t information_ = 0;
};

}  // namespace norix::host
