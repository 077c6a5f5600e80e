/*
 * Converts between float samples and the little-endian 16-bit or packed 24-bit bytes of a stereo
 * pin. Going out, floatToSample() scales and limits each value before put16() or put24() splits it
 * into bytes; coming in, get16() or get24() rebuilds the signed integer before it is scaled to
 * float. The planar and interleaved variants share these helpers and differ only in how they step
 * through the floats.
 */
#include "host/jack_samples.h"

#include <cmath>

namespace norix::host {

namespace {

// Keeps the low 16 bits only, so `s` must already be in range; -1 becomes FF FF. Writing single
// bytes needs no alignment of `out`.
void put16(uint8_t* out, int32_t s) {
  out[0] = uint8_t(s);
  out[1] = uint8_t(s >> 8);
}

void put24(uint8_t* out, int32_t s) {
  out[0] = uint8_t(s);
  out[1] = uint8_t(s >> 8);
  out[2] = uint8_t(s >> 16);
}

// The cast to int16_t restores the sign: FF FF is 65535 as unsigned and becomes -1.
int32_t get16(const uint8_t* in) { return int16_t(uint16_t(in[0] | in[1] << 8)); }

// The bytes go to the top of the word so that the shift back down copies the sign: FF FF FF
// becomes FFFFFF00, which is -256, and then -1.
int32_t get24(const uint8_t* in) {
  // Sign-extend from bit 23.
  return int32_t(uint32_t(in[0]) << 8 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 24) >> 8;
}

}  // namespace

int32_t floatToSample(float value, int32_t fullScale) { return samples::fromFloat(value, fullScale); }

void floatToPin16(const float* left, const float* right, uint32_t frames, uint8_t* out) {
  for (uint32_t i = 0; i < frames; ++i, out += 4) {
    put16(out, floatToSample(left[i], kFullScale16));
    put16(out + 2, floatToSample(right[i], kFullScale16));
  }
}

void floatToPin24(const float* left, const float* right, uint32_t frames, uint8_t* out) {
  // Six bytes per stereo frame: left at 0, right at 3, without padding.
  for (uint32_t i = 0; i < frames; ++i, out += 6) {
    put24(out, floatToSample(left[i], kFullScale24));
    put24(out + 3, floatToSample(right[i], kFullScale24));
  }
}

void pin16ToFloat(const uint8_t* in, uint32_t frames, float* left, float* right) {
  for (uint32_t i = 0; i < frames; ++i, in += 4) {
    left[i] = samples::toFloat(get16(in), kFullScale16);
    right[i] = samples::toFloat(get16(in + 2), kFullScale16);
  }
}

void pin24ToFloat(const uint8_t* in, uint32_t frames, float* left, float* right) {
  for (uint32_t i = 0; i < frames; ++i, in += 6) {
    left[i] = samples::toFloat(get24(in), kFullScale24);
    right[i] = samples::toFloat(get24(in + 3), kFullScale24);
  }
}

void interleavedToPin16(const float* in, uint32_t frames, uint8_t* out) {
  // Counts samples, not frames: both channels take the same path, so their order carries over
  // unchanged.
  for (uint32_t i = 0; i < 2 * frames; ++i, out += 2) put16(out, floatToSample(in[i], kFullScale16));
}

void interleavedToPin24(const float* in, uint32_t frames, uint8_t* out) {
  for (uint32_t i = 0; i < 2 * frames; ++i, out += 3) put24(out, floatToSample(in[i], kFullScale24));
}

void pin16ToInterleaved(const uint8_t* in, uint32_t frames, float* out) {
  for (uint32_t i = 0; i < 2 * frames; ++i, in += 2) out[i] = samples::toFloat(get16(in), kFullScale16);
}

void pin24ToInterleaved(const uint8_t* in, uint32_t frames, float* out) {
  for (uint32_t i = 0; i < 2 * frames; ++i, in += 3) out[i] = samples::toFloat(get24(in), kFullScale24);
}

}  // namespace norix::host
