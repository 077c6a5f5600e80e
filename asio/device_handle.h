#pragma once
// The driver object's control device handle, shared by the host's threads, the
// buffer thread and the watchdog thread.
//
// The watchdog closes the handle while other threads may be in a request on
// it. The close must neither pull the connection from under a request in
// progress nor let a request start on a closed handle. Each request therefore
// counts itself in and then tests the open flag; close clears the flag first
// and then waits for the requests counted in to finish before it releases the
// link. A request that counted itself in after the flag was cleared sees it
// cleared and fails without touching the link. Both sides use sequentially
// consistent operations, so a request and a close can never both miss each
// other. The request side takes no lock: it is on the buffer thread's
// real-time path.
#include <atomic>
#include <cstdint>
#include <memory>

#include "asio/kernel_link.h"

namespace norix::asio {

class DeviceHandle {
 public:
  explicit DeviceHandle(std::unique_ptr<KernelLink> link) : link_(std::move(link)) {}
  ~DeviceHandle() { close(); }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Host thread, from `init`, while the handle is closed. false when the link
  // could not open the device.
  bool open();

  // true while the handle is open (the original's "handle is not null").
  bool isOpen() const { return open_.load(); }

  // Any thread. false without reaching the link when the handle is closed, or
  // when the request itself failed.
  bool request(uint32_t controlCode, const void* input, uint32_t inputBytes, void* output, uint32_t outputBytes);

  // Any thread, but not from inside a request. Closes once: later calls, also
  // from other threads, return at once. Waits for requests in progress.
  void close();

 private:
  std::unique_ptr<KernelLink> link_;
  std::atomic<bool> open_{false};
  std::atomic<int32_t> requestsInProgress_{0};
};

}  // namespace norix::asio
