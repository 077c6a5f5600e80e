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
  EXPECT_DOUBLE_EQ(loop.ratio(), 1 + DriftLoop::kMaxCorrection) << "empty: the integral unwinds from its clamp";
  const LoopRun run = runLoop(3000e-6, 640);
  EXPECT_NEAR(run.ratio, 1 + DriftLoop::kMaxCorrection, 1e-9) << "3000 ppm is beyond what it corrects";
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
  edge.render(left.data(), right.data(), kPeriod, 0);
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
  edge.render(left.data(), right.data(), kPeriod / 2, 0);
  EXPECT_EQ(pin->counters().periodsDropped, 1u) << "a period of another size";
  EXPECT_EQ(pin->counters().periodsMoved, 1u);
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
  edge.capture(left.data(), right.data(), kPeriod, 0);
  EXPECT_EQ(left[kPeriod - 1], 0.0f);
  EXPECT_EQ(pin->counters().periodsSilent, 0u);
  for (int cycle = 0; cycle < 8; ++cycle) {
    workerFills(8192, kPeriod);
    edge.capture(left.data(), right.data(), kPeriod, 0);
  }
  EXPECT_NEAR(left[kPeriod - 1], 8192.0f / 32767, 1e-3) << "the captured level, through the resampler";
  EXPECT_EQ(pin->counters().periodsSilent, 0u);
  EXPECT_EQ(pin->counters().framesSkipped, 0u);

  // The worker stops: once the ring runs low, the silence that makes up for it is counted.
  for (int cycle = 0; cycle < 8; ++cycle) edge.capture(left.data(), right.data(), kPeriod, 0);
  EXPECT_GT(pin->counters().periodsSilent, 0u);
  EXPECT_EQ(left[kPeriod - 1], 0.0f);
}

}  // namespace
}  // namespace norix::host
