// The device directory's properties file, as a client reads it from a folder
// anyone with access to the directory can write: any text. What it takes is
// written back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/device_interfaces.h"

using namespace norix::devices;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DeviceRecord record;
  if (!parseProperties(text, record)) return 0;
  DeviceRecord again;
  const std::string written = formatProperties(record);
  if (!parseProperties(written, again)) __builtin_trap();
  if (formatProperties(again) != written) __builtin_trap();
  return 0;
}
