// Arbitrary control requests against a started virtual device: any code, any
// input bytes, any buffer lengths. Buffers are exactly as long as the caller
// says, so AddressSanitizer sees any touch beyond them.
//
// The device runs on the manual clock and nothing steps it, so no thread of its
// own runs and nothing completes later: the core's delays and the timed waits on
// this thread (a report read with no report waits half a second otherwise) return
// at once in virtual time.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/control_records.h"
#include "common/wire_format.h"
#include "device/hid_admin.h"
#include "driver/tests/driver_fixture.h"

namespace {

constexpr uint32_t kCodes[] = {norix::IOCTL_ASIO_CHANNEL, norix::IOCTL_WIRE_CHANNEL, norix::IOCTL_FORMAT_CHANNEL,
                               0x2F0003};

// Destroyed at exit, so the device is removed and its temporary folder goes.
norix::driver::testing::DriverFixture& fixture() {
  static norix::driver::testing::DriverFixture fx("r700");
  // The HID firmware answers what the report port writes, as in norixd (and the
  // device keeps no copy of each written report, which would grow without end).
  static const auto hid = [] {
    fx.useVirtualTimeouts();
    return norix::device::attachHidProtocol(fx.device(), 1);
  }();
  return fx;
}

// One request with buffers exactly as long as given; the output buffer holds what the
// caller left in it (`given`, zeros after), as it travels to the driver. A completed
// request reports 0 bytes.
norix::NtStatus send(uint32_t code, const uint8_t* inBytes, size_t inLength, size_t outLength,
                     const uint8_t* given = nullptr, size_t givenLength = 0) {
  std::unique_ptr<uint8_t[]> in(inLength ? new uint8_t[inLength] : nullptr);
  if (inLength) std::memcpy(in.get(), inBytes, inLength);
  std::unique_ptr<uint8_t[]> out(outLength ? new uint8_t[outLength]() : nullptr);
  if (givenLength) std::memcpy(out.get(), given, std::min(givenLength, outLength));
  // A zero-length buffer is passed as a null pointer, as the system would.
  norix::host::HostIoRequest request(code, in.get(), uint32_t(inLength), out.get(), uint32_t(outLength));
  const norix::NtStatus status = fixture().context().deviceControl(request);
  if (status == norix::STATUS_PENDING) request.cancel();
  if (!request.completed() || request.information() != 0) __builtin_trap();
  return request.status();
}

// Reads every report the firmware queued, so that the next input starts alike (and
// what one input queues is not counted as its memory left behind).
void drainReports() {
  uint8_t command[4] = {};
  norix::storeI32(command, norix::WIRE_REPORT_READ);
  for (int i = 0; i < 512; ++i)
    if (send(norix::IOCTL_WIRE_CHANNEL, command, sizeof command, norix::kReportReplyBytes) != norix::STATUS_SUCCESS)
      return;
}

constexpr size_t kMaxRequests = 8;

}  // namespace

// The device is plugged and started before the first input: its start is no finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixture();
  return 0;
}

// Input: requests one after another, each a header of 6 bytes: code selector, output
// length and input length (2 bytes each, little-endian), the count of output bytes
// given; then the input bytes and the output buffer's given bytes (fewer when the
// input ends first). A report the firmware answers one request with is there for the
// next request of the same input to read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 6;
  auto& fx = fixture();
  size_t at = 0;
  for (size_t n = 0; n < kMaxRequests && size - at >= kHeader; ++n) {
    const uint8_t* h = data + at;
    const uint32_t code = kCodes[h[0] % 4];
    const size_t outLength = size_t(h[1] | h[2] << 8) % 8192;
    at += kHeader;
    const size_t inLength = std::min<size_t>(size_t(h[3] | h[4] << 8), size - at);
    const size_t givenLength = std::min<size_t>(std::min<size_t>(h[5], outLength), size - at - inLength);
    (void)send(code, data + at, inLength, outLength, data + at + inLength, givenLength);
    at += inLength + givenLength;
  }
  drainReports();
  fx.clearControlRecord();  // the device keeps a log of every request; it would grow without end
  return 0;
}
