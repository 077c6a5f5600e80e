// The mixing block: one per completed USB input transfer, on the device's clock.
//
// How a block is laid out in the mixing buffers. The three sources and the three
// destinations are kept planar (8 planes of one channel each) rather than as interleaved
// 8-channel frames: every routed cell then becomes one straight pass over a channel, which the
// vector units eat whole. Interleaved data exists only where it crosses a boundary: the USB
// input, the FIFO blocks and the device output packet. The result is sample for sample the one
// of mixing interleaved frames, because each frame's sum depends only on that frame.
//
// Work nobody can observe is skipped: a source that is silent for the block (a render pair or
// ASIO with nothing taken, "DEVICE IN" channels beyond the device's inputs) adds 0 to a value
// that is already inside the clamp range, so it is left out; destination channels nobody reads
// ("ASIO IN" while ASIO takes no part, "DEVICE OUT" channels beyond the device's outputs) are
// not mixed; an unrouted destination channel is never written and reads as silence. Because of
// that nothing has to be cleared at the start of a block: every plane that is read was written
// for this block, over exactly the frames the block has.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "driver/context.h"
#include "driver/usb_stream.h"

namespace norix::driver {

static_assert(std::endian::native == std::endian::little, "samples are little-endian and used in place");

namespace {

constexpr uint32_t kChannels = 8;         // channels of each source and destination
constexpr uint32_t kSlots = 3 * kChannels;  // source channels one destination channel can take
constexpr uint32_t kVectorBytes = 64;     // the widest vector of the mixing loop; planes align to it
// Frames are mixed in steps of 128 bytes per plane, so planes are padded to whole steps (the
// padding is computed on and never read back).
constexpr uint32_t kStepBytes = 128;

// What each mixing buffer holds during a block.
enum MixBufferRole : int {
  kDeviceInPlanes = 0,
  kWinOutPlanes = 1,
  kAsioOutPlanes = 2,
  kWinInPlanes = 3,
  kAsioInPlanes = 4,
  kDeviceOutPlanes = 5,
  kPairBlock = 6,       // one stereo FIFO block: a render pair taken, a capture pair to append
  kAsioInBlock = 7,     // interleaved "ASIO IN" for the capture FIFO
  kSilentPlane = 8,     // one plane of zeros, for unrouted destination channels
  kClampBounds = 9,     // the mixing loop's per-step bounds
};
static_assert(kClampBounds < kMixBufferCount);
static_assert(kSlots * 2 * kStepBytes + kVectorBytes <= kMixBufferBytes);
// The ASIO playback block is taken into DeviceContext::asioBlock.

// Source slot of a source channel: within one destination channel the mixing order is source
// channel 1 to 8, and for each "DEVICE IN", "WIN OUT", "ASIO OUT". Slot = channel × 3 + rank
// puts that order into ascending bit order of a 24-bit mask.
constexpr int rankOf(int source) { return source == kDeviceIn ? 0 : source == kWinOut ? 1 : 2; }
constexpr uint32_t slotOf(int source, int channel) { return uint32_t(channel) * 3 + uint32_t(rankOf(source)); }
static_assert(slotOf(kDeviceIn, 0) == 0 && slotOf(kWinOut, 0) == 1 && slotOf(kAsioOut, 0) == 2);
static_assert(slotOf(kDeviceIn, 1) == 3 && slotOf(kAsioOut, 7) == kSlots - 1);

// Offset of each source slot's cell within a destination row (source-major, as the table
// stores it).
constexpr auto kSlotCellOffsets = [] {
  std::array<uint8_t, kSlots> offsets{};
  for (int source = 0; source < kRoutingGroups; ++source)
    for (int channel = 0; channel < kRoutingChannels; ++channel)
      offsets[slotOf(source, channel)] = uint8_t(source * kRoutingChannels + channel);
  return offsets;
}();

// --- samples -----------------------------------------------------------------------------------

template <typename T>
inline T loadSample(const uint8_t* p) {
  T s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

template <typename T>
inline void storeSample(uint8_t* p, T s) {
  std::memcpy(p, &s, sizeof s);
}

// Volume of 0 to 100 on a 16-bit sample: the product in 32 bits, divided by 100 toward zero,
// clamped to the symmetric range.
inline int16_t scaleSample(int16_t s, int32_t volume) {
  int32_t v = int32_t(s) * volume;
  if (v != 0) v /= 100;
  return int16_t(std::clamp(v, -32767, 32767));
}

[[gnu::always_inline]] inline void scalePlane(int16_t* plane, uint32_t frames, int32_t volume) {
  for (uint32_t k = 0; k < frames; ++k) plane[k] = scaleSample(plane[k], volume);
}

// Volumes come from client requests that keep them in 0 to 100; 100 means "no scaling".
inline int32_t volumeOf(const std::atomic<int32_t>& level) {
  return std::clamp(level.load(std::memory_order_relaxed), 0, 100);
}

// --- interleaved <-> planar --------------------------------------------------------------------

// Planes and frames never overlap; telling the vectoriser so spares it a run-time check per pair
// of planes, which it gives up on beyond a few channels.
#if defined(__GNUC__) && !defined(__clang__)
#define NORIX_NO_OVERLAP _Pragma("GCC ivdep")
#else
#define NORIX_NO_OVERLAP
#endif

// Blocks of samples in 16-byte vectors, which every x86-64 processor has: a 4 × 4 block of
// 32-bit samples and an 8 × 8 block of 16-bit samples. Transposing turns frames (rows) into
// channels (columns) and back.
typedef int32_t Quad32 __attribute__((vector_size(16)));
typedef int16_t Octet16 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void transpose(Quad32 (&r)[4]) {
  const Quad32 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const Quad32 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const Quad32 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const Quad32 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline void transpose(Octet16 (&r)[8]) {
  Octet16 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    t[2 * i + 1] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
  }
  Octet16 u[8];
  for (int i = 0; i < 2; ++i)
    for (int h = 0; h < 2; ++h) {
      const Octet16& a = t[4 * i + h];
      const Octet16& b = t[4 * i + h + 2];
      u[4 * i + 2 * h] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 2, 3, 10, 11);
      u[4 * i + 2 * h + 1] = __builtin_shufflevector(a, b, 4, 5, 12, 13, 6, 7, 14, 15);
    }
  for (int j = 0; j < 4; ++j) {
    r[2 * j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[2 * j + 1] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Eight channels, in whole blocks of frames; returns the frames done (the rest are left for the
// caller). kToPlanes: frames to planes, else planes to frames.
template <bool kToPlanes, typename T>
using FramesOf = std::conditional_t<kToPlanes, const uint8_t*, uint8_t*>;
template <bool kToPlanes, typename T>
using PlanesOf = std::conditional_t<kToPlanes, T* const*, const T* const*>;

template <bool kToPlanes>
[[gnu::always_inline]] inline uint32_t transposeEight(FramesOf<kToPlanes, int32_t> frames, uint32_t n,
                        PlanesOf<kToPlanes, int32_t> planes) {
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4)
    for (uint32_t h = 0; h < 2; ++h) {
      Quad32 r[4];
      const auto f = frames + (size_t(k) * 8 + h * 4) * 4;
      for (uint32_t i = 0; i < 4; ++i) {
        if constexpr (kToPlanes)
          std::memcpy(&r[i], f + i * 32, 16);
        else
          std::memcpy(&r[i], planes[h * 4 + i] + k, 16);
      }
      transpose(r);
      for (uint32_t i = 0; i < 4; ++i) {
        if constexpr (kToPlanes)
          std::memcpy(planes[h * 4 + i] + k, &r[i], 16);
        else
          std::memcpy(f + i * 32, &r[i], 16);
      }
    }
  return k;
}

template <bool kToPlanes>
[[gnu::always_inline]] inline uint32_t transposeEight(FramesOf<kToPlanes, int16_t> frames, uint32_t n,
                        PlanesOf<kToPlanes, int16_t> planes) {
  uint32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Octet16 r[8];
    const auto f = frames + size_t(k) * 16;
    for (uint32_t i = 0; i < 8; ++i) {
      if constexpr (kToPlanes)
        std::memcpy(&r[i], f + i * 16, 16);
      else
        std::memcpy(&r[i], planes[i] + k, 16);
    }
    transpose(r);
    for (uint32_t i = 0; i < 8; ++i) {
      if constexpr (kToPlanes)
        std::memcpy(planes[i] + k, &r[i], 16);
      else
        std::memcpy(f + i * 16, &r[i], 16);
    }
  }
  return k;
}

template <typename T, uint32_t kCh>
[[gnu::always_inline]] inline void deinterleaveFixed(const uint8_t* frames, uint32_t n, T* const* planes) {
  uint32_t k = 0;
  if constexpr (kCh == 8) k = transposeEight<true>(frames, n, planes);
  T* p[kCh];
  for (uint32_t c = 0; c < kCh; ++c) p[c] = planes[c];
  NORIX_NO_OVERLAP
  for (; k < n; ++k)
    for (uint32_t c = 0; c < kCh; ++c) p[c][k] = loadSample<T>(frames + (k * kCh + c) * sizeof(T));
}

// Frame k of `frames` (channels samples each, any alignment) to sample k of planes 0..channels-1.
template <typename T>
[[gnu::always_inline]] inline void deinterleave(const uint8_t* frames, uint32_t n, uint32_t channels,
                                                T* const* planes) {
  switch (channels) {
    case 2: return deinterleaveFixed<T, 2>(frames, n, planes);
    case 4: return deinterleaveFixed<T, 4>(frames, n, planes);
    case 6: return deinterleaveFixed<T, 6>(frames, n, planes);
    case 8: return deinterleaveFixed<T, 8>(frames, n, planes);
    default:
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < channels; ++c) planes[c][k] = loadSample<T>(frames + (k * channels + c) * sizeof(T));
  }
}

template <typename T, uint32_t kCh>
[[gnu::always_inline]] inline void interleaveFixed(const T* const* planes, uint32_t n, uint8_t* frames) {
  uint32_t k = 0;
  if constexpr (kCh == 8) k = transposeEight<false>(frames, n, planes);
  const T* p[kCh];
  for (uint32_t c = 0; c < kCh; ++c) p[c] = planes[c];
  NORIX_NO_OVERLAP
  for (; k < n; ++k)
    for (uint32_t c = 0; c < kCh; ++c) storeSample<T>(frames + (k * kCh + c) * sizeof(T), p[c][k]);
}

template <typename T>
[[gnu::always_inline]] inline void interleave(const T* const* planes, uint32_t n, uint32_t channels,
                                              uint8_t* frames) {
  switch (channels) {
    case 2: return interleaveFixed<T, 2>(planes, n, frames);
    case 6: return interleaveFixed<T, 6>(planes, n, frames);
    case 8: return interleaveFixed<T, 8>(planes, n, frames);
    default:
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < channels; ++c) storeSample<T>(frames + (k * channels + c) * sizeof(T), planes[c][k]);
  }
}

// --- the mixing loop ---------------------------------------------------------------------------

// Lanes of T in a vector of kBytes. Each build of the block uses the width its instruction set
// has natively (64, 32 or 16 bytes): the compiler turns comparisons of wider generic vectors
// into scalar code.
template <typename T, uint32_t kBytes>
struct Vec;
template <uint32_t kBytes>
struct Vec<int16_t, kBytes> {
  typedef int16_t S __attribute__((vector_size(kBytes)));
  typedef uint16_t U __attribute__((vector_size(kBytes)));
};
template <uint32_t kBytes>
struct Vec<int32_t, kBytes> {
  typedef int32_t S __attribute__((vector_size(kBytes)));
  typedef uint32_t U __attribute__((vector_size(kBytes)));
};

// One block's mixing work: the destination planes that have at least one live routed source,
// each with its mask of source slots (bit order = addition order).
template <typename T>
struct MixJob {
  const T* sources[kSlots];
  T* destinations[kSlots];
  uint32_t masks[kSlots];
  uint32_t count;
  uint32_t stride;  // samples per plane, a whole number of steps
  T* bounds;        // one step's clamp bounds for every source slot (2 × kStepBytes each)
};

// One step of frames of kDests destination channels from j on, which share one mask of sources.
template <typename T, uint32_t kBytes, uint32_t kDests>
[[gnu::always_inline]] inline void sumStep(const MixJob<T>& job, uint32_t j, uint32_t f) {
  using S = typename Vec<T, kBytes>::S;
  constexpr uint32_t kLanes = kBytes / sizeof(T);
  constexpr uint32_t kAccumulators = kStepBytes / kBytes;
  constexpr uint32_t kStepSamples = kStepBytes / sizeof(T);
  S acc[kDests][kAccumulators] = {};
  for (uint32_t m = job.masks[j]; m != 0; m &= m - 1) {
    const uint32_t slot = uint32_t(std::countr_zero(m));
    const T* p = job.sources[slot] + f;
    const T* bounds = job.bounds + slot * 2 * kStepSamples;
    for (uint32_t a = 0; a < kAccumulators; ++a) {
      S x, low, high;
      std::memcpy(&x, p + a * kLanes, kBytes);
      std::memcpy(&low, bounds + a * kLanes, kBytes);
      std::memcpy(&high, bounds + kStepSamples + a * kLanes, kBytes);
      for (uint32_t d = 0; d < kDests; ++d) {
        const S raised = acc[d][a] > low ? acc[d][a] : low;
        acc[d][a] = (raised < high ? raised : high) + x;
      }
    }
  }
  for (uint32_t d = 0; d < kDests; ++d) {
    T* q = job.destinations[j + d] + f;
    for (uint32_t a = 0; a < kAccumulators; ++a) std::memcpy(q + a * kLanes, &acc[d][a], kBytes);
  }
}

// Adding x to a destination sample acc with the clamp to ±max of T: acc already lies inside
// ±max, and acc + x does too exactly when acc lies in [-max - min(x, 0), max - max(x, 0)]. So
//   clamp(acc + x) = min(max(acc, low), high) + x,  low = -max - min(x, 0),  high = max - max(x, 0)
// where nothing overflows, and low and high depend on the source sample alone: they are worked
// out once per step for every source in use and serve every destination the source feeds. Each
// addition is then two loads of bounds and three operations in a short dependency chain, and
// the lowest value of T is never produced.
template <typename T, uint32_t kBytes>
[[gnu::always_inline]] inline void mixPlanes(const MixJob<T>& job) {
  using S = typename Vec<T, kBytes>::S;
  constexpr uint32_t kLanes = kBytes / sizeof(T);
  constexpr uint32_t kAccumulators = kStepBytes / kBytes;
  constexpr uint32_t kStepSamples = kStepBytes / sizeof(T);
  constexpr T kMax = std::numeric_limits<T>::max();
  const S zero = {};
  const S top = zero + kMax;
  const S bottom = zero - kMax;

  uint32_t used = 0;
  for (uint32_t j = 0; j < job.count; ++j) used |= job.masks[j];

  // A step of frames stays in the first-level cache while every destination channel sums it.
  for (uint32_t f = 0; f < job.stride; f += kStepSamples) {
    for (uint32_t m = used; m != 0; m &= m - 1) {
      const uint32_t slot = uint32_t(std::countr_zero(m));
      const T* p = job.sources[slot] + f;
      T* bounds = job.bounds + slot * 2 * kStepSamples;
      for (uint32_t a = 0; a < kAccumulators; ++a) {
        S x;
        std::memcpy(&x, p + a * kLanes, kBytes);
        const S low = bottom - (x < zero ? x : zero);
        const S high = top - (x > zero ? x : zero);
        std::memcpy(bounds + a * kLanes, &low, kBytes);
        std::memcpy(bounds + kStepSamples + a * kLanes, &high, kBytes);
      }
    }
    // Destination channels fed by the same sources are summed together: they share every load
    // and give the processor independent chains of additions. As many as the vector registers
    // hold: 4 × 2 of 64 bytes, 2 × 4 of 32 bytes, 1 × 8 of 16 bytes.
    constexpr uint32_t kMaxGroup = kBytes == 64 ? 4 : kBytes == 32 ? 2 : 1;
    for (uint32_t j = 0; j < job.count;) {
      uint32_t group = 1;
      while (group < kMaxGroup && j + group < job.count && job.masks[j + group] == job.masks[j]) ++group;
      if (kMaxGroup >= 4 && group >= 4) {
        sumStep<T, kBytes, 4>(job, j, f);
        j += 4;
      } else if (kMaxGroup >= 2 && group >= 2) {
        sumStep<T, kBytes, 2>(job, j, f);
        j += 2;
      } else {
        sumStep<T, kBytes, 1>(job, j, f);
        ++j;
      }
    }
  }
}

// Every packet length × outputs / inputs, by a constant divisor for each channel count (a
// divide instruction per packet would cost more than the rest of a small block).
template <uint32_t kInputs>
[[gnu::always_inline]] inline void scaleLengths(const uint32_t* in, uint32_t* out, uint32_t outputs) {
  for (uint32_t i = 0; i < uint32_t(kOutPacketMaxPackets); ++i)
    out[i] = uint32_t(uint64_t(in[i]) * outputs / kInputs);
}

[[gnu::always_inline]] inline void scaleLengths(const uint32_t* in, uint32_t* out, uint32_t outputs,
                                                uint32_t inputs) {
  switch (inputs) {
    case 1: return scaleLengths<1>(in, out, outputs);
    case 2: return scaleLengths<2>(in, out, outputs);
    case 3: return scaleLengths<3>(in, out, outputs);
    case 4: return scaleLengths<4>(in, out, outputs);
    case 5: return scaleLengths<5>(in, out, outputs);
    case 6: return scaleLengths<6>(in, out, outputs);
    case 7: return scaleLengths<7>(in, out, outputs);
    default: return scaleLengths<8>(in, out, outputs);
  }
}

// --- one block ---------------------------------------------------------------------------------

// Eight planes of `stride` samples in one mixing buffer, vector-aligned where the buffer leaves
// room for it.
template <typename T>
[[gnu::always_inline]] inline void placePlanes(const platform::PoolBlock& buffer, uint32_t stride,
                                               T* (&planes)[kChannels]) {
  uint8_t* base = buffer.data();
  const size_t used = size_t(kChannels) * stride * sizeof(T);
  const size_t misalign = reinterpret_cast<uintptr_t>(base) % kVectorBytes;
  if (misalign != 0 && used + kVectorBytes - misalign <= kMixBufferBytes) base += kVectorBytes - misalign;
  for (uint32_t c = 0; c < kChannels; ++c) planes[c] = reinterpret_cast<T*>(base + size_t(c) * stride * sizeof(T));
}

// One block as it moves through the mixer: its size, its planes, and which destination
// channels the routing wrote.
template <typename T>
struct Block {
  static constexpr bool kSixteenBit = sizeof(T) == 2;
  static constexpr uint32_t kSampleBytes = sizeof(T);
  // The largest block an 8-channel mixing buffer holds: 960 frames of 32-bit, 1920 of 16-bit.
  static constexpr uint32_t kMaxFrames = kMixBufferBytes / (kChannels * kSampleBytes);
  static constexpr uint32_t kStepSamples = kStepBytes / kSampleBytes;
  static_assert(kMaxFrames % kStepSamples == 0, "padded planes of the largest block still fit");

  uint32_t inputs = 0;
  uint32_t outputs = 0;
  uint32_t frames = 0;
  uint32_t packetCount = 0;
  bool malformed = false;
  uint32_t stereoBytes = 0;
  uint32_t blockBytes = 0;
  uint32_t stride = 0;
  bool asioActive = false;

  T* deviceIn[kChannels];
  T* winOut[kChannels];
  T* asioOut[kChannels];
  T* destinationPlanes[kRoutingGroups][kChannels];
  T* written[kRoutingGroups][kChannels] = {};
  uint8_t* pairBlock = nullptr;
  const T* silent = nullptr;
};

// Completion context. The block's frame count and layout; a transfer that does not fit, or is
// not whole frames, is mixed as far as it is whole and fits, and counted.
template <typename T>
[[gnu::always_inline]] inline void sizeBlock(DeviceContext& context, uint32_t bytes, uint32_t packetCount,
                                             Block<T>& block) {
  const auto channels = [](int32_t value) { return uint32_t(std::clamp<int32_t>(value, 1, kChannels)); };
  block.inputs = channels(context.inputChannels.load(std::memory_order_relaxed));
  block.outputs = channels(context.outputChannels.load(std::memory_order_relaxed));

  const uint32_t inputFrameBytes = block.inputs * Block<T>::kSampleBytes;
  uint32_t n = bytes / inputFrameBytes;
  if (n * inputFrameBytes != bytes) block.malformed = true;
  if (n > Block<T>::kMaxFrames) {
    n = Block<T>::kMaxFrames;
    block.malformed = true;
  }
  if (packetCount > uint32_t(kOutPacketMaxPackets)) {
    packetCount = kOutPacketMaxPackets;
    block.malformed = true;
  }
  block.frames = n;
  block.packetCount = packetCount;
  block.stereoBytes = n * 2 * Block<T>::kSampleBytes;
  block.blockBytes = n * kChannels * Block<T>::kSampleBytes;
  block.stride = (n + Block<T>::kStepSamples - 1) / Block<T>::kStepSamples * Block<T>::kStepSamples;

  placePlanes(context.mixBuffers[kDeviceInPlanes], block.stride, block.deviceIn);
  placePlanes(context.mixBuffers[kWinOutPlanes], block.stride, block.winOut);
  placePlanes(context.mixBuffers[kAsioOutPlanes], block.stride, block.asioOut);
  placePlanes(context.mixBuffers[kWinInPlanes], block.stride, block.destinationPlanes[kWinIn]);
  placePlanes(context.mixBuffers[kAsioInPlanes], block.stride, block.destinationPlanes[kAsioIn]);
  placePlanes(context.mixBuffers[kDeviceOutPlanes], block.stride, block.destinationPlanes[kDeviceOut]);
  block.pairBlock = context.mixBuffers[kPairBlock].data();
}

// Completion context. The device's input channels become sources; the mic volume and the
// dodge level meter apply to the 16-bit layouts. Returns the live source slots.
template <typename T>
[[gnu::always_inline]] inline uint32_t takeDeviceInput(DeviceContext& context, const uint8_t* data, Block<T>& block,
                                                       MixJob<T>& job) {
  const uint32_t n = block.frames;
  uint32_t live = 0;
  deinterleave<T>(data, n, block.inputs, block.deviceIn);
  for (uint32_t c = 0; c < block.inputs; ++c) {
    job.sources[slotOf(kDeviceIn, int(c))] = block.deviceIn[c];
    live |= 1u << slotOf(kDeviceIn, int(c));
  }
  if constexpr (Block<T>::kSixteenBit) {
    if (const int32_t volume = volumeOf(context.micVolume); volume < 100)
      for (uint32_t c = 0; c < std::min<uint32_t>(block.inputs, 2); ++c) scalePlane(block.deviceIn[c], n, volume);
    // Channel 1 of a plane is the plane itself: one channel per frame.
    if (context.dodge.load(std::memory_order_relaxed) != 0) context.effects.measureLevel(block.deviceIn[0], n, 1);
  }
  return live;
}

// Completion context. ASIO playback, only while the client's connection is open and started.
template <typename T>
[[gnu::always_inline]] inline uint32_t takeAsioPlayback(DeviceContext& context, Block<T>& block, MixJob<T>& job) {
  uint32_t live = 0;
  block.asioActive = context.asio.active();
  if (block.asioActive && context.asio.takePlayback(context.asioBlock.data(), block.blockBytes)) {
    deinterleave<T>(context.asioBlock.data(), block.frames, kChannels, block.asioOut);
    for (uint32_t c = 0; c < kChannels; ++c) {
      job.sources[slotOf(kAsioOut, int(c))] = block.asioOut[c];
      live |= 1u << slotOf(kAsioOut, int(c));
    }
  }
  return live;
}

// Completion context. Windows playback: a pair short of a whole block stays silent and keeps
// what it has; the music volume applies to pair 1.
template <typename T>
[[gnu::always_inline]] inline uint32_t takeWindowsPlayback(DeviceContext& context, Block<T>& block, MixJob<T>& job) {
  const uint32_t n = block.frames;
  uint32_t live = 0;
  for (uint32_t pair = 0; pair < 4; ++pair) {
    if (!context.renderFifos[pair].take(block.pairBlock, block.stereoBytes)) continue;
    T* const planes[2] = {block.winOut[2 * pair], block.winOut[2 * pair + 1]};
    deinterleave<T>(block.pairBlock, n, 2, planes);
    if constexpr (Block<T>::kSixteenBit) {
      if (pair == 0)
        if (const int32_t volume = volumeOf(context.musicVolume); volume < 100)
          for (T* plane : planes) scalePlane(plane, n, volume);
    }
    for (uint32_t c = 2 * pair; c < 2 * pair + 2; ++c) {
      job.sources[slotOf(kWinOut, int(c))] = block.winOut[c];
      live |= 1u << slotOf(kWinOut, int(c));
    }
  }
  return live;
}

// Completion context. Mixes the live sources into the destination channels the routing table
// sends them to. The table may be rewritten cell by cell by a client meanwhile; each cell is
// read once, whole. Destination channels nobody reads in this block are left out.
template <typename T, uint32_t kBytes>
[[gnu::always_inline]] inline void routeBlock(DeviceContext& context, uint32_t live, Block<T>& block,
                                              MixJob<T>& job) {
  const uint32_t deviceOutChannels = Block<T>::kSixteenBit ? 2 : block.outputs;
  const uint32_t mixedChannels[kRoutingGroups] = {kChannels, block.asioActive ? kChannels : 0, deviceOutChannels};
  // Only the cells of sources that carry data are read.
  uint8_t liveOffsets[kSlots];
  uint8_t liveSlots[kSlots];
  uint32_t liveCount = 0;
  for (uint32_t m = live; m != 0; m &= m - 1, ++liveCount) {
    liveSlots[liveCount] = uint8_t(std::countr_zero(m));
    liveOffsets[liveCount] = kSlotCellOffsets[liveSlots[liveCount]];
  }
  job.count = 0;
  job.stride = block.stride;
  {
    uint8_t* bounds = context.mixBuffers[kClampBounds].data();
    bounds += (kVectorBytes - reinterpret_cast<uintptr_t>(bounds) % kVectorBytes) % kVectorBytes;
    job.bounds = reinterpret_cast<T*>(bounds);
  }
  for (int d = 0; d < kRoutingGroups; ++d) {
    for (uint32_t dc = 0; dc < mixedChannels[d]; ++dc) {
      uint32_t* row = &context.routing.cells[RoutingTable::cellIndex(d, int(dc), 0, 0)];
      uint32_t mask = 0;
      for (uint32_t i = 0; i < liveCount; ++i) {
        const uint32_t cell = std::atomic_ref<uint32_t>(row[liveOffsets[i]]).load(std::memory_order_relaxed);
        mask |= uint32_t(cell != 0) << liveSlots[i];
      }
      if (mask == 0) continue;
      block.written[d][dc] = block.destinationPlanes[d][dc];
      job.destinations[job.count] = block.destinationPlanes[d][dc];
      job.masks[job.count] = mask;
      ++job.count;
    }
  }
  if (job.count != 0) mixPlanes<T, kBytes>(job);
}

// Completion context. The destination plane, or a plane of zeros for an unrouted channel.
template <typename T>
[[gnu::always_inline]] inline const T* planeOrSilence(DeviceContext& context, Block<T>& block, const T* plane) {
  if (plane != nullptr) return plane;
  if (block.silent == nullptr) {
    std::memset(context.mixBuffers[kSilentPlane].data(), 0, size_t(block.frames) * Block<T>::kSampleBytes);
    block.silent = reinterpret_cast<const T*>(context.mixBuffers[kSilentPlane].data());
  }
  return block.silent;
}

// Completion context. ASIO capture, whole blocks only.
template <typename T>
[[gnu::always_inline]] inline void deliverAsioCapture(DeviceContext& context, Block<T>& block) {
  if (!block.asioActive) return;
  const T* planes[kChannels];
  for (uint32_t c = 0; c < kChannels; ++c) planes[c] = planeOrSilence(context, block, block.written[kAsioIn][c]);
  uint8_t* const interleaved = context.mixBuffers[kAsioInBlock].data();
  interleave<T>(planes, block.frames, kChannels, interleaved);
  context.asio.appendCapture(interleaved, block.blockBytes);
}

// Completion context. Windows capture pairs; the rec volume applies to pair 1.
template <typename T>
[[gnu::always_inline]] inline void deliverWindowsCapture(DeviceContext& context, Block<T>& block) {
  const uint32_t n = block.frames;
  if constexpr (Block<T>::kSixteenBit) {
    if (const int32_t volume = volumeOf(context.recVolume); volume < 100)
      for (uint32_t c = 0; c < 2; ++c)
        if (block.written[kWinIn][c] != nullptr) scalePlane(block.written[kWinIn][c], n, volume);
  }
  bool pairBlockSilent = false;
  for (uint32_t pair = 0; pair < 4; ++pair) {
    const T* left = block.written[kWinIn][2 * pair];
    const T* right = block.written[kWinIn][2 * pair + 1];
    if (left == nullptr && right == nullptr) {
      if (!pairBlockSilent) std::memset(block.pairBlock, 0, block.stereoBytes);
      pairBlockSilent = true;
    } else {
      const T* const planes[2] = {planeOrSilence(context, block, left), planeOrSilence(context, block, right)};
      interleave<T>(planes, n, 2, block.pairBlock);
      pairBlockSilent = false;
    }
    context.captureFifos[pair].append(block.pairBlock, block.stereoBytes);
  }
}

// Completion context. Device output: 16-bit layouts send channels 1-2 and scale the packet
// lengths by outputs per input; 32-bit layouts send every output channel in packets as long as
// the input's. The byte count is that of the whole frames mixed, which is the input's own for a
// whole transfer.
template <typename T>
[[gnu::always_inline]] inline void deliverDeviceOutput(DeviceContext& context, const uint32_t* packetLengths,
                                                       Block<T>& block) {
  OutPacket* packet = context.freePackets.pop();
  if (packet == nullptr) {
    context.droppedBlocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t n = block.frames;
  const uint32_t deviceOutChannels = Block<T>::kSixteenBit ? 2 : block.outputs;
  const T* planes[kChannels];
  for (uint32_t c = 0; c < deviceOutChannels; ++c)
    planes[c] = planeOrSilence(context, block, block.written[kDeviceOut][c]);
  interleave<T>(planes, n, deviceOutChannels, packet->data);
  const uint32_t outBytes = n * deviceOutChannels * Block<T>::kSampleBytes;
  uint32_t* lengths = packet->packetLengths;
  if (Block<T>::kSixteenBit && block.outputs != block.inputs)
    scaleLengths(packetLengths, lengths, block.outputs, block.inputs);
  else
    std::memcpy(lengths, packetLengths, sizeof packet->packetLengths);
  // Packets never claim more than the bytes there are, whatever the input transfer claimed.
  uint64_t claimed = 0;
  for (uint32_t i = 0; i < uint32_t(kOutPacketMaxPackets); ++i) claimed += lengths[i];
  if (claimed > outBytes) {
    block.malformed = true;
    uint32_t left = outBytes;
    for (uint32_t i = 0; i < uint32_t(kOutPacketMaxPackets); ++i) {
      lengths[i] = std::min(lengths[i], left);
      left -= lengths[i];
    }
  }
  packet->byteCount = outBytes;
  packet->packetCount = block.packetCount;
  context.filledPackets.push(packet);
}

// Completion context. One block, built for vectors of kBytes (see the builds below): the
// sources are gathered, routed and mixed, and the destinations delivered.
template <typename T, uint32_t kBytes>
[[gnu::always_inline]] inline void mixBlock(DeviceContext& context, const uint8_t* data, uint32_t bytes,
                                            const uint32_t* packetLengths, uint32_t packetCount) {
  Block<T> block;
  sizeBlock(context, bytes, packetCount, block);
  MixJob<T> job;
  uint32_t live = takeDeviceInput(context, data, block, job);  // source slots that carry data
  live |= takeAsioPlayback(context, block, job);
  live |= takeWindowsPlayback(context, block, job);
  routeBlock<T, kBytes>(context, live, block, job);
  deliverAsioCapture(context, block);
  deliverWindowsCapture(context, block);
  deliverDeviceOutput(context, packetLengths, block);
  if (block.malformed) context.malformedInputs.fetch_add(1, std::memory_order_relaxed);
}

// The block is built once for each vector instruction set worth having, and the best one the
// processor offers is chosen when the program loads. Everything the block does is inlined into
// each build, so the copies, conversions and the mixing loop all use the wider vectors. Other
// compilers (the clang sanitizer build) and other processors get the portable build only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NORIX_MIX_VARIANTS 1
#else
#define NORIX_MIX_VARIANTS 0
#endif

template <typename T>
void blockPortable(DeviceContext& context, const uint8_t* data, uint32_t bytes, const uint32_t* lengths,
                   uint32_t packets) {
  mixBlock<T, 16>(context, data, bytes, lengths, packets);
}
#if NORIX_MIX_VARIANTS
template <typename T>
[[gnu::target("arch=x86-64-v3")]] void blockAvx2(DeviceContext& context, const uint8_t* data, uint32_t bytes,
                                                 const uint32_t* lengths, uint32_t packets) {
  mixBlock<T, 32>(context, data, bytes, lengths, packets);
}
template <typename T>
[[gnu::target("arch=x86-64-v4")]] void blockAvx512(DeviceContext& context, const uint8_t* data, uint32_t bytes,
                                                   const uint32_t* lengths, uint32_t packets) {
  mixBlock<T, 64>(context, data, bytes, lengths, packets);
}
#endif

using BlockBuild = void (*)(DeviceContext&, const uint8_t*, uint32_t, const uint32_t*, uint32_t);
struct BlockBuilds {
  BlockBuild sixteen;
  BlockBuild wide;
};
constexpr BlockBuilds kBlockBuilds[] = {
    {blockPortable<int16_t>, blockPortable<int32_t>},
#if NORIX_MIX_VARIANTS
    {blockAvx2<int16_t>, blockAvx2<int32_t>},
    {blockAvx512<int16_t>, blockAvx512<int32_t>},
#else
    {blockPortable<int16_t>, blockPortable<int32_t>},
    {blockPortable<int16_t>, blockPortable<int32_t>},
#endif
};
static_assert(std::size(kBlockBuilds) == size_t(MixIsa::Avx512) + 1);

MixIsa bestMixIsa() {
  MixIsa best = MixIsa::Portable;
  for (MixIsa isa : {MixIsa::Avx2, MixIsa::Avx512})
    if (mixIsaSupported(isa)) best = isa;
  return best;
}

// Read once per block; written only by selectMixIsa.
std::atomic<MixIsa> gMixIsa{bestMixIsa()};

}  // namespace

bool mixIsaSupported(MixIsa isa) {
  switch (isa) {
    case MixIsa::Portable:
      return true;
#if NORIX_MIX_VARIANTS
    case MixIsa::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
    case MixIsa::Avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
             mixIsaSupported(MixIsa::Avx2);
#endif
    default:
      return false;
  }
}

bool selectMixIsa(MixIsa isa) {
  if (!mixIsaSupported(isa)) return false;
  gMixIsa.store(isa, std::memory_order_relaxed);
  return true;
}

MixIsa selectedMixIsa() { return gMixIsa.load(std::memory_order_relaxed); }

void DeviceContext::processInput(const uint8_t* data, uint32_t bytes, const uint32_t* packetLengths,
                                 uint32_t packetCount) {
  // USB input completion, raised level: no allocation, no lock but the FIFO and packet-list
  // spin locks, no logging.
  inputTransfers.fetch_add(1, std::memory_order_relaxed);
  const BlockBuilds& builds = kBlockBuilds[size_t(gMixIsa.load(std::memory_order_relaxed))];
  if (containerBits.load(std::memory_order_relaxed) == 32)
    builds.wide(*this, data, bytes, packetLengths, packetCount);
  else
    builds.sixteen(*this, data, bytes, packetLengths, packetCount);
  // While the output streams, each block is on its way to the device before the next one is
  // mixed. An older block still waiting for a slot now would play a transfer late, and every
  // block after it too: the device output would stay a transfer behind the mixer for good (after
  // a change of the transfer length, for one). It goes, and the output is back in step.
  const OutputStream* output = usb->output.get();
  if (output != nullptr && output->running() && output->inFlight() > 0) {
    for (OutPacket* stale = filledPackets.takeAllButNewest(); stale != nullptr;) {
      OutPacket* next = stale->next;
      freePackets.push(stale);
      droppedBlocks.fetch_add(1, std::memory_order_relaxed);
      stale = next;
    }
  }
  lastBlockCounter.store(kernel.performanceCounter(), std::memory_order_relaxed);
  blocksEnded.fetch_add(1, std::memory_order_release);
  usb->sendQueuedOutput();
}

}  // namespace norix::driver
