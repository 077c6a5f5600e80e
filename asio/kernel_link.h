#pragma once
// How the ASIO driver reaches the kernel driver's control device. The driver
// object owns one link; the real one finds the control device in the device
// directory and talks over the control transport, tests give a scripted one.
#include <cstdint>

namespace norix::asio {

class KernelLink {
 public:
  virtual ~KernelLink() = default;

  // Host thread, from `init`. Locates the control device and opens it; false
  // when it is not found or cannot be opened (nothing is then held).
  virtual bool open() = 0;

  // Any of the driver's threads, possibly several at once; never while close()
  // runs (DeviceHandle sees to that). Sends one request and waits for it to
  // complete; the reply replaces `output`. true only when the request call
  // succeeded: delivered and completed with a success status.
  virtual bool request(uint32_t controlCode, const void* input, uint32_t inputBytes, void* output,
                       uint32_t outputBytes) = 0;

  // Releases what open() opened. Called once per successful open(), with no
  // request in progress.
  virtual void close() = 0;
};

}  // namespace norix::asio
