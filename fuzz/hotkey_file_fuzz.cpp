// Arbitrary bytes as the sound pad's hotkey file: the XML reader, the
// attribute positions and the base-64 names. Whatever it reads must write out
// and read back as the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control_panel/soundpad/hotkey_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto map = norix::panel::parseHotkeyFile(text);
  if (!map) return 0;
  const auto again = norix::panel::parseHotkeyFile(norix::panel::hotkeyFileText(*map));
  if (!again || *again != *map) std::abort();
  return 0;
}
