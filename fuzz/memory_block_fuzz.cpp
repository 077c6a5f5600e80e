// Arbitrary text as the framework's memory-block base-64 form (effect files'
// plug-in state, the hotkey file's names): decoding must stay inside its
// input and its stated count, and whatever decodes must encode back to a text
// that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/memory_block_text.h"

namespace {

// The decoder takes counts up to 1 GiB by design (the framework sizes the block
// from the count and zero-fills what the characters do not supply); counts
// beyond this only measure the allocator and the bit loops here. An input's
// characters (at most a few thousand) supply fewer bytes than this already, so
// the zero-filled rest is reached below it too.
constexpr uint64_t kMaxFuzzedCount = 1u << 13;

bool countWithinBound(std::string_view text) {
  uint64_t count = 0;
  for (char c : text) {
    if (c == '.') return true;
    if (c < '0' || c > '9') return true;  // refused by the decoder anyway
    count = count * 10 + uint64_t(c - '0');
    if (count > kMaxFuzzedCount) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!countWithinBound(text)) return 0;
  const auto bytes = norix::memory_block::fromBase64Text(text);
  if (!bytes) return 0;
  const auto again = norix::memory_block::fromBase64Text(norix::memory_block::toBase64Text(*bytes));
  if (!again || *again != *bytes) std::abort();
  return 0;
}
