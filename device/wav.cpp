/*
 * Decodes RIFF WAVE bytes into interleaved, left-justified samples and writes such samples out
 * again as integer PCM. Reading is one walk over the chunks: the format chunk decides how audio is
 * decoded, so it has to come before the data chunk, and the first data chunk ends the walk.
 * Writing streams samples behind a fixed header whose two size fields stay zero until closing
 * seeks back to fill them. A writer is therefore opened, given another rate if need be, written to
 * repeatedly and then closed.
 */
#include "device/wav.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace norix::device {

namespace {

constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint16_t kFormatFloat = 0x0003;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// RIFF header 12, format chunk 8 + 16, data chunk header 8. The writer later seeks to offsets 4,
// 24 and 40 within this layout, so the fields cannot move without changing those seeks.
constexpr uint32_t kHeaderBytes = 44;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift; a plain uint8_t would promote to signed int, and a top
// byte of 0x80 or more would run into the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool fail(std::string* error, const char* why) {
  if (error != nullptr) *error = why;
  return false;
}

// Keeps only the low 16 bits of v; put32 relies on that for its lower half.
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// A float sample as a left-justified 32-bit one: full scale is 2^31, beyond it clips.
int32_t floatSample(uint32_t bits) {
  float v = 0;
  std::memcpy(&v, &bits, sizeof v);
  // NaN becomes silence here because it would pass both range checks below and reach the integer
  // conversion, which is undefined for it. An input of 0.5 gives 1073741824, while 1.0 scales to
  // one more than INT32_MAX and is clipped.
  const double scaled = std::isnan(v) ? 0.0 : double(v) * 2147483648.0;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return int32_t(scaled);
}

}  // namespace

std::optional<WavData> parseWav(const uint8_t* bytes, size_t length, std::string* error, WavSamples accepted) {
  if (length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    fail(error, "not a RIFF WAVE file");
    return std::nullopt;
  }
  WavData wav;
  bool haveFormat = false;
  size_t offset = 12;
  // Needing 8 bytes for the chunk header also keeps `length - body` from wrapping below zero.
  while (offset + 8 <= length) {
    const uint8_t* chunk = bytes + offset;
    const uint32_t size = le32(chunk + 4);
    const size_t body = offset + 8;
    const size_t available = length - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) {
        fail(error, "short format chunk");
        return std::nullopt;
      }
      uint16_t format = le16(chunk + 8);
      wav.channels = le16(chunk + 10);
      wav.rate = le32(chunk + 12);
      wav.bits = le16(chunk + 22);
      // An extensible format keeps its real code in the first two bytes of the subformat field, 24
      // bytes into the chunk body, so the body must hold the full 40 bytes before it is used.
      if (format == kFormatExtensible && size >= 40) format = le16(chunk + 32);
      // Float data stays unmarked when the caller takes integers only, so the next check refuses
      // it.
      wav.floatingPoint = format == kFormatFloat && accepted == WavSamples::IntegerOrFloat;
      if (format != kFormatPcm && !wav.floatingPoint) {
        fail(error, accepted == WavSamples::Integer ? "not integer PCM" : "not integer or float PCM");
        return std::nullopt;
      }
      if (wav.floatingPoint && wav.bits != 32) {
        fail(error, "float samples are not 32 bits");
        return std::nullopt;
      }
      // This check and the channel check below keep the frame size used as a divisor in the data
      // branch above zero.
      if (wav.bits != 16 && wav.bits != 24 && wav.bits != 32) {
        fail(error, "sample width is not 16, 24 or 32 bits");
        return std::nullopt;
      }
      if (wav.channels == 0) {
        fail(error, "no channels");
        return std::nullopt;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        fail(error, "data before format");
        return std::nullopt;
      }
      // A data size beyond the file (streams written without a final header) reads what is there.
      const size_t dataBytes = size < available ? size : available;
      const size_t sampleBytes = wav.bits / 8;
      const size_t frameBytes = sampleBytes * wav.channels;
      // Rounds down to whole frames: 10 bytes of 16-bit stereo are 10 / 4 = 2 frames, so 4
      // samples, and the last 2 bytes are ignored.
      const size_t count = dataBytes / frameBytes * wav.channels;
      wav.samples.resize(count);
      const uint8_t* p = bytes + body;
      for (size_t i = 0; i < count; ++i, p += sampleBytes) {
        uint32_t v = 0;
        // Shifting the sample to the top puts its sign bit at bit 31, so no separate sign
        // extension is needed: 24-bit 0xFFFFFF (-1) becomes 0xFFFFFF00, which is -256.
        if (sampleBytes == 2)
          v = uint32_t(le16(p)) << 16;
        else if (sampleBytes == 3)
          v = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) << 8;
        else
          v = le32(p);
        wav.samples[i] = wav.floatingPoint ? floatSample(v) : int32_t(v);
      }
      return wav;
    }
    // Chunks are padded to an even size.
    const size_t advance = size_t(size) + (size & 1);
    if (advance > available) break;
    offset = body + advance;
  }
  fail(error, haveFormat ? "no data chunk" : "no format chunk");
  return std::nullopt;
}

std::optional<WavData> readWav(const std::string& path, std::string* error, WavSamples accepted) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(error, "cannot open file");
    return std::nullopt;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is refused by the length check before the data pointer is read.
  return parseWav(bytes.data(), bytes.size(), error, accepted);
}

// The result of close() is lost here; a caller that must know whether the file was finished calls
// close() itself.
WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits) {
  close();
  if ((bits != 16 && bits != 24 && bits != 32) || channels == 0) return false;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  bits_ = bits;
  channels_ = channels;
  dataBytes_ = 0;
  uint8_t header[kHeaderBytes] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, kFormatPcm);
  put16(header + 22, channels);
  put32(header + 24, rate);
  // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 16 bits give 192000 and 4.
  put32(header + 28, rate * channels * (bits / 8));
  put16(header + 32, channels * (bits / 8));
  put16(header + 34, bits);
  std::memcpy(header + 36, "data", 4);
  return std::fwrite(header, 1, sizeof header, file_) == sizeof header;
}

bool WavWriter::setRate(uint32_t rate) {
  if (file_ == nullptr || dataBytes_ != 0) return false;
  uint8_t fields[8];
  put32(fields, rate);
  put32(fields + 4, rate * channels_ * (bits_ / 8));
  // Rate and byte rate are neighbours at offsets 24 and 28, so one write replaces both. The final
  // seek returns to the end, or the first samples would overwrite the header.
  return std::fseek(file_, 24, SEEK_SET) == 0 && std::fwrite(fields, 1, sizeof fields, file_) == sizeof fields &&
         std::fseek(file_, 0, SEEK_END) == 0;
}

bool WavWriter::write(const int32_t* samples, size_t count) {
  if (file_ == nullptr) return false;
  const size_t sampleBytes = bits_ / 8;
  uint8_t chunk[4096];
  size_t fill = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = uint32_t(samples[i]);
    if (sampleBytes == 2) {
      // Narrower formats keep the top bits without rounding: 0x12345678 is stored as 0x1234 in 16
      // bits and as 0x123456 in 24.
      put16(chunk + fill, v >> 16);
    } else if (sampleBytes == 3) {
      chunk[fill] = uint8_t(v >> 8);
      chunk[fill + 1] = uint8_t(v >> 16);
      chunk[fill + 2] = uint8_t(v >> 24);
    } else {
      put32(chunk + fill, v);
    }
    fill += sampleBytes;
    // Flushes once another sample of the largest size, 4 bytes, might not fit. With 24-bit samples
    // that happens at 4095 bytes, so a sample is never split between two flushes.
    if (fill + 4 > sizeof chunk) {
      if (std::fwrite(chunk, 1, fill, file_) != fill) return false;
      dataBytes_ += fill;
      fill = 0;
    }
  }
  if (fill > 0 && std::fwrite(chunk, 1, fill, file_) != fill) return false;
  dataBytes_ += fill;
  return true;
}

bool WavWriter::close() {
  if (file_ == nullptr) return true;
  bool ok = true;
  // Sizes are 32-bit fields; a longer stream keeps the largest value they hold.
  const uint32_t data = dataBytes_ > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : uint32_t(dataBytes_);
  // The pad byte counts in the RIFF size but not in the data size: 9 data bytes give 36 + 9 + 1 =
  // 46 and 9.
  if (dataBytes_ & 1) ok = std::fputc(0, file_) != EOF;
  uint8_t field[4];
  put32(field, 36 + data + (data & 1));
  ok = ok && std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(field, 1, 4, file_) == 4;
  put32(field, data);
  ok = ok && std::fseek(file_, 40, SEEK_SET) == 0 && std::fwrite(field, 1, 4, file_) == 4;
  // fclose stands first so that it runs even after an earlier failure, and its own result counts
  // because buffered bytes may only reach the file now.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

}  // namespace norix::device
