#pragma once
// Just enough RIFF WAVE for the host tool: write integer PCM takes, read PCM
// (16, 24, 32 bits) or 32-bit float files into normalised samples.
#include <cstdint>
#include <string>
#include <vector>

namespace norix::asiohost {

// Writes `frames` interleaved frames of `channels` little-endian integer
// samples of `bytesPerSample` bytes. false (and `error`) on an I/O failure.
bool writeWav(const std::string& path, int sampleRate, int channels, int bytesPerSample, const uint8_t* frames,
              size_t frameCount, std::string& error);

struct WavData {
  int sampleRate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1 to 1
};

bool readWav(const std::string& path, WavData& out, std::string& error);

}  // namespace norix::asiohost
