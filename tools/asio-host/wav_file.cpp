/*
 * Converts between WAV files and samples in memory. writeWav puts a fixed PCM header in front of
 * integer frames and copies them out unchanged, while readWav loads a whole file, walks its chunks
 * to find the format and the data, and scales the samples to floats. Both report failure by
 * returning false with a message in error.
 */
#include "tools/asio-host/wav_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/wire_format.h"

namespace norix::asiohost {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

void putU32(std::string& s, uint32_t v) {
  uint8_t b[4];
  storeU32(b, v);
  s.append(reinterpret_cast<char*>(b), 4);
}
void putU16(std::string& s, uint16_t v) {
  uint8_t b[2];
  storeU16(b, v);
  s.append(reinterpret_cast<char*>(b), 2);
}

}  // namespace

bool writeWav(const std::string& path, int sampleRate, int channels, int bytesPerSample, const uint8_t* frames,
              size_t frameCount, std::string& error) {
  const uint64_t dataBytes = uint64_t(frameCount) * uint64_t(channels) * uint64_t(bytesPerSample);
  // The RIFF size field has 32 bits and covers 36 bytes of header besides the samples.
  if (dataBytes > 0xFFFFFFFFull - 36) {
    error = path + ": take too long for a WAV file";
    return false;
  }
  std::string header = "RIFF";
  putU32(header, uint32_t(36 + dataBytes));
  header += "WAVEfmt ";
  putU32(header, 16);
  putU16(header, kFormatPcm);
  putU16(header, uint16_t(channels));
  putU32(header, uint32_t(sampleRate));
  putU32(header, uint32_t(sampleRate * channels * bytesPerSample));
  putU16(header, uint16_t(channels * bytesPerSample));
  putU16(header, uint16_t(8 * bytesPerSample));
  header += "data";
  putU32(header, uint32_t(dataBytes));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(header.data(), std::streamsize(header.size()));
  file.write(reinterpret_cast<const char*>(frames), std::streamsize(dataBytes));
  file.close();
  // Tested after close, so a failed open, write or final flush all show up here.
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool readWav(const std::string& path, WavData& out, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  uint16_t format = 0;
  uint16_t bits = 0;
  const uint8_t* data = nullptr;
  size_t dataBytes = 0;
  // Starts behind the 12-byte RIFF header. Each chunk has a 4-byte name and a 4-byte size, and
  // unknown ones are stepped over.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = loadU32(b + at + 4);
    const size_t body = at + 8;
    if (size > bytes.size() - body) {
      // A data chunk cut short (a take that was not closed) still holds what it holds.
      if (bytes.compare(at, 4, "data") != 0) break;
    }
    // Limits the size to what the file holds, which matters for a data chunk cut short.
    const size_t available = std::min<size_t>(size, bytes.size() - body);
    if (bytes.compare(at, 4, "fmt ") == 0 && available >= 16) {
      format = loadU16(b + body);
      out.channels = loadU16(b + body + 2);
      out.sampleRate = int(loadU32(b + body + 4));
      bits = loadU16(b + body + 14);
      // Extensible: the sub-format's first two bytes are the format tag.
      if (format == kFormatExtensible && available >= 26) format = loadU16(b + body + 24);
    } else if (bytes.compare(at, 4, "data") == 0) {
      data = b + body;
      dataBytes = available;
    }
    // Chunks are padded to an even length, so one of 5 bytes is followed by the next after 6.
    at = body + available + (available & 1);
  }
  const bool pcm = format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
  const bool flt = format == kFormatFloat && bits == 32;
  if (out.channels < 1 || out.sampleRate < 1 || (!pcm && !flt) || data == nullptr) {
    error = path + ": only 16, 24 or 32-bit PCM and 32-bit float WAV files can be played";
    return false;
  }
  const size_t bytesPerSample = bits / 8;
  // Rounds down to whole frames: 10 bytes of 16-bit stereo hold 5 samples, of which 4 are kept.
  const size_t count = dataBytes / bytesPerSample / size_t(out.channels) * size_t(out.channels);
  out.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = data + i * bytesPerSample;
    float v = 0;
    if (flt) {
      std::memcpy(&v, s, 4);
    } else if (bits == 16) {
      v = float(int16_t(loadU16(s))) / 32768.0f;
    } else if (bits == 24) {
      // Placed in the top bytes and shifted back so that the sign carries over: 00 00 80 gives
      // -8388608, which becomes -1.0.
      const int32_t x = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
      v = float(x) / 8388608.0f;
    } else {
      v = float(double(loadI32(s)) / 2147483648.0);
    }
    out.samples[i] = v;
  }
  return true;
}

}  // namespace norix::asiohost
