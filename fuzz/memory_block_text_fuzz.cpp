// The memory-block base-64 reader on arbitrary text: it must never read or
// write outside its input and output, never size a block from a count it has
// not checked, and what it returns must encode back to a text that decodes to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/memory_block_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A count may ask for up to a gigabyte of zeros (anything from 10000 bytes on is skipped), which the reader then
  // fills; such blocks teach nothing new and only slow the search down.
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos && dot > 4 && text.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos &&
      text.substr(0, dot).find_first_not_of('0') < dot - 4)
    return 0;
  const auto bytes = norix::memory_block::fromBase64Text(text);
  if (!bytes) return 0;
  const auto again = norix::memory_block::fromBase64Text(norix::memory_block::toBase64Text(*bytes));
  if (!again || *again != *bytes) std::abort();
  return 0;
}
