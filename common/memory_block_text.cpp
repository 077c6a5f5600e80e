#include "common/memory_block_text.h"

#include <array>

namespace norix::memory_block {

namespace {

constexpr std::string_view kAlphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
static_assert(kAlphabet.size() == 64);

// A short text's missing bits are zero, but the block is allocated before its
// characters are read: a count may exceed the bytes the characters carry by
// this much and no more, so what a text costs stays within its own length
// (effect files come from the network, and "1073741824." is 11 characters).
constexpr uint64_t kShortTextPaddingBytes = 64;

// Bytes outside the alphabet get -1, since 0 is the value of '.'.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[uint8_t(kAlphabet[i])] = int8_t(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string toBase64Text(std::span<const uint8_t> bytes) {
  std::string text = std::to_string(bytes.size());
  text += '.';
  const size_t bits = bytes.size() * 8;
  for (size_t bit = 0; bit < bits; bit += 6) {
    unsigned value = 0;
    // {0xFF} becomes "1.+C": the first six bits make 63, the two left over make 3.
    for (unsigned k = 0; k < 6 && bit + k < bits; ++k) {
      const size_t at = bit + k;
      value |= unsigned((bytes[at / 8] >> (at % 8)) & 1u) << k;
    }
    text += kAlphabet[value];
  }
  return text;
}

std::optional<std::vector<uint8_t>> fromBase64Text(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Characters after the "." carry 6 bits each, rounded up to a byte.
  const uint64_t carried = (uint64_t(text.size() - dot - 1) * 6 + 7) / 8;
  const uint64_t limit = carried + kShortTextPaddingBytes;
  uint64_t count = 0;
  for (size_t i = 0; i < dot; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + uint64_t(c - '0');
    if (count > limit) return std::nullopt;
  }
  std::vector<uint8_t> bytes(count, 0);
  const size_t bits = size_t(count) * 8;
  size_t bit = 0;
  for (size_t i = dot + 1; i < text.size() && bit < bits; ++i) {
    const int value = kDecode[uint8_t(text[i])];
    if (value < 0) continue;
    for (unsigned k = 0; k < 6 && bit < bits; ++k, ++bit)
      if (value & (1 << k)) bytes[bit / 8] |= uint8_t(1u << (bit % 8));
  }
  return bytes;
}

}  // namespace norix::memory_block
