/*
 * Parses the header of a WAVE file and turns its samples into interleaved floats. open() walks the
 * chunks and stops right after the data chunk's header, so the file position is already at the
 * first sample and read() simply carries on from there. The two share format_ and framesLeft_,
 * which open() sets and read() counts down. Every failing path in open() goes through close(),
 * after which read() returns false.
 */
#include "outside/mp3/wav_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace norix::mp3 {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kMinFmtBytes = 16;
constexpr size_t kExtensibleFmtBytes = 40;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

WavReader::~WavReader() { close(); }

// Also runs with no file open; open() relies on that to drop an earlier file and its format before
// it starts.
void WavReader::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  format_ = {};
  framesLeft_ = 0;
}

WavReader::OpenResult WavReader::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return OpenResult::CannotOpen;
  struct stat info {};
  // Only a regular file has an st_size that can bound the data chunk.
  if (fstat(fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) {
    close();
    return OpenResult::CannotOpen;
  }
  const uint64_t fileBytes = uint64_t(info.st_size);

  uint8_t riff[12];
  if (std::fread(riff, 1, sizeof riff, file_) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    close();
    return OpenResult::NotWav;
  }

  bool haveFormat = false;
  uint16_t formatTag = 0, blockAlign = 0;
  // Bytes consumed since the start of the file, advanced by hand with each header, body and skip;
  // the data chunk subtracts it from the file size.
  uint64_t position = sizeof riff;
  for (;;) {
    uint8_t header[8];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header) {
      close();
      return OpenResult::NotWav;  // no data chunk
    }
    position += sizeof header;
    const uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      // The lower limit covers the fields read up to offset 16, the upper one is the size of the
      // buffer below.
      if (size < kMinFmtBytes || size > 1024) {
        close();
        return OpenResult::NotWav;
      }
      uint8_t fmt[1024];
      if (std::fread(fmt, 1, size, file_) != size) {
        close();
        return OpenResult::NotWav;
      }
      formatTag = le16(fmt);
      format_.channels = le16(fmt + 2);
      format_.sampleRate = le32(fmt + 4);
      blockAlign = le16(fmt + 12);
      format_.bitsPerSample = le16(fmt + 14);
      if (formatTag == kFormatExtensible) {
        if (size < kExtensibleFmtBytes) {
          close();
          return OpenResult::NotWav;
        }
        // The sub-format GUID begins with the plain format tag.
        formatTag = le16(fmt + 24);
      }
      haveFormat = true;
      position += size;
    } else if (std::memcmp(header, "data", 4) == 0) {
      // Without the format the frame size is unknown, so "fmt " has to come before "data".
      if (!haveFormat) {
        close();
        return OpenResult::NotWav;
      }
      const bool pcm = formatTag == kFormatPcm && (format_.bitsPerSample == 8 || format_.bitsPerSample == 16 ||
                                                   format_.bitsPerSample == 24 || format_.bitsPerSample == 32);
      const bool isFloat = formatTag == kFormatFloat && format_.bitsPerSample == 32;
      // Two channels of 24 bits need a blockAlign of 6. The check also rules out a blockAlign of
      // 0, which would break the division below.
      if (!(pcm || isFloat) || format_.channels < 1 || format_.channels > 2 || format_.sampleRate == 0 ||
          blockAlign != format_.channels * format_.bitsPerSample / 8) {
        close();
        return OpenResult::Unsupported;
      }
      format_.isFloat = isFloat;
      // With a claimed size of 1000, 403 bytes left and a blockAlign of 4, frames becomes 100 and
      // the 3 odd bytes are dropped.
      const uint64_t available = fileBytes > position ? fileBytes - position : 0;
      format_.frames = std::min<uint64_t>(size, available) / blockAlign;
      framesLeft_ = format_.frames;
      return OpenResult::Ok;
    } else {
      // Chunks are padded to an even size.
      const uint64_t skip = uint64_t(size) + (size & 1);
      if (std::fseek(file_, long(skip), SEEK_CUR) != 0) {
        close();
        return OpenResult::NotWav;
      }
      position += skip;
    }
  }
}

bool WavReader::read(size_t frames, std::vector<float>& out, size_t& framesRead) {
  framesRead = 0;
  if (file_ == nullptr) return false;
  const size_t want = size_t(std::min<uint64_t>(frames, framesLeft_));
  const size_t bytesPerSample = format_.bitsPerSample / 8;
  const size_t samples = want * format_.channels;
  bytes_.resize(samples * bytesPerSample);
  out.resize(samples);
  // At the end of the data this is a success with 0 frames and an empty `out`.
  if (want == 0) return true;
  if (std::fread(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) return false;
  const uint8_t* p = bytes_.data();
  for (size_t i = 0; i < samples; ++i, p += bytesPerSample) {
    switch (format_.bitsPerSample) {
      case 8:
        // 8-bit samples are unsigned around 128: 0 gives -1, 128 gives 0.
        out[i] = float(int(p[0]) - 128) / 128.0f;
        break;
      case 16:
        out[i] = float(int16_t(le16(p))) / 32768.0f;
        break;
      case 24:
        // The three bytes go to the top of the word so that their sign bit becomes bit 31, and the
        // shift back extends it: FF FF FF becomes 0xFFFFFF00, then -1.
        out[i] = float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) / 8388608.0f;
        break;
      case 32:
        if (format_.isFloat) {
          float f;
          const uint32_t bits = le32(p);
          std::memcpy(&f, &bits, sizeof f);
          out[i] = f;
        } else {
          out[i] = float(double(int32_t(le32(p))) / 2147483648.0);
        }
        break;
    }
  }
  framesLeft_ -= want;
  framesRead = want;
  return true;
}

}  // namespace norix::mp3
