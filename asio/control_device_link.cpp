#include "asio/control_device_link.h"

#include "common/control_records.h"

namespace norix::asio {

bool ControlDeviceLink::request(uint32_t controlCode, const void* input, uint32_t inputBytes, void* output,
                                uint32_t outputBytes) {
  // The driver's requests use one size both ways, as the channels expect.
  if (inputBytes != outputBytes) return false;
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  switch (controlCode) {
    case IOCTL_ASIO_CHANNEL:
      return device_.sendAsioRequest(in, out, inputBytes) == 0;
    case IOCTL_FORMAT_CHANNEL:
      return inputBytes == kFormatRequestBytes && device_.sendFormatRequest(in, out) == 0;
    default:
      return false;
  }
}

}  // namespace norix::asio
