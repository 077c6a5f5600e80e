// The memory-block text form is read back by the framework and by files that
// other builds wrote: the bit order and the alphabet are the format.
#include "common/memory_block_text.h"

#include <gtest/gtest.h>

#include <random>

namespace norix::memory_block {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MemoryBlockText, EncodesCountDotAndLowBitsFirst) {
  // Each row is checked in both directions. For {1, 2, 3} the bytes form the number 0x030201,
  // whose 6-bit groups from the low end are 1, 8, 48 and 0, written as A, H, v and '.'.
  const struct {
    Bytes bytes;
    const char* text;
    const char* why;
  } cases[] = {
      {{}, "0.", "empty block: the count and the dot only"},
      {{0x00}, "1...", "'.' is the zero digit"},
      {{0xFF}, "1.+C", "6 low bits first ('+' = 63), then the top 2 bits"},
      {{0x01, 0x02, 0x03}, "3.AHv.", "bits run across byte borders, least significant first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBase64Text(c.bytes), c.text) << c.why;
    const auto back = fromBase64Text(c.text);
    ASSERT_TRUE(back) << c.why;
    EXPECT_EQ(*back, c.bytes) << c.why;
  }
}

TEST(MemoryBlockText, RoundTripsEveryLength) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 64; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = uint8_t(random());
    const std::string text = toBase64Text(bytes);
    // The digits after the dot are the bits divided by 6, rounded up: 1 byte needs (8 + 5) / 6 = 2
    // characters, 3 bytes need 29 / 6 = 4, and an empty block needs none.
    EXPECT_EQ(text.size() - text.find('.') - 1, (length * 8 + 5) / 6) << length;
    EXPECT_EQ(fromBase64Text(text), bytes) << length;
  }
}

// The count before the dot sets the size of the result, and the characters only fill it. Since a
// short text could otherwise ask for a huge block, the shortfall is limited: "64." gives 64 zero
// bytes, while "67.AH" would need 65 more than its two characters supply and is refused.
TEST(MemoryBlockText, DecodingToleratesForeignCharactersAndRefusesBrokenTexts) {
  const struct {
    const char* text;
    std::optional<Bytes> expected;
    const char* why;
  } cases[] = {
      {"3.AH v.\n", Bytes{1, 2, 3}, "blanks and line breaks inside are skipped"},
      {"1.+C+++", Bytes{0xFF}, "characters past the count are ignored"},
      {"", std::nullopt, "empty text"},
      {"3AHvL", std::nullopt, "no dot"},
      {".AHv.", std::nullopt, "no count"},
      {"-1.A", std::nullopt, "a negative count"},
      {"x3.AHv.", std::nullopt, "a count that is not a number"},
      {"3.AHv", Bytes{1, 2, 3}, "the count decides: a short text still gives 3 bytes (here all bits present)"},
      {"3.AH", Bytes{1, 2, 0}, "bits the text lacks are zero"},
      {"0.", Bytes{}, "an empty block"},
      {"99999999999.A", std::nullopt, "an absurd count is not allocated"},
      {"1073741824.", std::nullopt, "a count no characters supply is refused before it is allocated"},
      {"64.", Bytes(64, 0), "a short text is padded with zeros up to 64 bytes beyond its characters"},
      {"67.AH", std::nullopt, "but no further (2 characters carry 2 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromBase64Text(c.text), c.expected) << c.why;
}

}  // namespace
}  // namespace norix::memory_block
