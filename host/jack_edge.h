#pragma once
// The JACK edge of one running pin: where JACK's clock meets the device's. The process callback
// hands it each period; it measures the path's fill at the cycle's start, runs the drift loop
// (jack_drift.h) and resamples the period through a variable-ratio resampler (zita-resampler's
// VResampler) between JACK's buffers and the pin's ring (jack_pin.h). The driver's pins stay
// bit-exact: only audio crossing the edge is resampled.
//
// The path's fill, in device frames: render, what the ring and the pair's render FIFO hold;
// capture, what the pair's capture FIFO, the ring and the resampler's pending input hold. The
// device moves a whole transfer at a time, so the fill is taken between two blocks and
// corrected by the time since the last one (the device is taken to play and record evenly over
// the transfer), and referred to the cycle's start. The loop then sees neither sawtooth.
//
// Start: the path is brought to its target once (render: silence into the ring; capture:
// silence ahead of the first captured frame, or audio beyond the target skipped), so the loop
// only follows the clocks' drift. Far from the target later (a stalled server or device; for
// capture more than a period above the target or half the target below it), the same step
// brings it back: render drops the period's audio when the ring has no room for it,
// capture skips what lies beyond the target and counts it, and plays silence for what is missing.
//
// A busy machine: a cycle whose callback runs late (more than kLateFraction of a period after
// the cycle's start), a cycle that did not start a period after the one before (the server's
// own clock thread ran late), or a device whose last transfer ended more than one and a half
// transfers ago, is a disturbed cycle: its fill says more about the scheduler than about the
// clocks, so the loop holds its ratio and no step is made (the ring still runs dry or full
// where it must). The next undisturbed cycle measures again.
//
// Threads: made and dropped on the bridge thread while the process callback does not see it;
// render() / capture() on the JACK process thread; the status readers anywhere.
#include <zita-resampler/vresampler.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/jack_drift.h"
#include "host/jack_pin.h"

namespace norix::driver {
class BlockFifo;
class DeviceContext;
}  // namespace norix::driver

namespace norix::host {

class JackEdge {
 public:
  // Half-length of the resampler's filter, in input frames; also what it delays the audio by.
  static constexpr uint32_t kFilterFrames = 32;
  // Slack for the worker's pass (2 ms) on top of a period and a transfer, in milliseconds.
  static constexpr uint32_t kPassMs = 2;

  // A disturbed cycle: the callback ran this fraction of a period late, or the cycle began this
  // fraction of a period away from a period after the one before.
  static constexpr double kLateFraction = 0.5;
  // After a period change, cycles the fill may move with the server's cycles (see setPeriod).
  static constexpr int kUnsettledCycles = 16;

  // Where a cycle sits on the server's clock, as the process callback finds it.
  struct Cycle {
    uint32_t ageFrames = 0;   // how long ago (in JACK frames) the cycle began
    uint64_t startUsecs = 0;  // the cycle's start on the server's clock in microseconds; 0: unknown
  };

  // The target fill for a JACK period, a transfer and a device rate: one period, one transfer
  // and two worker passes (the pass's own lag and a late callback's).
  static uint32_t targetFrames(uint32_t periodFrames, uint32_t transferFrames, uint32_t rate);

  // Bridge thread. `pin` is running; `context` is its device's driver context (nullptr: the
  // path is the ring alone, with no transfer timing), `pair` its pair (0..3). The server's
  // cycles move `periodFrames` frames at `jackRate` (0: the pin's period), and setPeriod() may
  // take them up to `maxPeriodFrames` (0: the period). A server rate other than the device's
  // is resampled by the same resampler, its ratio that of the two rates.
  JackEdge(JackPin& pin, driver::DeviceContext* context, uint32_t pair, uint32_t jackRate, uint32_t periodFrames = 0,
           uint32_t maxPeriodFrames = 0);
  JackEdge(const JackEdge&) = delete;
  JackEdge& operator=(const JackEdge&) = delete;

  // JACK process thread. One period of the cycle `cycle`.
  void render(const float* left, const float* right, uint32_t frames, const Cycle& cycle);
  void capture(float* left, float* right, uint32_t frames, const Cycle& cycle);

  // JACK process thread, between two cycles: the server's cycles move `frames` frames from now
  // on. The path keeps what it holds and its resampler's state, so nothing is lost or
  // repeated: the target follows the new period and the loop takes the fill there (as after a
  // step, the clocks' estimate untouched). The server's first cycles of the new length may
  // still come at the old spacing: until one keeps the new length (at most kUnsettledCycles),
  // the fill moves with them and no step is made; then, until the fill reaches the new target,
  // the step rules judge it against where it came from. So the change itself makes no gap and
  // skips nothing; only capture towards a longer period plays, once, the silence it has no
  // audio for yet. False (nothing changed) beyond the largest period given at construction.
  bool setPeriod(uint32_t frames);
  uint32_t period() const { return period_; }

  // Any thread.
  double ratio() const { return ratio_.load(std::memory_order_relaxed); }
  int32_t fillFrames() const { return fill_.load(std::memory_order_relaxed); }
  int32_t targetFill() const { return target_.load(std::memory_order_relaxed); }
  // Cycles whose fill the loop did not follow: disturbed cycles and outliers.
  uint64_t cyclesHeld() const { return held_.load(std::memory_order_relaxed); }
  // Frames the edge itself delays the audio by (the resampler's filter).
  static constexpr uint32_t delayFrames() { return kFilterFrames; }

  // What the edge saw at each of its first kGlitchRecords glitches, for a tool to tell the code's
  // own from a thread that came late: kind 'S' a capture period the ring could not fill, 'L' a
  // capture period led by silence (the path far below its target), 'K' captured audio skipped
  // (far above), 'D' a render period dropped (no room in the ring), 'P' silence made up behind a
  // render period (the path had nearly run dry).
  struct Glitch {
    char kind = 0;
    int64_t atNs = 0;            // steady clock
    int32_t frames = 0;          // frames skipped, or missing from the period
    int32_t fill = 0;            // the path's fill as measured (device frames)
    int32_t target = 0;
    int32_t ring = 0;            // frames in the pin's ring
    int32_t fifo = 0;            // frames in the pair's FIFO
    int32_t ageFrames = 0;       // how late the callback ran into its cycle
    int32_t spacingUsecs = 0;    // from the previous cycle's start (0: unknown)
    int32_t sinceBlockUsecs = 0; // since the device's last transfer ended (-1: no device)
    int32_t sinceWorkerUsecs = 0;  // since the driver's worker last came by (-1: never)
    bool disturbed = false;      // the cycle was judged disturbed
  };
  static constexpr uint32_t kGlitchRecords = 64;
  // Any thread: the records kept so far, oldest first.
  std::vector<Glitch> glitches() const;

 private:
  enum class Reading { Measured, None, Disturbed };
  // The fill now, in device frames, referred to the cycle's start. None: a block ran while the
  // FIFO was read (the cycle then has no measurement). Disturbed: as above.
  Reading measure(const Cycle& cycle, double& fill);
  // After a measurement: the loop follows the fill, or holds on a disturbed cycle.
  void follow(Reading reading, double fill, uint32_t target);
  uint32_t currentTarget() const;
  // JACK process thread: keeps a record of a glitch (the first kGlitchRecords only).
  void record(char kind, uint32_t frames, double fill, uint32_t target, const Cycle& cycle);
  // The device frames one period stands for.
  uint32_t devicePeriod() const;
  // After a period change: the fill the step rules judge against (see setPeriod).
  double settlingTarget(double fill, uint32_t target);

  JackPin& pin_;
  driver::DeviceContext* context_;
  driver::BlockFifo* fifo_ = nullptr;
  uint32_t fifoFrameBytes_ = 4;
  uint32_t period_;
  const uint32_t maxPeriod_;
  const uint32_t jackRate_;
  uint32_t deviceRate_;

  VResampler resampler_;
  DriftLoop loop_;
  bool started_ = false;
  uint64_t lastStartUsecs_ = 0;  // the previous cycle's start; 0: none seen
  // What the last measurement saw, for the glitch records.
  int64_t spacingUsecs_ = 0;
  double sinceBlock_ = -1;
  bool disturbed_ = false;
  Glitch glitches_[kGlitchRecords];
  std::atomic<uint32_t> glitchCount_{0};
  double settling_ = -1;         // after a period change, see setPeriod(); negative: settled
  int unsettledCycles_ = 0;      // cycles after a period change before one kept the new length
  // Capture: silence still to go ahead of the captured audio, and input taken from the ring
  // that the resampler has not used yet (frames [stagedFrom_, stagedFrom_ + staged_) of in_).
  uint32_t lead_ = 0;
  uint32_t staged_ = 0;
  uint32_t stagedFrom_ = 0;
  std::vector<float> in_;   // interleaved, sized once
  std::vector<float> out_;  // interleaved, sized once

  std::atomic<double> ratio_{1.0};
  std::atomic<int32_t> fill_{0};
  std::atomic<int32_t> target_{0};
  std::atomic<uint64_t> held_{0};
};

}  // namespace norix::host
