#pragma once
// How the library reaches the device's HID interrupt pipes: one 8-byte report
// at a time. WireReportChannel carries them through the kernel driver's wire
// channel (WIRE_REPORT_WRITE, WIRE_REPORT_READ) of the control device.
//
// Calling context: the library's event thread only.
#include <memory>
#include <string>

#include "common/control_device.h"
#include "device/hid_protocol.h"

namespace norix::hidctrl {

class ReportChannel {
 public:
  virtual ~ReportChannel() = default;
  // false when the report did not go out.
  virtual bool write(const hid::Report& report) = 0;
  // false when no report came within the driver's read time-out (500 ms) or the request failed.
  virtual bool read(hid::Report& report) = 0;
};

class WireReportChannel final : public ReportChannel {
 public:
  // Finds and opens the control device; nullptr when there is none, or when
  // its device has no HID interrupt pipes (WIRE_PIPE_STATUS reads 0).
  static std::unique_ptr<WireReportChannel> open();

  bool write(const hid::Report& report) override;
  bool read(hid::Report& report) override;

 private:
  WireReportChannel();
  bool pipesPresent();

  // The library is not one of the system's programs: it uses the silent
  // variant of the client, so polling for an absent device writes nothing.
  ControlDevice device_{ControlVariant::AsioDriver};
};

}  // namespace norix::hidctrl
