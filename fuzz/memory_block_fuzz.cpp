// Arbitrary text as the framework's memory-block base-64 form (effect files'
// plug-in state, the hotkey file's names): decoding must stay inside its
// input and its stated count, and whatever decodes must encode back to a text
// that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/memory_block_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every count is tried: the decoder's own bound keeps a block near its text's size.
  const auto bytes = norix::memory_block::fromBase64Text(text);
  if (!bytes) return 0;
  if (bytes->size() > size + 64) std::abort();  // larger than its text allows
  const auto again = norix::memory_block::fromBase64Text(norix::memory_block::toBase64Text(*bytes));
  if (!again || *again != *bytes) std::abort();
  return 0;
}
