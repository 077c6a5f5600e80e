#pragma once
// Sample conversions between JACK's buffers (one non-interleaved float buffer per port, full
// scale +-1.0) and the frames of a streaming pin (interleaved stereo, 16-bit or packed 24-bit
// little-endian, the formats the pins publish).
//
// Full scale maps to the largest symmetric integer (32767, 8388607): the driver's sample
// arithmetic never produces the lowest value of a type, so an integer sample converted to float
// and back is unchanged. Floats beyond +-1.0 saturate; NaN becomes silence.
//
// Calling context: the JACK process callback (real time); nothing here allocates or waits.
#include <cstdint>

#include "common/sample_convert.h"

namespace norix::host {

inline constexpr int32_t kFullScale16 = samples::kFullScale16;
inline constexpr int32_t kFullScale24 = samples::kFullScale24;

// Bytes of one stereo frame of a pin with `bitsPerSample` 16 or 24.
constexpr uint32_t pinFrameBytes(uint32_t bitsPerSample) { return bitsPerSample / 8 * 2; }

// One float sample to an integer of `fullScale`, rounded to nearest, saturated.
int32_t floatToSample(float value, int32_t fullScale);

// `frames` frames from the two port buffers into interleaved pin samples at `out`.
void floatToPin16(const float* left, const float* right, uint32_t frames, uint8_t* out);
void floatToPin24(const float* left, const float* right, uint32_t frames, uint8_t* out);
// `frames` interleaved pin frames at `in` into the two port buffers.
void pin16ToFloat(const uint8_t* in, uint32_t frames, float* left, float* right);
void pin24ToFloat(const uint8_t* in, uint32_t frames, float* left, float* right);
// The same between interleaved stereo floats (the resampler's form) and pin samples.
void interleavedToPin16(const float* in, uint32_t frames, uint8_t* out);
void interleavedToPin24(const float* in, uint32_t frames, uint8_t* out);
void pin16ToInterleaved(const uint8_t* in, uint32_t frames, float* out);
void pin24ToInterleaved(const uint8_t* in, uint32_t frames, float* out);

}  // namespace norix::host
