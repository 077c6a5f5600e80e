#pragma once
// The real kernel link: the kernel driver's control device, found and opened by
// the device control client's ASIO-driver variant (device directory search by
// service name, a 128-byte service buffer, the path built in 1024 characters,
// overlapped handle, no messages).
#include <cstdint>
#include <string>

#include "asio/kernel_link.h"
#include "common/control_device.h"

namespace norix::asio {

class ControlDeviceLink final : public KernelLink {
 public:
  // The default device directory, read at each open.
  ControlDeviceLink() : device_(ControlVariant::AsioDriver) {}
  explicit ControlDeviceLink(std::string runtimeDir) : device_(ControlVariant::AsioDriver, std::move(runtimeDir)) {}

  bool open() override { return device_.open(); }
  bool request(uint32_t controlCode, const void* input, uint32_t inputBytes, void* output,
               uint32_t outputBytes) override;
  void close() override { device_.close(); }

 private:
  ControlDevice device_;
};

}  // namespace norix::asio
