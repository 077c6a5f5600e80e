#pragma once
// Reads the sample frames of a RIFF WAVE file: integer PCM of 8, 16, 24 or
// 32 bits and IEEE float of 32 bits, plain or in the extensible format, one
// or two channels. Chunks it does not need are skipped. A data chunk that
// claims more bytes than the file holds (a take cut short) is read to the
// file's end.
//
// One thread at a time.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace norix::mp3 {

struct WavFormat {
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  bool isFloat = false;
  uint64_t frames = 0;  // in the data chunk, whole frames only
};

class WavReader {
 public:
  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  enum class OpenResult { Ok, CannotOpen, NotWav, Unsupported };
  // Opens `path` (a path of this system) and reads the header.
  OpenResult open(const std::string& path);
  const WavFormat& format() const { return format_; }

  // Reads up to `frames` frames as interleaved floats in [-1, 1) into `out`
  // (resized); the number of frames read, 0 at the end. False on a read error.
  bool read(size_t frames, std::vector<float>& out, size_t& framesRead);

  void close();

 private:
  FILE* file_ = nullptr;
  WavFormat format_;
  uint64_t framesLeft_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace norix::mp3
