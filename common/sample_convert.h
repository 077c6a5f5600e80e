#pragma once
// Integer <-> float sample conversion, the one rule for every edge where the
// driver's integer samples meet float audio (the panel's ASIO device type, the
// JACK edge): full scale maps to the largest symmetric integer (32767 for 16
// bits, 8388607 for 24), so an integer sample converted to float and back is
// the same integer. The driver's saturating arithmetic never makes the lowest
// value of a type (-32768 would come back as -32767). Floats beyond +-1.0
// saturate; NaN becomes silence. A 32-bit container holds 24-bit audio
// left-justified and converts at the 24-bit scale (its low byte is 0).
//
// Any context: plain arithmetic, no allocation.
#include <cmath>
#include <cstdint>

namespace norix::samples {

inline constexpr int32_t kFullScale16 = 32767;
inline constexpr int32_t kFullScale24 = 8388607;

inline float toFloat(int32_t value, int32_t fullScale) { return float(double(value) / fullScale); }

// Rounded to nearest; in double the product is exact, so a float that came from an integer
// sample rounds back to it.
inline int32_t fromFloat(float value, int32_t fullScale) {
  if (std::isnan(value)) return 0;
  const double scaled = double(value) * fullScale;
  if (scaled >= fullScale) return fullScale;
  if (scaled <= -fullScale) return -fullScale;
  return int32_t(std::lrint(scaled));
}

// A 32-bit container of left-justified 24-bit audio.
inline float container32ToFloat(int32_t value) { return toFloat(value >> 8, kFullScale24); }
inline int32_t floatToContainer32(float value) { return int32_t(uint32_t(fromFloat(value, kFullScale24)) << 8); }

}  // namespace norix::samples
