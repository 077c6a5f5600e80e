#include "driver/effects.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace norix::driver {

static_assert(std::endian::native == std::endian::little,
              "blocks hold little-endian samples and are read in place");
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "a level entry must be one plain 64-bit store");

namespace {

// One second-order section: the input is scaled by gain, then
// w = x − a1·w1 − a2·w2 and out = b0·w + b1·w1 + b2·w2. a0 is 1 in every section and not stored.
struct BiquadSection {
  double gain;
  double b0;
  double b1;
  double b2;
  double a1;
  double a2;
};

struct Cascade {
  BiquadSection sections[3];
  double outputGain;
};

// Sixth-order elliptic high-pass, fed L − R, which has lost everything centred: the voice, and
// the bass with it. At 48000 Hz 3 dB down near 258 Hz, at most 1 dB ripple above about 262 Hz,
// at least 50 dB down below 200 Hz, so only the sides above the bass band remain...
constexpr Cascade kHighPass = {
    {
        {2.102774620056152, 1.0, -1.999611616134644, 1.0, -1.983199238777161, 0.984938204288483},
        {21.909244537353516, 1.0, -1.999938130378723, 1.0, -1.896726012229919, 0.902845621109009},
        {0.018203672021627, 1.0, -1.999381422996521, 1.0, -1.996016979217529, 0.997189044952393},
    },
    1.0,
};

// ...which this sixth-order elliptic low-pass of the left channel gives back (subtracted): at
// most 1 dB ripple up to 150 Hz, 3 dB down near 166 Hz, at least 60 dB down above 220 Hz. The
// same coefficients serve 44100 and 96000 Hz, where the corners move with the rate.
constexpr Cascade kLowPass = {
    {
        {0.468318969011307, 1.0, -1.9986252784729, 1.0, -1.993386268615723, 0.993690013885498},
        {0.220794752240181, 1.0, -1.99138867855072, 1.0, -1.988381505012512, 0.988463938236237},
        {0.00960045773536, 1.0, -1.999136805534363, 1.0, -1.997794389724731, 0.998248934745789},
    },
    1.0,
};

// One sample through a cascade, sections in order; the state is the caller's working copy.
inline double runCascade(const Cascade& c, BiquadState (&st)[3], double x) {
  for (int i = 0; i < 3; ++i) {
    const BiquadSection& s = c.sections[i];
    x = x * s.gain;
    const double w = x - s.a1 * st[i].w1 - s.a2 * st[i].w2;
    const double out = s.b0 * w + s.b1 * st[i].w1 + s.b2 * st[i].w2;
    st[i].w2 = st[i].w1;
    st[i].w1 = w;
    x = out;
  }
  return x * c.outputGain;
}

// Blocks come as bytes from the conversion buffers; samples are read and written through
// memcpy so any alignment and any buffer type is fine (compiles to plain moves).
template <typename Sample>
inline Sample loadSample(const unsigned char* p) {
  Sample s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

template <typename Sample>
inline void storeSample(unsigned char* p, Sample s) {
  std::memcpy(p, &s, sizeof s);
}

// Ducking of one block: s × gain / 100, truncated toward zero. Product in 32 bits for 16-bit
// samples (at most 32768 × 100) and in 64 bits for 32-bit containers, where 32 bits overflow.
template <typename Sample, typename Product>
void scaleBlock(unsigned char* p, uint32_t samples, int32_t gain) {
  for (uint32_t i = 0; i < samples; ++i, p += sizeof(Sample)) {
    const Product s = loadSample<Sample>(p);
    storeSample<Sample>(p, static_cast<Sample>(s * gain / 100));
  }
}

}  // namespace

PlaybackEffects::PlaybackEffects() : highPassState_{}, lowPassState_{}, workLeft_{}, workRight_{}, workOut_{} {
  for (auto& e : ring_.entries) e.store(0, std::memory_order_relaxed);
  ring_.writeIndex = 0;
  ring_.mode.store(1, std::memory_order_relaxed);
}

void PlaybackEffects::setSampleMode(bool sixteenBit) {
  ring_.mode.store(sixteenBit ? 1 : 0, std::memory_order_relaxed);
}

bool PlaybackEffects::sixteenBit() const {
  return ring_.mode.load(std::memory_order_relaxed) == 1;
}

void PlaybackEffects::measureLevel(const int16_t* frames, uint32_t frameCount,
                                   uint32_t channelsPerFrame) {
  // USB input completion, raised level.
  // A block without a frame carries no level (and would divide by zero); no entry is written.
  if (!sixteenBit() || frameCount == 0 || channelsPerFrame == 0) return;

  // Channel 1 of frames 0, 2, 4, ...: m = ceil(n / 2) samples. Widening before the absolute
  // value makes −32768 count as 32768; the sum stays far inside 64 bits.
  int64_t sum = 0;
  int64_t m = 0;
  const size_t stride = size_t(2) * channelsPerFrame;
  const int16_t* p = frames;
  for (uint32_t k = 0; k < frameCount; k += 2, p += stride, ++m) {
    const int32_t s = *p;
    sum += s < 0 ? -s : s;
  }
  // All values are non-negative, so these divisions truncate toward zero.
  const int64_t mean = sum / m;
  const int64_t percent = mean * 100 / 32768;
  const int64_t level = percent * 100 / 5;

  const uint32_t index = ring_.writeIndex;
  ring_.entries[index].store(level, std::memory_order_relaxed);
  ring_.writeIndex = (index + 1) % kLevelRingEntries;
}

int32_t PlaybackEffects::dodgeGain() const {
  int64_t sum = 0;
  for (const auto& e : ring_.entries) sum += e.load(std::memory_order_relaxed);
  // Levels of at least 100 on average (5 % of full scale) mute the music; 20 lowers it to 80 %.
  const int64_t gain = 100 - sum / int64_t(kLevelRingEntries);
  return gain < 0 ? 0 : static_cast<int32_t>(gain);
}

void PlaybackEffects::applyDodge(void* block, uint32_t bytes) {
  // Render worker of pair 1.
  const int32_t gain = dodgeGain();
  if (gain == 100) return;  // s × 100 / 100 is s for every sample
  auto* p = static_cast<unsigned char*>(block);
  if (sixteenBit())
    scaleBlock<int16_t, int32_t>(p, bytes / 2, gain);
  else
    scaleBlock<int32_t, int64_t>(p, bytes / 4, gain);
}

void PlaybackEffects::applyVoiceCut(void* block, uint32_t bytes) {
  // Render worker of pair 1.
  auto* p = static_cast<unsigned char*>(block);
  const bool sixteen = sixteenBit();
  const uint32_t frameBytes = sixteen ? 2 * sizeof(int16_t) : 2 * sizeof(int32_t);
  uint32_t frames = bytes / frameBytes;
  while (frames > 0) {
    const uint32_t piece = std::min(frames, kVoiceCutWorkFrames);
    if (sixteen)
      voiceCutPiece<int16_t>(p, piece, kVoiceCutLimit16);
    else
      voiceCutPiece<int32_t>(p, piece, kVoiceCutLimit32);
    p += size_t(piece) * frameBytes;
    frames -= piece;
  }
}

template <typename Sample>
void PlaybackEffects::voiceCutPiece(unsigned char* frames, uint32_t frameCount, double limit) {
  // Render worker of pair 1; frameCount <= kVoiceCutWorkFrames.
  constexpr size_t kFrameBytes = 2 * sizeof(Sample);
  const unsigned char* in = frames;
  for (uint32_t k = 0; k < frameCount; ++k, in += kFrameBytes) {
    workLeft_[k] = loadSample<Sample>(in);
    workRight_[k] = loadSample<Sample>(in + sizeof(Sample));
  }

  // Working copies keep the six states in registers: the work arrays are doubles too, so the
  // compiler could not otherwise tell them apart.
  BiquadState hp[3] = {highPassState_[0], highPassState_[1], highPassState_[2]};
  BiquadState lp[3] = {lowPassState_[0], lowPassState_[1], lowPassState_[2]};
  for (uint32_t k = 0; k < frameCount; ++k) {
    const double left = workLeft_[k];
    const double side = runCascade(kHighPass, hp, left - workRight_[k]);
    const double bass = runCascade(kLowPass, lp, left);
    workOut_[k] = side - bass;
  }
  std::copy(hp, hp + 3, highPassState_);
  std::copy(lp, lp + 3, lowPassState_);

  unsigned char* out = frames;
  for (uint32_t k = 0; k < frameCount; ++k, out += kFrameBytes) {
    // The clamp keeps the value inside the container, so the conversion (truncation toward
    // zero) is defined.
    const double y = std::clamp(workOut_[k], -limit, limit);
    const auto s = static_cast<Sample>(static_cast<int32_t>(y));
    storeSample<Sample>(out, s);
    storeSample<Sample>(out + sizeof(Sample), s);
  }
}

}  // namespace norix::driver
