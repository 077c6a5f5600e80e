#include "asio/device_handle.h"

#include <thread>

namespace norix::asio {

bool DeviceHandle::open() {
  if (open_.load() || link_ == nullptr) return false;
  if (!link_->open()) return false;
  open_.store(true);
  return true;
}

bool DeviceHandle::request(uint32_t controlCode, const void* input, uint32_t inputBytes, void* output,
                           uint32_t outputBytes) {
  requestsInProgress_.fetch_add(1);
  bool ok = false;
  if (open_.load()) ok = link_->request(controlCode, input, inputBytes, output, outputBytes);
  requestsInProgress_.fetch_sub(1);
  return ok;
}

void DeviceHandle::close() {
  if (!open_.exchange(false)) return;
  // Requests complete synchronously in the driver, so this waits microseconds
  // to a millisecond; the closing thread (watchdog or host) is not real-time.
  while (requestsInProgress_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  link_->close();
}

}  // namespace norix::asio
