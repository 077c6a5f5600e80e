#pragma once
// The wire channel's path to the device: passed-through control transfers and
// the 8-byte reports of the HID interface's interrupt pipes.
#include <cstdint>

#include "common/control_records.h"
#include "common/ntstatus.h"
#include "driver/platform/kernel.h"
#include "driver/platform/usb.h"

namespace norix::driver {

inline constexpr int64_t kControlTransferTimeout100ns = 5000 * 10000;
inline constexpr int64_t kReportReadTimeout100ns = 500 * 10000;
inline constexpr int64_t kReportWriteTimeout100ns = 1000 * 10000;
inline constexpr uint32_t kReportBufferBytes = 128;

class ReportPort {
 public:
  ReportPort(platform::Kernel& kernel, platform::UsbBus& bus) : kernel_(kernel), bus_(bus) {}

  // Ordinary thread, at every device start.
  void setPipes(platform::PipeHandle interruptIn, platform::PipeHandle interruptOut) {
    interruptIn_ = interruptIn;
    interruptOut_ = interruptOut;
  }

  // Ordinary thread; each waits for the device. The record's length was checked
  // (at most kWireControlMaxData) by the dispatcher. Device data is discarded.
  NtStatus controlTransfer(const WireControlTransferRequest& record);
  // Fills reply bytes 0..63 (the report, then zeros) on success; `reply` holds at least 64 bytes.
  NtStatus reportRead(uint8_t* reply);
  // Sends the first 8 of `replyFirst64` (the caller's reply buffer).
  NtStatus reportWrite(const uint8_t* replyFirst64);
  bool pipeStatus() const { return interruptIn_ != 0 && interruptOut_ != 0; }

 private:
  platform::Kernel& kernel_;
  platform::UsbBus& bus_;
  platform::PipeHandle interruptIn_ = 0;
  platform::PipeHandle interruptOut_ = 0;
};

}  // namespace norix::driver
