// The sample converter: one table of cases over every width, and the round trip of every
// integer sample (all of 16 bits, a sweep of 24) through float.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/sample_convert.h"

namespace norix::samples {
namespace {

struct Width {
  const char* name;
  int32_t full;                   // the integer of float 1.0
  float (*in)(int32_t);           // integer to float
  int32_t (*out)(float);          // float to integer
};
const Width kWidths[] = {
    {"16 bits", kFullScale16, [](int32_t v) { return toFloat(v, kFullScale16); }, [](float f) { return fromFloat(f, kFullScale16); }},
    {"24 bits", kFullScale24, [](int32_t v) { return toFloat(v, kFullScale24); }, [](float f) { return fromFloat(f, kFullScale24); }},
    {"24 in 32", kFullScale24 << 8, container32ToFloat, floatToContainer32},
};

TEST(SampleConvert, FloatToIntegerRoundsSaturatesAndSilencesNaN) {
  const struct {
    float value;
    double expected;  // as a fraction of full scale
    const char* why;
  } cases[] = {
      {1.0f, 1.0, "full scale is the largest symmetric integer"},
      {-1.0f, -1.0, "and its negative, never the type's lowest value"},
      {1.5f, 1.0, "beyond full scale saturates"},
      {-7.0f, -1.0, "below saturates"},
      {0.0f, 0.0, "silence"},
      {std::numeric_limits<float>::quiet_NaN(), 0.0, "NaN becomes silence"},
      {std::numeric_limits<float>::infinity(), 1.0, "infinity saturates"},
      {0.5f, 0.5, "half scale rounds to the nearest integer"},
  };
  for (const Width& w : kWidths)
    for (const auto& c : cases) {
      const int32_t unit = w.full == (kFullScale24 << 8) ? 256 : 1;
      const int32_t expected = int32_t(std::lrint(c.expected * (w.full / unit))) * unit;
      EXPECT_EQ(w.out(c.value), expected) << w.name << ": " << c.why;
    }
}

TEST(SampleConvert, EveryIntegerSampleComesBackFromFloatUnchanged) {
  for (const Width& w : kWidths) {
    const int32_t unit = w.full == (kFullScale24 << 8) ? 256 : 1;
    const int32_t top = w.full / unit;
    // Every 16-bit value; 24-bit values in steps that still reach both ends.
    const int32_t step = top > kFullScale16 ? 97 : 1;
    int failures = 0;
    for (int32_t s = -top; s <= top && failures < 5; s += (s + step > top && s != top) ? top - s : step) {
      const int32_t v = s * unit;
      if (w.out(w.in(v)) != v) {
        ADD_FAILURE() << w.name << ": " << v << " came back as " << w.out(w.in(v));
        ++failures;
      }
    }
    EXPECT_EQ(w.in(w.full), 1.0f) << w.name;
    EXPECT_EQ(w.in(-w.full), -1.0f) << w.name;
  }
}

}  // namespace
}  // namespace norix::samples
