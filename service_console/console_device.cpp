/*
 * Packs the status query and the item change into zeroed fixed-size buffers and sends each as one
 * exchange. The buffers are local to the call, so concurrent callers share only the device.
 */
#include "service_console/console_device.h"

#include <array>

namespace norix::console {

bool readStatus(ConsoleDevice& device, StatusRecord& status) {
  std::array<uint8_t, kFormatRequestBytes> request{};
  std::array<uint8_t, kFormatRequestBytes> reply{};
  writeRecord(request.data(), request.size(), FormatRequest{FORMAT_GET, ITEM_STATUS, 0});
  // The reply is decoded only after success; a failed send leaves `status` untouched.
  if (device.sendFormatRequest(request.data(), reply.data()) != 0) return false;
  return readRecord(reply.data(), reply.size(), status);
}

int setFormat(ConsoleDevice& device, int32_t item, int32_t value) {
  std::array<uint8_t, kFormatRequestBytes> request{};
  std::array<uint8_t, kFormatRequestBytes> reply{};
  writeRecord(request.data(), request.size(), FormatRequest{FORMAT_SET, item, value});
  return device.sendFormatRequest(request.data(), reply.data());
}

}  // namespace norix::console
