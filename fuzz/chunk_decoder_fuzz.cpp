// The effect server's chunk decoder alone, on arbitrary received bytes. The
// bytes sit in a buffer exactly as long as what was received, so
// AddressSanitizer sees any read beyond them; the body can never be longer
// than the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control_panel/library/server_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string body = norix::panel::decodeChunkedBody(bytes);
  if (body.size() > size) std::abort();
  return 0;
}
