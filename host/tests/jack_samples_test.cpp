// Sample conversions between JACK floats and the pins' 16-bit and packed 24-bit frames.
#include "host/jack_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace norix::host {
namespace {

TEST(JackSamples, FloatsBecomeSamplesRoundedAndSaturated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    int32_t fullScale;
    int32_t expected;
    const char* why;
  } cases[] = {
      {1.0f, kFullScale16, 32767, "full scale is the largest symmetric value"},
      {-1.0f, kFullScale16, -32767, "never the lowest value of the type"},
      {1.5f, kFullScale16, 32767, "beyond full scale saturates"},
      {-1.5f, kFullScale16, -32767, "beyond negative full scale saturates"},
      {inf, kFullScale16, 32767, "infinity saturates"},
      {-inf, kFullScale16, -32767, "negative infinity saturates"},
      {nan, kFullScale16, 0, "NaN is silence"},
      {0.0f, kFullScale16, 0, "silence"},
      {0.5f, kFullScale16, 16384, "16383.5 rounds to nearest even"},
      {-0.25f, kFullScale16, -8192, "-8191.75 rounds to nearest"},
      {1.0f / 32767, kFullScale16, 1, "one step"},
      {1.0f, kFullScale24, 8388607, "24-bit full scale"},
      {-1.0f, kFullScale24, -8388607, "24-bit negative full scale"},
      {-3.0f, kFullScale24, -8388607, "24-bit saturation"},
      {0.5f, kFullScale24, 4194304, "4194303.5 rounds to nearest even"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(floatToSample(c.value, c.fullScale), c.expected);
  }
}

TEST(JackSamples, FramesAreInterleavedLittleEndianLeftFirst) {
  // -1.0f / 32767 is one step at 16 bits but about -256.008 at 24, which rounds to -256.
  const float left[2] = {1.0f, -1.0f / 32767};
  const float right[2] = {-1.0f, 0.5f};
  uint8_t pin16[8] = {};
  floatToPin16(left, right, 2, pin16);
  // The low byte comes first: -32767 is 0x8001 and is stored as 01 80.
  const uint8_t expected16[8] = {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0xFF, 0x00, 0x40};
  EXPECT_EQ(std::memcmp(pin16, expected16, 8), 0) << "32767, -32767, -1, 16384";

  uint8_t pin24[12] = {};
  floatToPin24(left, right, 2, pin24);
  const uint8_t expected24[12] = {0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x40};
  EXPECT_EQ(std::memcmp(pin24, expected24, 12), 0) << "8388607, -8388607, -256 (one 16-bit step), 4194304";

  float l[2] = {}, r[2] = {};
  pin24ToFloat(expected24, 2, l, r);
  EXPECT_FLOAT_EQ(l[0], 1.0f);
  EXPECT_FLOAT_EQ(r[0], -1.0f);
  EXPECT_FLOAT_EQ(l[1], -256.0f / 8388607);
  pin16ToFloat(expected16, 2, l, r);
  // 0.5 does not come back as 0.5: it was rounded up to 16384, which is about 0.500015 of full
  // scale.
  EXPECT_FLOAT_EQ(r[1], 16384.0f / 32767);
}

// Every integer sample the driver can produce comes back unchanged through JACK's float.
TEST(JackSamples, EverySampleSurvivesTheTripThroughFloat) {
  struct Case {
    uint32_t bits;
    int32_t fullScale;
    const char* why;
  } cases[] = {{16, kFullScale16, "16-bit pins"}, {24, kFullScale24, "packed 24-bit pins"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const uint32_t bytes = c.bits / 8;
    // The lowest value of each type is left out, because floatToSample saturates one step above it
    // and so never yields it.
    const uint32_t frames = uint32_t(c.fullScale) + 1;  // left: 0..full, right: -0..-full
    std::vector<uint8_t> in(size_t(frames) * 2 * bytes), out(in.size());
    for (uint32_t i = 0; i < frames; ++i)
      for (int side = 0; side < 2; ++side) {
        const int32_t s = side == 0 ? int32_t(i) : -int32_t(i);
        // The shift keeps the sign, so the bytes are the low part of the two's complement value:
        // -2 in 24 bits becomes FE FF FF.
        for (uint32_t b = 0; b < bytes; ++b) in[(size_t(i) * 2 + side) * bytes + b] = uint8_t(s >> (8 * b));
      }
    // Just below 1.0 neighbouring floats lie about half a 24-bit step apart, so a conversion back
    // that truncated instead of rounding could land one step low.
    std::vector<float> left(frames), right(frames);
    if (c.bits == 16) {
      pin16ToFloat(in.data(), frames, left.data(), right.data());
      floatToPin16(left.data(), right.data(), frames, out.data());
    } else {
      pin24ToFloat(in.data(), frames, left.data(), right.data());
      floatToPin24(left.data(), right.data(), frames, out.data());
    }
    size_t differing = 0;
    // Counting the differing bytes gives one failure with a total, where an expectation on each
    // byte could report millions.
    for (size_t i = 0; i < in.size(); ++i) differing += in[i] != out[i];
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace norix::host
