#pragma once
// Playback effects of render pair 1: microphone ducking ("dodge") and karaoke voice cut.
//
// One PlaybackEffects object belongs to one device. The level ring and the voice-cut filter
// states are per device, so two devices streaming at once neither mix their microphone levels
// nor run one filter state through two unrelated signals. All memory is held in the object and
// sized once (about 185 KB, so the owner allocates it with the device record, never on a stack);
// nothing here allocates, locks, logs or waits.
//
// Samples are little-endian: 16-bit signed in layouts 1 and 4, 32-bit containers holding
// left-justified 24-bit audio in layouts 2 and 3.
#include <atomic>
#include <cstdint>

namespace norix::driver {

// The ring holds the levels of the last 128 microphone blocks (about half a second at 4 ms per
// USB input transfer).
inline constexpr uint32_t kLevelRingEntries = 128;

// Largest number of stereo frames the voice cut converts in one piece; longer blocks are
// filtered in consecutive pieces with the filter state carried across.
inline constexpr uint32_t kVoiceCutWorkFrames = 7680;

// Voice-cut output limits, in sample units of the container.
inline constexpr int32_t kVoiceCutLimit16 = 32750;
inline constexpr int32_t kVoiceCutLimit32 = 2147483646;

// Microphone levels for the ducking gain. Written only by the USB input completion and read by
// the render worker of pair 1 without a lock: each entry is one 64-bit store, and a reader may
// sum a ring that is being written (relaxed atomics make that well defined at no cost).
struct LevelRing {
  // Level of one block: integer percent of full scale × 20, so 0 to 2000.
  std::atomic<int64_t> entries[kLevelRingEntries];
  // Next entry to write, 0 to 127. Only the completion touches it.
  uint32_t writeIndex;
  // 1: 16-bit samples, 0: 32-bit containers. Set at device start from the device's layout.
  std::atomic<uint32_t> mode;
};

// Filter memory of one direct-form II second-order section.
struct BiquadState {
  double w1;
  double w2;
};

class PlaybackEffects {
 public:
  // Zeroed ring in 16-bit mode, filter states at rest.
  PlaybackEffects();
  PlaybackEffects(const PlaybackEffects&) = delete;
  PlaybackEffects& operator=(const PlaybackEffects&) = delete;

  // Device start (ordinary thread, before the streams run): true for layouts 1 and 4 (16-bit),
  // false for layouts 2 and 3 (32-bit). Decides how both effects read their blocks and whether
  // the level is measured. The ring's entries are kept.
  void setSampleMode(bool sixteenBit);
  bool sixteenBit() const;

  // USB input completion (raised level), 16-bit layouts with dodge on: measures one block of
  // interleaved "DEVICE IN" frames (channel 1 of every other frame) into one ring entry. Does
  // nothing in 32-bit mode, for an empty block, or for 0 channels per frame.
  void measureLevel(const int16_t* frames, uint32_t frameCount, uint32_t channelsPerFrame);

  // Any context: the ducking gain in percent (0 to 100) from the levels now in the ring.
  int32_t dodgeGain() const;

  // Render worker of pair 1, dodge on: scales every sample of the block in place by the
  // ducking gain. bytes / 2 (16-bit) or bytes / 4 (32-bit) samples; a trailing partial sample is
  // left alone.
  void applyDodge(void* block, uint32_t bytes);

  // Render worker of pair 1, voice cut on, after dodge: replaces both channels of every
  // interleaved stereo frame by H(L − R) − Lp(L), clamped to the container's voice-cut limit.
  // bytes / 4 (16-bit) or bytes / 8 (32-bit) frames; a trailing partial frame is left alone.
  void applyVoiceCut(void* block, uint32_t bytes);

  // For status and tests: the ring as it is (entries may change under a running completion).
  const LevelRing& levelRing() const { return ring_; }

 private:
  template <typename Sample>
  void voiceCutPiece(unsigned char* frames, uint32_t frameCount, double limit);

  LevelRing ring_;
  // Sections of the high-pass (fed L − R) and the low-pass (fed L), carried block to block.
  BiquadState highPassState_[3];
  BiquadState lowPassState_[3];
  // One piece of a block in double precision: left and right inputs, outputs.
  double workLeft_[kVoiceCutWorkFrames];
  double workRight_[kVoiceCutWorkFrames];
  double workOut_[kVoiceCutWorkFrames];
};

}  // namespace norix::driver
