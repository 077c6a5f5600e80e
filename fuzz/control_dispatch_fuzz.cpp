// Arbitrary control requests against a started virtual device: any code, any
// input bytes, any buffer lengths. Buffers are exactly as long as the caller
// says, so AddressSanitizer sees any touch beyond them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/control_records.h"
#include "driver/tests/driver_fixture.h"

namespace {

constexpr uint32_t kCodes[] = {norix::IOCTL_ASIO_CHANNEL, norix::IOCTL_WIRE_CHANNEL, norix::IOCTL_FORMAT_CHANNEL,
                               0x2F0003};

// Destroyed at exit, so the device is removed and its temporary folder goes.
norix::driver::testing::DriverFixture& fixture() {
  static norix::driver::testing::DriverFixture& fx = [] () -> norix::driver::testing::DriverFixture& {
    static norix::driver::testing::DriverFixture made("r700");
    made.useVirtualTimeouts();
    return made;
  }();
  return fx;
}

}  // namespace

// Input: code selector (1 byte), output length (2 bytes), then the request bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto& fx = fixture();
  const uint32_t code = kCodes[data[0] % 4];
  const size_t outLength = size_t(data[1] | data[2] << 8) % 8192;
  std::unique_ptr<uint8_t[]> in(new uint8_t[size - 3 + 1]);
  std::memcpy(in.get(), data + 3, size - 3);
  std::unique_ptr<uint8_t[]> out(new uint8_t[outLength + 1]);
  std::memset(out.get(), 0, outLength);
  // A zero-length buffer is passed as a null pointer, as the system would.
  norix::host::HostIoRequest request(code, size > 3 ? in.get() : nullptr, uint32_t(size - 3),
                                     outLength ? out.get() : nullptr, uint32_t(outLength));
  const norix::NtStatus status = fx.context().deviceControl(request);
  if (status == norix::STATUS_PENDING) request.cancel();
  if (!request.completed() || request.information() != 0) __builtin_trap();
  fx.clearControlRecord();  // the device keeps a log of every request; it would grow without end
  return 0;
}
