// The control server's message decoder on bytes as a client sends them: any
// length, any header. A message it takes must split into input and output
// buffers that lie inside the message, exactly as long as the header says.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/control_transport.h"

using namespace norix::transport;

// Input: one byte that cuts the received length (as a receive buffer too small would),
// then the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> message(data + 1, data + size);
  const size_t sent = message.size();
  const size_t received = data[0] < 8 ? (sent > data[0] ? sent - data[0] : 0) : sent;
  ParsedRequest parsed{};
  if (!parseRequest(message.data(), sent, received, parsed)) return 0;
  const uint8_t* begin = message.data();
  const uint8_t* end = begin + message.size();
  const RequestHeader& h = parsed.header;
  if (received != sent || h.inputLength > kMaxBufferBytes || h.outputLength > kMaxBufferBytes) __builtin_trap();
  if (parsed.input < begin || parsed.input + h.inputLength > end) __builtin_trap();
  if (parsed.output < begin || parsed.output + h.outputLength != end) __builtin_trap();
  // Every byte of both buffers may be touched.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < h.inputLength; ++i) sum = uint8_t(sum + parsed.input[i]);
  if (h.outputLength > 0) parsed.output[h.outputLength - 1] = 0;
  return 0;
}
