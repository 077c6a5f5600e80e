// The WAV reader and writer used by the device's file sources and sinks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/wav.h"

namespace norix::device {
namespace {

// Tests the WAV code from two sides. Some tests write a temporary file with WavWriter, read it
// back with readWav and compare the samples; the others give parseWav bytes that header() builds
// or a table spells out. Samples are 32-bit integers with the value in the high bits, whatever the
// width in the file. The process id and a tag in the file name keep parallel runs apart.
std::string tempPath(const char* tag) { return "/tmp/norix-wav-" + std::to_string(getpid()) + "-" + tag + ".wav"; }

struct WidthCase {
  uint16_t bits;
  int32_t quantum;  // the smallest step a left-justified sample of that width can carry
};

class WavRoundTrip : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WavRoundTrip, KeepsEverySampleItsWidthCanHold) {
  const WidthCase& c = GetParam();
  const std::string path = tempPath(std::to_string(c.bits).c_str());
  std::vector<int32_t> samples;
  // The unsigned product wraps modulo 2^32, which spreads the values over both signs. Dividing and
  // multiplying by quantum then cuts towards zero: i = 1 gives -1640531535, which at 16 bits
  // becomes -25032 * 65536 = -1640497152.
  for (int i = 0; i < 3000; ++i) samples.push_back(int32_t(uint32_t(i * 2654435761u)) / c.quantum * c.quantum);
  samples.push_back(INT32_MIN / c.quantum * c.quantum);
  // At 16 bits the largest sample is 32767 * 65536 = 0x7FFF0000, not INT32_MAX.
  samples.push_back(INT32_MAX / c.quantum * c.quantum);
  samples.push_back(0);  // 3003 samples: three channels of 1001 frames
  {
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 44100, 3, c.bits));
    ASSERT_TRUE(writer.write(samples.data(), samples.size()));
    ASSERT_TRUE(writer.close());
  }
  std::string error;
  const std::optional<WavData> wav = readWav(path, &error);
  // Removed before the assertions, so that a failed read leaves no file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(wav) << error;
  EXPECT_EQ(wav->rate, 44100u);
  EXPECT_EQ(wav->channels, 3);
  EXPECT_EQ(wav->bits, c.bits);
  EXPECT_EQ(wav->frames(), 1001u);
  EXPECT_EQ(wav->samples, samples);
}

INSTANTIATE_TEST_SUITE_P(Widths, WavRoundTrip,
                         ::testing::Values(WidthCase{16, 1 << 16}, WidthCase{24, 1 << 8}, WidthCase{32, 1}),
                         [](const auto& info) { return std::to_string(info.param.bits) + "bit"; });

TEST(WavWrite, TheRateMayChangeOnlyBeforeTheFirstSample) {
  const std::string path = tempPath("rate");
  const int32_t samples[4] = {1 << 16, 2 << 16, 3 << 16, 4 << 16};
  struct Case {
    uint32_t before, after;  // setRate before the first sample, and after it (0: none)
    uint32_t expected;
    bool afterTaken;
  } cases[] = {
      {0, 0, 48000, false},
      {96000, 0, 96000, false},
      {96000, 44100, 96000, false},  // a file is one stream: its first rate stays
      {0, 44100, 48000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.after));
    {
      WavWriter writer;
      EXPECT_FALSE(writer.setRate(44100)) << "no file yet";
      ASSERT_TRUE(writer.open(path, 48000, 2, 16));
      if (c.before != 0) EXPECT_TRUE(writer.setRate(c.before));
      ASSERT_TRUE(writer.write(samples, 4));
      // The first write() fixes the rate even if setRate() was not called before it: in the last
      // row 44100 is refused and the 48000 from open() stays. The write below shows that a refusal
      // does not end the stream.
      if (c.after != 0) EXPECT_EQ(writer.setRate(c.after), c.afterTaken);
      ASSERT_TRUE(writer.write(samples, 4));
      ASSERT_TRUE(writer.close());
    }
    const std::optional<WavData> wav = readWav(path);
    std::remove(path.c_str());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->rate, c.expected);
    EXPECT_EQ(wav->frames(), 4u);
    EXPECT_EQ(wav->samples[0], 1 << 16) << "the samples follow the header where they were";
  }
}

// Builds a 48-byte mono file at 48000 Hz (0xBB80) with four data bytes. The RIFF size and the byte
// rate stay 0, and the 16-bit test still expects the file to be read. Just the low byte of bits is
// stored, so it must stay below 256.
std::vector<uint8_t> header(uint16_t format, uint16_t bits, bool dataFirst = false) {
  std::vector<uint8_t> fmt = {'f', 'm', 't', ' ', 16, 0, 0, 0, uint8_t(format), uint8_t(format >> 8), 1, 0,
                              0x80, 0xBB, 0, 0, 0, 0, 0, 0, uint8_t(bits / 8), 0, uint8_t(bits), 0};
  std::vector<uint8_t> data = {'d', 'a', 't', 'a', 4, 0, 0, 0, 1, 2, 3, 4};
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  const auto& first = dataFirst ? data : fmt;
  const auto& second = dataFirst ? fmt : data;
  b.insert(b.end(), first.begin(), first.end());
  b.insert(b.end(), second.begin(), second.end());
  return b;
}

struct RefusedCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

class WavRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WavRefused, IsNotReadAsAudio) {
  const RefusedCase& c = GetParam();
  std::string error;
  EXPECT_FALSE(parseWav(c.bytes.data(), c.bytes.size(), &error)) << c.name;
  EXPECT_FALSE(error.empty());
}

// The data_before_format row has the same chunks that the 16-bit mono test accepts, so their order
// alone is refused. The last row claims a format chunk of 0xFFFF = 65535 bytes with two bytes
// behind it.
INSTANTIATE_TEST_SUITE_P(Table, WavRefused,
                         ::testing::Values(RefusedCase{"not_riff", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
                                           RefusedCase{"float_samples", header(3, 32)},
                                           RefusedCase{"eight_bit", header(1, 8)},
                                           RefusedCase{"data_before_format", header(1, 16, true)},
                                           RefusedCase{"format_chunk_beyond_the_file",
                                                       {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm',
                                                        't', ' ', 0xFF, 0xFF, 0, 0, 1, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WavRead, A16BitMonoSampleIsLeftJustified) {
  const std::vector<uint8_t> b = header(1, 16);
  const std::optional<WavData> wav = parseWav(b.data(), b.size());
  ASSERT_TRUE(wav);
  // The bytes 1, 2 are little-endian 0x0201, shifted left by 16 to 0x02010000.
  EXPECT_EQ(wav->samples, (std::vector<int32_t>{0x02010000, 0x04030000}));
}

// A host that plays files also takes 32-bit float samples; full scale is 2^31 and beyond it clips.
TEST(WavRead, FloatSamplesAreTakenOnlyWhereAsked) {
  std::vector<uint8_t> b = header(3, 32);
  // Drops the four data bytes, leaving 44. Offset 40 is then the low byte of the data size, and 12
  // matches the three 4-byte floats appended below.
  b.resize(b.size() - 4);
  b[b.size() - 4] = 12;  // data chunk of three samples
  for (float v : {0.5f, -1.0f, 2.0f}) {
    uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    b.insert(b.end(), bytes, bytes + 4);
  }
  EXPECT_FALSE(parseWav(b.data(), b.size()));
  const std::optional<WavData> wav = parseWav(b.data(), b.size(), nullptr, WavSamples::IntegerOrFloat);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->floatingPoint);
  // 0.5 * 2^31 is 0x40000000, -1.0 lands exactly on INT32_MIN, and 2.0 would be 2^32, so it clips.
  EXPECT_EQ(wav->samples, (std::vector<int32_t>{0x40000000, INT32_MIN, INT32_MAX}));
  const std::vector<uint8_t> eightByteFloats = header(3, 64);
  EXPECT_FALSE(parseWav(eightByteFloats.data(), eightByteFloats.size(), nullptr, WavSamples::IntegerOrFloat));
}

}  // namespace
}  // namespace norix::device
