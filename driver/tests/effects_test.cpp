// Playback effects of render pair 1: level measurement, ducking gain and scaling, voice cut.
#include "driver/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace norix::driver {
namespace {

// Only the test signals and the frequencies named in the cases depend on this rate. The effects
// are never told a rate, so their filter corners scale with whatever rate the stream runs at.
constexpr double kRate = 48000.0;

// Each case takes a new object because the level ring and the filter states outlive a call. A
// reused object would carry the levels or filter memory of one case into the next.
std::unique_ptr<PlaybackEffects> makeEffects(bool sixteenBit) {
  auto fx = std::make_unique<PlaybackEffects>();
  fx->setSampleMode(sixteenBit);
  return fx;
}

// One "DEVICE IN" block: channel 1 of frame k is channel1[k], every other channel holds `others`.
std::vector<int16_t> micBlock(const std::vector<int16_t>& channel1, uint32_t channels,
                              int16_t others) {
  // Filling every channel with `others` first means that a measurement reading the wrong channel
  // picks up a value the case can tell apart from channel 1.
  std::vector<int16_t> block(channel1.size() * channels, others);
  for (size_t k = 0; k < channel1.size(); ++k) block[k * channels] = channel1[k];
  return block;
}

// Feeds `count` blocks of 192 frames of 8 channels whose channel 1 is constant.
void measureConstant(PlaybackEffects& fx, int16_t channel1, int count) {
  // With a constant channel 1, the mean equals the constant whichever frames are sampled, so every
  // block adds the same level. In 32-bit mode the calls leave the ring as it was.
  const auto block = micBlock(std::vector<int16_t>(192, channel1), 8, 0);
  for (int i = 0; i < count; ++i) fx.measureLevel(block.data(), 192, 8);
}

// ---------------------------------------------------------------------------------------------
// Level measurement

struct LevelCase {
  std::vector<int16_t> channel1;  // one value per frame
  uint32_t channels;
  int16_t others;
  int64_t level;
  const char* why;
};

// The expected level is 20 for each whole per cent the mean magnitude makes of 32768. A mean of
// 1639 gives 163900 / 32768 = 5.002, cut to 5, so 100; a mean of 1638 gives 4.999, cut to 4, so
// 80. Both divisions truncate, which is why neighbouring values sit on either side of a step.
TEST(MeasureLevel, OneEntryPerBlockFromChannelOneOfEveryOtherFrame) {
  const std::vector<LevelCase> cases = {
      {{1639, 1639, 1639, 1639}, 2, 0, 100, "mean 1639 is 5 % of full scale"},
      {{1638, 1638, 1638, 1638}, 2, 0, 80, "mean 1638 truncates to 4 %"},
      {{-1639, -1639, -1639, -1639}, 2, 0, 100, "absolute values are summed"},
      {{328, 328, 328, 328}, 8, 0, 20, "1 % of full scale, 8-channel frames"},
      {{327, 327, 327, 327}, 8, 0, 0, "just under 1 % truncates to 0"},
      {{-32768, -32768, -32768, -32768}, 2, 0, 2000, "-32768 counts as 32768 (100 %)"},
      {{32767, 32767, 32767, 32767}, 2, 0, 1980, "positive full scale truncates to 99 %"},
      {{1639, 32767, 1639, -32768}, 2, 0, 100, "odd frames are not measured"},
      {{3278, 32767, 0}, 2, 0, 100, "3 frames measure 2 samples: m = ceil(n / 2)"},
      {{1639}, 2, 0, 100, "a single frame"},
      {{1639, 0, 1640, 0}, 2, 0, 100, "mean 1639.5 truncates to 1639"},
      {{1638, 0, 1639, 0}, 2, 0, 80, "mean 1638.5 truncates to 1638"},
      {{0, 0, 0, 0}, 8, 32767, 0, "only channel 1 is the microphone"},
      {{0, 0, 0, 0}, 2, -32768, 0, "channel 2 of a stereo frame is not measured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto fx = makeEffects(true);
    const auto block = micBlock(c.channel1, c.channels, c.others);
    fx->measureLevel(block.data(), uint32_t(c.channel1.size()), c.channels);
    // A new ring starts writing at slot 0, so the single block must land there and move the index
    // on by exactly one.
    EXPECT_EQ(fx->levelRing().entries[0].load(), c.level);
    EXPECT_EQ(fx->levelRing().writeIndex, 1u);
  }
}

struct NoEntryCase {
  bool sixteenBit;
  uint32_t frames;
  uint32_t channels;
  const char* why;
};

TEST(MeasureLevel, WritesNoEntry) {
  const std::vector<NoEntryCase> cases = {
      {false, 192, 8, "32-bit layouts never write the ring"},
      {true, 0, 8, "a block without frames has no level (no division by zero)"},
      {true, 192, 0, "frames without channels have no level"},
  };
  // Every channel is at full scale, so any sample read by mistake would give a level other than 0.
  // The buffer has room for the largest case, 192 frames of 8 channels.
  const auto loud = micBlock(std::vector<int16_t>(192, -32768), 8, -32768);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto fx = makeEffects(c.sixteenBit);
    // The count is deliberately not 128: after exactly one turn of the ring, an index that wraps
    // would be back at 0 and hide the writes.
    for (int i = 0; i < 200; ++i) fx->measureLevel(loud.data(), c.frames, c.channels);
    EXPECT_EQ(fx->levelRing().writeIndex, 0u);
    for (const auto& e : fx->levelRing().entries) ASSERT_EQ(e.load(), 0);
    EXPECT_EQ(fx->dodgeGain(), 100);
  }
}

// ---------------------------------------------------------------------------------------------
// Ducking gain

struct Blocks {
  int16_t channel1;
  int count;
};

// The expected gain is 100 minus the sum of the ring divided by 128, truncated, and not below 0.
// Two loud blocks sum to 200, 200 / 128 is cut to 1, and the gain is 99. Slots not yet written
// count as 0, so a short run of loud blocks has little weight.
struct GainCase {
  std::vector<Blocks> blocks;  // measured in this order
  int32_t gain;
  const char* why;
};

TEST(DodgeGain, FollowsTheLast128Levels) {
  const std::vector<GainCase> cases = {
      {{}, 100, "nothing measured yet"},
      {{{0, 128}}, 100, "silent microphone"},
      {{{1639, 128}}, 0, "a ring full of levels of 100 mutes the music"},
      {{{1638, 128}}, 20, "levels of 80"},
      {{{328, 128}}, 80, "an average of 20 (1 %) lowers the music to 80 %"},
      {{{1639, 1}}, 100, "one loud block weighs 100 / 128, truncated to 0"},
      {{{1639, 2}}, 99, "two loud blocks weigh 200 / 128"},
      {{{1639, 64}, {0, 64}}, 50, "half the ring loud"},
      {{{-32768, 128}}, 0, "a negative gain becomes 0"},
      {{{1639, 128}, {0, 128}}, 100, "a full turn of quiet blocks replaces every loud level"},
      {{{1639, 128}, {0, 64}}, 50, "the ring wraps: half the loud levels are replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto fx = makeEffects(true);
    for (const auto& b : c.blocks) measureConstant(*fx, b.channel1, b.count);
    EXPECT_EQ(fx->dodgeGain(), c.gain);
  }
}

// Samples are kept as int64_t so that one table serves both widths. Each value must fit the width
// its case selects, because the test narrows it without a check.
struct ScaleCase {
  bool sixteenBit;
  int16_t micChannel1;  // measured for 128 blocks in 16-bit mode before the mode is set
  int32_t gain;
  std::vector<int64_t> in;
  std::vector<int64_t> out;
  const char* why;
};

// Scaling is s * gain / 100 with the quotient cut toward zero, so both signs shrink alike: 1001 *
// 80 / 100 = 800.8 gives 800, and -1001 gives -800. In 32-bit containers 2147483647 * 80 is about
// 1.7e11, far beyond int32_t, before the division brings it back into range.
TEST(ApplyDodge, ScalesEverySampleByTheGain) {
  const std::vector<ScaleCase> cases = {
      {true, 0, 100, {-32768, 32767, 1, -1, 12345}, {-32768, 32767, 1, -1, 12345},
       "silent microphone: the music passes unchanged"},
      {true, 328, 80,
       {1001, -1001, 32767, -32768, 0, 1, -1, 124, -124, 125},
       {800, -800, 26213, -26214, 0, 0, 0, 99, -99, 100},
       "16-bit: s * 80 / 100 truncated toward zero"},
      {true, 1639, 0, {32767, -32768, 5}, {0, 0, 0}, "gain 0 mutes"},
      {false, 328, 80,
       {2147483647, -2147483647 - 1, 1001, -1001, 1073741824},
       {1717986917, -1717986918, 800, -800, 858993459},
       "32-bit containers: the product needs 64 bits"},
      {false, 1638, 20, {2147483647, -2147483647 - 1}, {429496729, -429496729},
       "32-bit containers at gain 20"},
      {false, 0, 100, {2147483647, -2147483647 - 1, 7}, {2147483647, -2147483647 - 1, 7},
       "32-bit layout with a zero ring: unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto fx = makeEffects(true);
    measureConstant(*fx, c.micChannel1, 128);
    // The mode changes only after measuring, since a 32-bit object records no levels. The ring has
    // to survive the change, and the 32-bit cases with gains of 80 and 20 depend on that.
    fx->setSampleMode(c.sixteenBit);
    // Checked first, so that a wrong gain stops the test here and is not mistaken for a scaling
    // error in the samples below.
    ASSERT_EQ(fx->dodgeGain(), c.gain);

    std::vector<unsigned char> block;
    // Samples are packed without gaps and without regard to channels, as the gain is the same for
    // all of them. The length handed to applyDodge is in bytes, not samples.
    for (int64_t s : c.in) {
      unsigned char b[4];
      if (c.sixteenBit) {
        const auto v = int16_t(s);
        std::memcpy(b, &v, 2);
        block.insert(block.end(), b, b + 2);
      } else {
        const auto v = int32_t(s);
        std::memcpy(b, &v, 4);
        block.insert(block.end(), b, b + 4);
      }
    }
    fx->applyDodge(block.data(), uint32_t(block.size()));
    for (size_t i = 0; i < c.out.size(); ++i) {
      int64_t got;
      if (c.sixteenBit) {
        int16_t v;
        std::memcpy(&v, block.data() + 2 * i, 2);
        got = v;
      } else {
        int32_t v;
        std::memcpy(&v, block.data() + 4 * i, 4);
        got = v;
      }
      EXPECT_EQ(got, c.out[i]) << "sample " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Voice cut

// The two cascades written straight from the filter tables, one named state pair per section,
// evaluated sample by sample. Shares no code or table with the implementation.
class ReferenceVoiceCut {
 public:
  // A centred signal cancels in left - right, which removes the voice but also the bass;
  // subtracting the low-passed left channel puts the bass back with its sign inverted. Both
  // cascades advance one step per call, so call this exactly once per frame and in order.
  double frame(double left, double right) { return highPass(left - right) - lowPass(left); }

  // As b0 = b2 = 1, each section nulls one frequency, where cos(2 pi f / rate) = -b1 / 2. At 48000
  // Hz these nulls lie near 283, 709 and 224 Hz, just above the bass band that passes. The
  // sections must run in this order, since rounding differs with another one and the comparison
  // allows no deviation.
  double lowPass(double x) {
    x = section(x, 0.468318969011307, -1.9986252784729, -1.993386268615723, 0.993690013885498,
                l1w1_, l1w2_);
    x = section(x, 0.220794752240181, -1.99138867855072, -1.988381505012512, 0.988463938236237,
                l2w1_, l2w2_);
    x = section(x, 0.00960045773536, -1.999136805534363, -1.997794389724731, 0.998248934745789,
                l3w1_, l3w2_);
    return x * 1.0;
  }

  // The same relation puts these nulls near 151, 60 and 190 Hz at 48000 Hz, so one-sided bass is
  // stopped while everything well above passes.
  double highPass(double x) {
    x = section(x, 2.102774620056152, -1.999611616134644, -1.983199238777161, 0.984938204288483,
                h1w1_, h1w2_);
    x = section(x, 21.909244537353516, -1.999938130378723, -1.896726012229919,
                0.902845621109009, h2w1_, h2w2_);
    x = section(x, 0.018203672021627, -1.999381422996521, -1.996016979217529, 0.997189044952393,
                h3w1_, h3w2_);
    return x * 1.0;
  }

 private:
  // b0 = b2 = 1 in every section.
  static double section(double in, double gain, double b1, double a1, double a2, double& w1,
                        double& w2) {
    // The gain goes in before the recursion, so w1 and w2 hold scaled values. Floating-point sums
    // depend on their order: regrouping the terms here or below could change the last bits and
    // break the exact match.
    const double x = in * gain;
    const double w = x - a1 * w1 - a2 * w2;
    const double y = 1.0 * w + b1 * w1 + 1.0 * w2;
    // The older delay must take over w1 before w1 is overwritten; the other way round both delays
    // would hold the newest value.
    w2 = w1;
    w1 = w;
    return y;
  }

  // All delays start at zero, as for a stream that has just begun. One object therefore serves one
  // signal, and a second signal needs a new object.
  double h1w1_ = 0, h1w2_ = 0, h2w1_ = 0, h2w2_ = 0, h3w1_ = 0, h3w2_ = 0;
  double l1w1_ = 0, l1w2_ = 0, l2w1_ = 0, l2w2_ = 0, l3w1_ = 0, l3w2_ = 0;
};

// Clamping comes before the conversion, so the cast cannot overflow. 40000.7 becomes 32750 in
// 16-bit mode, and -12.9 becomes -12. The limits are written out here and not taken from the
// constants used by the clamp test, so a changed limit has to be entered here as well.
int64_t quantise(double y, bool sixteenBit) {
  const double limit = sixteenBit ? 32750.0 : 2147483646.0;
  return int64_t(std::clamp(y, -limit, limit));  // truncation toward zero
}

// Both vectors must have the same length, because size() looks only at the left one.
struct Stereo {
  std::vector<int64_t> left;
  std::vector<int64_t> right;
  size_t size() const { return left.size(); }
};

// Music as it reaches pair 1: centred bass (100 Hz) and voice (1 kHz), a 440 Hz line panned
// left, a 3 kHz line only on the right. Scaled by 65536 for 32-bit containers (24-bit audio,
// left-justified).
Stereo music(size_t frames, bool sixteenBit, double phase = 0.0) {
  // The amplitudes leave headroom: the right channel can reach at most 7000 + 6000 + 1200 + 3000 =
  // 17200, which fits 16 bits, and times 65536 it is about 1.13e9, which fits 32. The narrowing in
  // pack() therefore loses nothing.
  const double scale = sixteenBit ? 1.0 : 65536.0;
  Stereo s;
  for (size_t n = 0; n < frames; ++n) {
    const double t = double(n) / kRate;
    const double w = 2 * std::numbers::pi * t;
    const double bass = 7000 * std::sin(100 * w + phase);
    const double voice = 6000 * std::sin(1000 * w + 2 * phase);
    // The panned line ignores `phase`; the other three components shift with it, which is enough
    // to make two signals differ.
    const double line = 4000 * std::sin(440 * w);
    const double bell = 3000 * std::sin(3000 * w + phase);
    s.left.push_back(std::lround((bass + voice + 0.9 * line) * scale));
    s.right.push_back(std::lround((bass + voice + 0.3 * line + bell) * scale));
  }
  return s;
}

// A negative amplitude inverts that channel, which is how the anti-phase case is made; an
// amplitude of 0 leaves it silent.
Stereo sine(size_t frames, double hz, double leftAmp, double rightAmp) {
  Stereo s;
  for (size_t n = 0; n < frames; ++n) {
    const double v = std::sin(2 * std::numbers::pi * hz * double(n) / kRate);
    s.left.push_back(std::lround(leftAmp * v));
    s.right.push_back(std::lround(rightAmp * v));
  }
  return s;
}

// The caller must keep begin + frames within the signal and the values within the sample width, as
// neither is checked.
std::vector<unsigned char> pack(const Stereo& s, size_t begin, size_t frames, bool sixteenBit) {
  const size_t width = sixteenBit ? 2 : 4;
  std::vector<unsigned char> bytes(frames * 2 * width);
  for (size_t k = 0; k < frames; ++k) {
    for (int ch = 0; ch < 2; ++ch) {
      const int64_t v = ch == 0 ? s.left[begin + k] : s.right[begin + k];
      // Left and right alternate: the right sample of frame 3 in 16-bit mode starts at byte (2 * 3
      // + 1) * 2 = 14.
      unsigned char* p = bytes.data() + (2 * k + ch) * width;
      if (sixteenBit) {
        const auto x = int16_t(v);
        std::memcpy(p, &x, 2);
      } else {
        const auto x = int32_t(v);
        std::memcpy(p, &x, 4);
      }
    }
  }
  return bytes;
}

// Appends to `out`, so calling it block after block rebuilds one continuous signal. Bytes that do
// not fill a whole frame are dropped by the division.
void unpackInto(const std::vector<unsigned char>& bytes, bool sixteenBit, Stereo& out) {
  const size_t width = sixteenBit ? 2 : 4;
  for (size_t k = 0; k < bytes.size() / (2 * width); ++k) {
    int64_t v[2];
    for (int ch = 0; ch < 2; ++ch) {
      const unsigned char* p = bytes.data() + (2 * k + ch) * width;
      if (sixteenBit) {
        int16_t x;
        std::memcpy(&x, p, 2);
        v[ch] = x;
      } else {
        int32_t x;
        std::memcpy(&x, p, 4);
        v[ch] = x;
      }
    }
    out.left.push_back(v[0]);
    out.right.push_back(v[1]);
  }
}

// Runs the whole signal through fx in consecutive blocks of the given frame counts (the last
// count repeats until the signal is used up).
Stereo voiceCut(PlaybackEffects& fx, const Stereo& in, bool sixteenBit,
                const std::vector<size_t>& blockFrames) {
  Stereo out;
  size_t pos = 0;
  for (size_t i = 0; pos < in.size(); ++i) {
    // With 4000 frames and counts {1, 7, 191, 480, 1000, 13}, the first five blocks take 1679
    // frames, then come 178 blocks of 13 and a last one of 7. The list must not be empty, and its
    // last count must not be 0 or the loop would not end.
    const size_t n = std::min(blockFrames[std::min(i, blockFrames.size() - 1)], in.size() - pos);
    // The effect works in place, so it gets a packed copy and `in` stays intact for the reference.
    auto bytes = pack(in, pos, n, sixteenBit);
    fx.applyVoiceCut(bytes.data(), uint32_t(bytes.size()));
    unpackInto(bytes, sixteenBit, out);
    pos += n;
  }
  return out;
}

std::vector<int64_t> referenceVoiceCut(const Stereo& in, bool sixteenBit) {
  // One reference object runs over the whole signal without knowing of blocks. The output under
  // test matches it only if the filter state carries over each block boundary.
  ReferenceVoiceCut ref;
  std::vector<int64_t> y;
  for (size_t n = 0; n < in.size(); ++n)
    y.push_back(quantise(ref.frame(double(in.left[n]), double(in.right[n])), sixteenBit));
  return y;
}

// Largest difference to the reference; also requires both channels to carry the same value.
int64_t maxDeviation(const Stereo& got, const std::vector<int64_t>& expected) {
  // EXPECT rather than ASSERT, because ASSERT needs a void function. The loop below stops at the
  // shorter signal, so a length mismatch is reported without reading past the end.
  EXPECT_EQ(got.size(), expected.size());
  int64_t worst = 0;
  for (size_t n = 0; n < std::min(got.size(), expected.size()); ++n) {
    EXPECT_EQ(got.left[n], got.right[n]) << "frame " << n;
    // Comparing the left channel is enough, as the line above holds the right one equal to it.
    worst = std::max(worst, std::abs(got.left[n] - expected[n]));
  }
  return worst;
}

struct ReferenceCase {
  bool sixteenBit;
  size_t frames;
  std::vector<size_t> blockFrames;
  const char* why;
};

// Both evaluate the same operations in the same order in double precision, and ISO C++ mode
// fuses no multiply-adds, so every sample agrees exactly.
constexpr int64_t kReferenceTolerance = 0;

TEST(VoiceCut, MatchesReferenceCascadesAcrossBlocks) {
  const std::vector<ReferenceCase> cases = {
      {true, 4000, {192}, "16-bit, 4 ms blocks at 48000 Hz"},
      {true, 4000, {1, 7, 191, 480, 1000, 13}, "16-bit, blocks of varying size carry the state"},
      {false, 4000, {1, 7, 191, 480, 1000, 13}, "32-bit, blocks of varying size"},
      {false, 4000, {768}, "32-bit, 8 ms blocks at 96000 Hz"},
      {true, 20000, {9000, 11000}, "16-bit blocks longer than one work piece"},
      {false, 20000, {7680, 7681, 4639}, "32-bit blocks at and just past one work piece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Stereo in = music(c.frames, c.sixteenBit);
    auto fx = makeEffects(c.sixteenBit);
    const Stereo got = voiceCut(*fx, in, c.sixteenBit, c.blockFrames);
    EXPECT_LE(maxDeviation(got, referenceVoiceCut(in, c.sixteenBit)), kReferenceTolerance);
  }
}

TEST(VoiceCut, CentredSignalLeavesOnlyTheNegatedBassOfTheLeftChannel) {
  // L = R: the high-pass sees silence, so only -Lp(L) remains.
  Stereo in = music(6000, true);
  // Exact copies make left - right exactly 0, and a cascade that starts at zero and is fed zeros
  // stays at zero.
  in.right = in.left;
  auto fx = makeEffects(true);
  const Stereo got = voiceCut(*fx, in, true, {192});
  ReferenceVoiceCut lowOnly;
  std::vector<int64_t> expected;
  for (int64_t l : in.left) expected.push_back(quantise(-lowOnly.lowPass(double(l)), true));
  EXPECT_LE(maxDeviation(got, expected), kReferenceTolerance);
}

TEST(VoiceCut, TwoDevicesKeepTheirOwnFilterState) {
  // Interleaved blocks of two devices, each playing its own music, must each come out as if
  // the other did not exist.
  const Stereo inA = music(4000, true);
  const Stereo inB = music(4000, true, 1.3);
  auto a = makeEffects(true);
  auto b = makeEffects(true);
  Stereo gotA, gotB;
  // The blocks alternate so that any filter state shared between objects would be disturbed by the
  // other signal every 192 frames.
  for (size_t pos = 0; pos < inA.size(); pos += 192) {
    const size_t n = std::min<size_t>(192, inA.size() - pos);
    auto blockA = pack(inA, pos, n, true);
    auto blockB = pack(inB, pos, n, true);
    a->applyVoiceCut(blockA.data(), uint32_t(blockA.size()));
    b->applyVoiceCut(blockB.data(), uint32_t(blockB.size()));
    unpackInto(blockA, true, gotA);
    unpackInto(blockB, true, gotB);
  }
  EXPECT_LE(maxDeviation(gotA, referenceVoiceCut(inA, true)), kReferenceTolerance);
  EXPECT_LE(maxDeviation(gotB, referenceVoiceCut(inB, true)), kReferenceTolerance);
}

TEST(DodgeGain, TwoDevicesKeepTheirOwnLevelsAndMode) {
  auto loud16 = makeEffects(true);
  auto quiet16 = makeEffects(true);
  // Created last, and in the other mode. If the mode were shared, loud16 would by now count as
  // 32-bit, record nothing and report a gain of 100 instead of 0.
  auto wide32 = makeEffects(false);
  measureConstant(*loud16, 1639, 128);
  measureConstant(*wide32, 1639, 128);
  EXPECT_EQ(loud16->dodgeGain(), 0);
  EXPECT_EQ(quiet16->dodgeGain(), 100) << "another device's microphone ducked this one";
  EXPECT_EQ(wide32->dodgeGain(), 100) << "a 32-bit device measured under another's mode";
  EXPECT_TRUE(quiet16->sixteenBit());
  EXPECT_FALSE(wide32->sixteenBit());
}

// Lower bound for outputs that may be exactly silent (the RMS floor below is 1e-9).
constexpr double kSilent = -1000;

// The bounds around 0 dB allow for 1 dB of pass-band ripple and a small margin. For anti-phase
// input the centre moves to 6.02 dB, because 8000 - (-8000) = 16000 is twice the amplitude of
// either channel.
struct CharacterCase {
  double hz;
  double leftAmp;
  double rightAmp;
  double minDb;  // output RMS relative to the louder input channel's RMS
  double maxDb;
  const char* why;
};

// `from` must be less than the length, or the mean divides by zero.
double rms(const std::vector<int64_t>& v, size_t from) {
  double sum = 0;
  for (size_t n = from; n < v.size(); ++n) sum += double(v[n]) * double(v[n]);
  return std::sqrt(sum / double(v.size() - from));
}

TEST(VoiceCut, FilterCharacterAt48k) {
  // One second of a sine in 4 ms blocks; measured over the second half, after the filters
  // have settled.
  const std::vector<CharacterCase> cases = {
      {1000, 12000, 12000, kSilent, -60, "a centred voice at 1 kHz is removed"},
      {300, 12000, 12000, kSilent, -60, "centred content above the bass band is removed"},
      {100, 12000, 12000, -1.1, 0.2, "centred bass comes back through the low-pass"},
      {50, 12000, 12000, -1.1, 0.2, "deep centred bass comes back"},
      {1000, 0, 12000, -1.1, 0.2, "one-sided content passes the high-pass"},
      {5000, 0, 12000, -1.1, 0.2, "one-sided treble passes the high-pass"},
      {170, 0, 12000, kSilent, -50, "one-sided bass is stopped by the high-pass"},
      {100, 0, 12000, kSilent, -50, "one-sided deep bass is stopped by the high-pass"},
      {1000, 8000, -8000, 6.02 - 1.1, 6.02 + 0.2, "anti-phase content adds up in L - R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Stereo in = sine(48000, c.hz, c.leftAmp, c.rightAmp);
    auto fx = makeEffects(true);
    const Stereo got = voiceCut(*fx, in, true, {192});
    // The louder channel is the reference because the left one is silent in the one-sided cases.
    // The 24000 frames measured are half a second, which holds whole periods of every frequency in
    // the table, 85 of them at 170 Hz, so no cut-off period skews the result.
    const double ref = std::max(rms(in.left, 24000), rms(in.right, 24000));
    // The floor keeps the logarithm finite for an all-zero output. Against a 12000 sine it gives
    // about -259 dB, still above kSilent.
    const double out = std::max(rms(got.left, 24000), 1e-9);
    const double db = 20 * std::log10(out / ref);
    EXPECT_GE(db, c.minDb);
    EXPECT_LE(db, c.maxDb);
  }
}

TEST(VoiceCut, CentredBassComesOutNegated) {
  // A centred constant is pure bass: after settling the output is -Lp(DC) × input, with the
  // low-pass gain inside its 1 dB ripple.
  Stereo in;
  in.left.assign(48000, 10000);
  in.right = in.left;
  auto fx = makeEffects(true);
  const Stereo got = voiceCut(*fx, in, true, {192});
  // For a constant, each section's gain is gain * (2 + b1) / (1 + a1 + a2). The three low-pass
  // sections multiply to about 0.891, so the output settles at the weak end of the ripple, close
  // to this bound.
  EXPECT_LE(got.left.back(), -8912);  // 10000 × 10^(-1/20)
  EXPECT_GE(got.left.back(), -10000);
}

struct ClampCase {
  bool sixteenBit;
  bool noise;  // else a square wave with opposite polarity on L and R
  const char* why;
};

TEST(VoiceCut, FullScaleInputStaysInsideTheLimit) {
  const std::vector<ClampCase> cases = {
      {true, false, "16-bit full-scale anti-phase square"},
      {true, true, "16-bit full-scale independent noise"},
      {false, false, "32-bit full-scale anti-phase square"},
      {false, true, "32-bit full-scale independent noise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int64_t hi = c.sixteenBit ? 32767 : 2147483647;
    // The negative end reaches one further than the positive, so the square wave makes left -
    // right as large as 32767 + 32768 = 65535 in 16-bit mode, twice what a sample can hold.
    const int64_t lo = -hi - 1;
    const int64_t limit = c.sixteenBit ? kVoiceCutLimit16 : kVoiceCutLimit32;
    // The fixed seed makes the noise the same on every run with the same standard library.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> any(lo, hi);
    Stereo in;
    for (size_t n = 0; n < 9600; ++n) {
      const bool up = (n / 240) % 2 == 0;  // 100 Hz square
      in.left.push_back(c.noise ? any(rng) : (up ? hi : lo));
      in.right.push_back(c.noise ? any(rng) : (up ? lo : hi));
    }
    auto fx = makeEffects(c.sixteenBit);
    const Stereo got = voiceCut(*fx, in, c.sixteenBit, {192});
    int64_t peak = 0;
    for (size_t n = 0; n < got.size(); ++n) {
      ASSERT_EQ(got.left[n], got.right[n]) << "frame " << n;
      peak = std::max(peak, std::abs(got.left[n]));
    }
    // Equality checks two things at once: nothing goes beyond the limit, and the input really is
    // strong enough to reach it. With a mere upper bound, a signal that never clamps would pass
    // too.
    EXPECT_EQ(peak, limit) << "the input drives the filters past the limit, so it must clamp";
  }
}

// `touched` is `bytes` rounded down to whole units. A 16-bit stereo frame has 4 bytes, so 42 bytes
// hold 10 frames and 40 are touched; dodge counts single samples, so 21 bytes hold 10 samples and
// 20 are touched.
struct TailCase {
  bool sixteenBit;
  bool voiceCut;  // else dodge
  uint32_t bytes;
  uint32_t touched;  // bytes that belong to whole frames (voice cut) or samples (dodge)
  const char* why;
};

TEST(PlaybackEffects, LeavesPartialTrailingFramesAndEverythingBehindAlone) {
  const std::vector<TailCase> cases = {
      {true, true, 4 * 10 + 2, 40, "16-bit voice cut: half a frame at the end"},
      {false, true, 8 * 10 + 4, 80, "32-bit voice cut: half a frame at the end"},
      {true, true, 3, 0, "16-bit voice cut: less than a frame"},
      {true, false, 2 * 10 + 1, 20, "16-bit dodge: one byte of a sample at the end"},
      {false, false, 4 * 10 + 3, 40, "32-bit dodge: three bytes of a sample at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto fx = makeEffects(true);
    measureConstant(*fx, 328, 128);  // gain 80, so dodge changes every sample it touches
    fx->setSampleMode(c.sixteenBit);
    // 0x40 bytes make large positive samples that both effects change.
    std::vector<unsigned char> buffer(c.bytes + 64, 0x40);
    // The 64 extra bytes lie behind the length given to the effect, so a write past the end shows
    // up as a changed byte and stays inside the vector.
    const std::vector<unsigned char> before = buffer;
    if (c.voiceCut)
      fx->applyVoiceCut(buffer.data(), c.bytes);
    else
      fx->applyDodge(buffer.data(), c.bytes);
    for (size_t i = c.touched; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], before[i]) << "byte " << i << " changed";
    }
    // Shows that the effect ran at all: 0x4040 is 16448, which gain 80 turns into 13158. With
    // nothing touched, comparing 0 bytes would always report equality, so that case is left out.
    if (c.touched > 0) {
      EXPECT_NE(std::memcmp(buffer.data(), before.data(), c.touched), 0);
    }
  }
}

}  // namespace
}  // namespace norix::driver
