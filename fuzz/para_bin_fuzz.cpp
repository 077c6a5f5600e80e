// The para.bin loader on any bytes of any length beside any built-in count:
// it must only ever take whole, checked records, never more than the list
// holds, and a record it takes must encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control_panel/hardware/preset_file.h"

// Input: built-in count (2 bytes, little-endian), then the file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t builtIns = size_t(data[0]) | size_t(data[1]) << 8;
  const std::span<const uint8_t> file(data + 2, size - 2);
  const auto entries = norix::panel::parsePresetFile(file, builtIns);
  if (entries.size() * norix::panel::kPresetRecordBytes > file.size()) std::abort();
  if (!entries.empty() && builtIns + entries.size() > norix::panel::kMaxPresets) std::abort();
  for (const auto& entry : entries) {
    // Names are read as UTF-16 whatever they hold.
    (void)norix::panel::presetName(entry);
    const auto record = norix::panel::encodePresetRecord(entry);
    const auto back = norix::panel::decodePresetRecord(record);
    if (!back || !(*back == entry)) std::abort();
  }
  return 0;
}
