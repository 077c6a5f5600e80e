// The memory-block base-64 text form: any text is decoded or refused, and any
// bytes encode to a text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory_block_text.h"

using namespace norix::memory_block;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A count of up to 2^30 bytes is allocated as the form says; texts that ask for more than
  // 64 KiB only make runs slow, so the search stays below that.
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos && (dot > 5 || std::atol(std::string(text.substr(0, dot)).c_str()) > 65536))
    return 0;
  if (std::optional<std::vector<uint8_t>> decoded = fromBase64Text(text)) {
    const std::optional<std::vector<uint8_t>> again = fromBase64Text(toBase64Text(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  }
  const std::string encoded = toBase64Text(std::span<const uint8_t>(data, size));
  const std::optional<std::vector<uint8_t>> back = fromBase64Text(encoded);
  if (!back || back->size() != size || (size > 0 && std::memcmp(back->data(), data, size) != 0)) __builtin_trap();
  return 0;
}
