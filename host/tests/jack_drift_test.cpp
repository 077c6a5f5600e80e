// The drift loop against a model of the path (JACK moves a period per cycle through the
// resampler, the device takes frames at its own rate), and the JACK edge on a pin with no
// device behind it (the test plays the worker).
#include "host/jack_drift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/jack_edge.h"
#include "host/jack_filter_bridge.h"
#include "host/jack_pin.h"

namespace norix::host {
namespace {

constexpr double kRate = 48000;
constexpr uint32_t kPeriod = 256;

struct LoopRun {
  double worstEarly = 0;    // largest distance from the target in the first 30 s
  double worstSettled = 0;  // from 30 s to 60 s
  double ratio = 1;         // at the end
};

// 60 s of cycles: each one the path gains a period times the loop's ratio and loses what the
// device takes in a period of JACK time at `drift` (relative).
LoopRun runLoop(double drift, double target) {
  DriftLoop loop;
  const double cycle = kPeriod / kRate;
  loop.reset(target, kRate, cycle);
  double fill = target;
  LoopRun run;
  for (int k = 0; k * cycle < 60; ++k) {
    run.ratio = loop.update(fill);
    fill += kPeriod * run.ratio - kPeriod * (1 + drift);
    const double off = std::fabs(fill - target);
    (k * cycle < 30 ? run.worstEarly : run.worstSettled) = std::max(k * cycle < 30 ? run.worstEarly : run.worstSettled, off);
  }
  return run;
}

TEST(DriftLoop, FollowsTheDeviceClockAndHoldsTheFill) {
  struct Case {
    double drift;
    double earlyFrames;  // bound on the first 30 s
    const char* why;
  } cases[] = {
      {0, 0.5, "the same clock: nothing to correct"},
      {500e-6, 48, "the device 500 ppm fast"},
      {-500e-6, 48, "the device 500 ppm slow"},
      {1500e-6, 144, "1500 ppm, within the clamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const LoopRun run = runLoop(c.drift, 640);
    EXPECT_LT(run.worstEarly, c.earlyFrames);
    EXPECT_LT(run.worstSettled, 4) << "settled within a few frames";
    EXPECT_NEAR(run.ratio, 1 + c.drift, 5e-6) << "the ratio is the clocks' ratio";
  }
}

TEST(DriftLoop, ClampsTheRatioWhateverTheFill) {
  DriftLoop loop;
  loop.reset(640, kRate, kPeriod / kRate);
  for (int k = 0; k < 20000; ++k) loop.update(640 + 100000);
  EXPECT_DOUBLE_EQ(loop.ratio(), 1 - DriftLoop::kMaxCorrection) << "far too full";
  for (int k = 0; k < 40000; ++k) loop.update(0);
  EXPECT_DOUBLE_EQ(loop.ratio(), 1 + DriftLoop::kMaxCorrection) << "empty: the other clamp, once the step is taken";
  const LoopRun run = runLoop(3000e-6, 640);
  EXPECT_NEAR(run.ratio, 1 + DriftLoop::kMaxCorrection, 1e-9) << "3000 ppm is beyond what it corrects";
}

// A busy machine, in the model: what a cycle's measurement shows besides the path's true fill.
struct Disturbance {
  double every;       // seconds between two disturbances
  int cycles;         // cycles each lasts
  double offset;      // frames the measurement is off by while it lasts
  bool held;          // the caller judges those cycles disturbed (hold() instead of update())
  double fillStep;    // frames the true fill moves by at each (a server that lost time)
};

struct DisturbedRun {
  double worstSettledFill = 0;  // from the target, from 30 s to 60 s, outside 5 s after a step
  double worstClockError = 0;   // the integral's ratio from the clocks' ratio, from 30 s
  double longestClamped = 0;    // seconds in a row at the clamp
};

DisturbedRun runDisturbed(double drift, const Disturbance& d) {
  DriftLoop loop;
  const double cycle = kPeriod / kRate;
  const double target = 640;
  loop.reset(target, kRate, cycle);
  double fill = target, clamped = 0, sinceStep = 1e9;
  DisturbedRun run;
  const int every = int(d.every / cycle);
  for (int k = 0; k * cycle < 60; ++k) {
    const bool disturbed = k > 0 && k % every < d.cycles;
    if (disturbed && k % every == 0 && d.fillStep != 0) {
      fill += d.fillStep;
      sinceStep = 0;
    }
    const double ratio = disturbed && d.held ? loop.hold() : loop.update(fill + (disturbed ? d.offset : 0));
    fill += kPeriod * ratio - kPeriod * (1 + drift);
    sinceStep += cycle;
    clamped = std::fabs(ratio - 1) >= DriftLoop::kMaxCorrection - 1e-9 ? clamped + cycle : 0;
    run.longestClamped = std::max(run.longestClamped, clamped > 0 ? clamped : 0.0);
    if (k * cycle < 30) continue;
    if (sinceStep > 5) run.worstSettledFill = std::max(run.worstSettledFill, std::fabs(fill - target));
    run.worstClockError = std::max(run.worstClockError, std::fabs(loop.clockRatio() - (1 + drift)));
  }
  return run;
}

TEST(DriftLoop, SchedulingNoiseIsNoDrift) {
  struct Case {
    Disturbance d;
    const char* why;
  } cases[] = {
      {{1.0, 4, 0, true, 0}, "cycles its caller held: nothing changes"},
      {{0.7, 6, +900, false, 0}, "a late device's transfers: the fill looks 900 frames high for 6 cycles"},
      {{1.3, 3, -700, false, 0}, "a late cycle: the fill looks 700 frames low for 3 cycles"},
      {{12.0, 1, 0, false, +240}, "the server lost 5 ms every 12 s: the fill steps up"},
      {{15.0, 1, 0, false, -240}, "the server lost 5 ms on the render side: the fill steps down"},
  };
  for (const Case& c : cases) {
    for (double drift : {500e-6, -500e-6}) {
      SCOPED_TRACE(std::string(c.why) + (drift > 0 ? ", +500 ppm" : ", -500 ppm"));
      const DisturbedRun run = runDisturbed(drift, c.d);
      EXPECT_LT(run.worstClockError, 100e-6) << "the clocks' ratio is not taken from the noise";
      // A step the ratio takes back at its clamp for a moment; noise never puts it there.
      if (c.d.fillStep == 0) EXPECT_EQ(run.longestClamped, 0.0) << "seconds at the clamp";
      else EXPECT_LT(run.longestClamped, 2.0) << "seconds at the clamp";
      if (c.d.fillStep == 0) EXPECT_LT(run.worstSettledFill, 8) << "the fill stays within a few frames";
      else EXPECT_LT(run.worstSettledFill, 16) << "5 s after a step the fill is back near its target";
    }
  }
}

TEST(JackEdge, TargetIsAPeriodATransferAndTwoWorkerPasses) {
  struct Case {
    uint32_t period, transfer, rate, expected;
  } cases[] = {
      {256, 192, 48000, 256 + 192 + 192},
      {64, 48, 48000, 64 + 48 + 192},
      {256, 384, 96000, 256 + 384 + 384},
  };
  for (const Case& c : cases) EXPECT_EQ(JackEdge::targetFrames(c.period, c.transfer, c.rate), c.expected);
}

TEST(JackPathLatency, IsWhatTheEdgeHoldsAndForPlaybackTheDevicesOutputSide) {
  struct Case {
    uint32_t period, transferMs, rate, capture, playback;
    const char* why;
  } cases[] = {
      // capture: a period, a transfer, two 2 ms passes and the resampler's 32 frames;
      // playback: that, and a block waits for the transfer ahead of it and plays over its own.
      {256, 4, 48000, 256 + 192 + 192 + 32, 256 + 192 + 192 + 32 + 2 * 192, "the usual setting"},
      {64, 1, 48000, 64 + 48 + 192 + 32, 64 + 48 + 192 + 32 + 2 * 48, "the shortest period and transfer"},
      {1024, 8, 96000, 1024 + 768 + 384 + 32, 1024 + 768 + 384 + 32 + 2 * 768, "96 kHz: every part doubles"},
      {128, 2, 44100, 128 + 88 + 176 + 32, 128 + 88 + 176 + 32 + 2 * 88, "44.1 kHz: parts of frames go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(jackPathLatency(JackSide::Capture, c.period, c.transferMs, c.rate), c.capture);
    EXPECT_EQ(jackPathLatency(JackSide::Playback, c.period, c.transferMs, c.rate), c.playback);
  }
}

const platform::KsPinDispatch kNoRoutines = {nullptr, nullptr, nullptr, nullptr, nullptr};

std::unique_ptr<JackPin> makePin(platform::KsDataFlow flow) {
  platform::KsPinDescriptor descriptor{};
  descriptor.id = flow == platform::KsDataFlow::In ? 0 : 2;
  descriptor.dataFlow = flow;
  descriptor.streaming = true;
  descriptor.dispatch = &kNoRoutines;
  static platform::KsPinDescriptor kept[2];
  kept[flow == platform::KsDataFlow::In ? 0 : 1] = descriptor;
  NtStatus status = STATUS_UNSUCCESSFUL;
  return JackPin::create(kept[flow == platform::KsDataFlow::In ? 0 : 1], nullptr, {kPeriod, 1, 16}, status);
}

TEST(JackEdge, RenderStartsWithThePathAtItsTargetAndResamplesTheRest) {
  auto pin = makePin(platform::KsDataFlow::In);
  ASSERT_TRUE(pin);
  JackEdge edge(*pin, nullptr, 0, 48000);
  const uint32_t target = JackEdge::targetFrames(kPeriod, 192, 48000);
  std::vector<float> left(kPeriod, 0.5f), right(kPeriod, -0.5f);
  edge.render(left.data(), right.data(), kPeriod, {});
  const uint32_t afterFirst = pin->queuedFrames();
  EXPECT_GE(afterFirst, target) << "silence up to the target, then the period";
  EXPECT_LE(afterFirst, target + kPeriod);
  EXPECT_EQ(edge.fillFrames(), int32_t(target));
  // The worker takes all but the newest frame: the period came out at the level it went in.
  while (pin->queuedFrames() > 1) {
    platform::KsStreamPointer* pointer = pin->leadingEdge();
    ASSERT_NE(pointer, nullptr);
    pointer->advance(std::min(pointer->remaining(), (pin->queuedFrames() - 1) * 4));
  }
  platform::KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  int16_t sample[2];
  std::memcpy(sample, pointer->data(), 4);
  EXPECT_NEAR(sample[0], 16384, 40);
  EXPECT_NEAR(sample[1], -16384, 40);
  edge.render(left.data(), right.data(), kPeriod / 2, {});
  EXPECT_EQ(pin->counters().periodsDropped, 1u) << "a period of another size";
  EXPECT_EQ(pin->counters().periodsMoved, 1u);
  EXPECT_EQ(pin->counters().periodsSilent, 0u) << "the start's silence is no gap";
  // The worker took all but a frame: silence brings the path back to its target, and that gap
  // in what the device plays is counted.
  edge.render(left.data(), right.data(), kPeriod, {});
  EXPECT_EQ(pin->counters().periodsSilent, 1u);
  EXPECT_GE(pin->queuedFrames(), target);
  ASSERT_EQ(edge.glitches().size(), 1u);
  EXPECT_EQ(edge.glitches()[0].kind, 'P');
}

TEST(JackEdge, CaptureLeadsWithSilenceThenPlaysWhatTheWorkerFilled) {
  auto pin = makePin(platform::KsDataFlow::Out);
  ASSERT_TRUE(pin);
  JackEdge edge(*pin, nullptr, 0, 48000);
  std::vector<float> left(kPeriod), right(kPeriod);
  const auto workerFills = [&](int16_t value, uint32_t frames) {
    while (frames > 0) {
      platform::KsStreamPointer* pointer = pin->leadingEdge();
      ASSERT_NE(pointer, nullptr);
      const uint32_t n = std::min(frames, pointer->remaining() / 4);
      for (uint32_t i = 0; i < 2 * n; ++i) std::memcpy(pointer->data() + 2 * i, &value, 2);
      pointer->advance(n * 4);
      frames -= n;
    }
  };
  // The ring is empty at the start: the edge plays the silence that brings the path to its
  // target, counted as moved (nothing was lost), while the audio comes in behind it.
  edge.capture(left.data(), right.data(), kPeriod, {});
  EXPECT_EQ(left[kPeriod - 1], 0.0f);
  EXPECT_EQ(pin->counters().periodsSilent, 0u);
  for (int cycle = 0; cycle < 8; ++cycle) {
    workerFills(8192, kPeriod);
    edge.capture(left.data(), right.data(), kPeriod, {});
  }
  EXPECT_NEAR(left[kPeriod - 1], 8192.0f / 32767, 1e-3) << "the captured level, through the resampler";
  EXPECT_EQ(pin->counters().periodsSilent, 0u);
  EXPECT_EQ(pin->counters().framesSkipped, 0u);

  // The worker stops: once the ring runs low, the silence that makes up for it is counted.
  for (int cycle = 0; cycle < 8; ++cycle) edge.capture(left.data(), right.data(), kPeriod, {});
  EXPECT_GT(pin->counters().periodsSilent, 0u);
  EXPECT_EQ(left[kPeriod - 1], 0.0f);
}

}  // namespace
}  // namespace norix::host
