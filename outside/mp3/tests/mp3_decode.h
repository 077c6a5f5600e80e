/*
 * Decodes an MP3 file into memory so that tests can compare its length, pitch and level with the
 * source. decodeMp3 reads until the decoder reports the end and fills a DecodedMp3, whose ok flag
 * must be checked before the rest is used.
 */
#pragma once
// Test helper: decodes a whole MP3 file with libmpg123 to interleaved floats,
// gapless (the encoder's delay and padding removed when the file says them).
#include <mpg123.h>

#include <string>
#include <vector>

namespace norix::testing {

struct DecodedMp3 {
  bool ok = false;
  long rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
  // The index must be below channels, and channels must not be 0, or the loop would not advance.
  std::vector<float> channel(int index) const {
    std::vector<float> out;
    for (size_t i = size_t(index); i < samples.size(); i += size_t(channels)) out.push_back(samples[i]);
    return out;
  }
};

inline DecodedMp3 decodeMp3(const std::string& path) {
  DecodedMp3 result;
  int error = 0;
  mpg123_handle* handle = mpg123_new(nullptr, &error);
  if (handle == nullptr) return result;
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
  // Clears the accepted output formats, so that only the float formats added next remain.
  mpg123_format_none(handle);
  for (long rate : {32000L, 44100L, 48000L}) mpg123_format(handle, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(handle, path.c_str()) == MPG123_OK) {
    int encoding = 0;
    if (mpg123_getformat(handle, &result.rate, &result.channels, &encoding) == MPG123_OK) {
      unsigned char buffer[16384];
      size_t done = 0;
      int rc;
      do {
        rc = mpg123_read(handle, buffer, sizeof buffer, &done);
        const float* f = reinterpret_cast<const float*>(buffer);
        // Appended before rc is looked at, because the last read can deliver data together with
        // MPG123_DONE.
        result.samples.insert(result.samples.end(), f, f + done / sizeof(float));
      } while (rc == MPG123_OK || rc == MPG123_NEW_FORMAT);
      // An error midway leaves ok false, though the samples decoded so far are kept.
      result.ok = rc == MPG123_DONE && !result.samples.empty();
    }
    mpg123_close(handle);
  }
  mpg123_delete(handle);
  return result;
}

}  // namespace norix::testing
