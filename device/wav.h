#pragma once
// PCM WAV files for the virtual device's sources and sinks and for the host
// tools: 16-, 24- and 32-bit integer samples, and on request 32-bit float ones.
// In memory every sample is a left-justified 32-bit value (a 16-bit sample s is
// s << 16, a 24-bit sample s is s << 8, a float sample v is v * 2^31 within full scale).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace norix::device {

struct WavData {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  bool floatingPoint = false;     // the file held 32-bit float samples
  std::vector<int32_t> samples;  // interleaved, left-justified

  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
  // One channel's samples as floats of full scale.
  std::vector<float> channel(uint32_t index) const {
    std::vector<float> out;
    if (index >= channels) return out;
    out.reserve(frames());
    for (size_t i = index; i < samples.size(); i += channels) out.push_back(float(samples[i] / 2147483648.0));
    return out;
  }
};

// Which sample formats a reader takes: the device's converters take integers only; a host
// that plays a file also takes 32-bit float.
enum class WavSamples { Integer, IntegerOrFloat };

// nullopt, with the reason in `error`, for anything but a readable PCM file of 16, 24 or 32 bits
// (or 32-bit float where `accepted` says so).
std::optional<WavData> readWav(const std::string& path, std::string* error = nullptr,
                               WavSamples accepted = WavSamples::Integer);
std::optional<WavData> parseWav(const uint8_t* bytes, size_t length, std::string* error = nullptr,
                                WavSamples accepted = WavSamples::Integer);

// Writes as it goes; the header's sizes are filled in by close() (or the destructor).
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits);
  // Left-justified samples, interleaved, whole frames.
  bool write(const int32_t* samples, size_t count);
  bool close();
  bool isOpen() const { return file_ != nullptr; }
  // Before the first sample: the header says `rate` instead. False (nothing changed) once
  // samples are written, or with no file.
  bool setRate(uint32_t rate);

 private:
  std::FILE* file_ = nullptr;
  uint16_t bits_ = 16;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;
};

}  // namespace norix::device
