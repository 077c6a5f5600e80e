// The frame ring of a JACK-fed pin, with the test in both roles: the process callback (render,
// capture) and the driver's worker (the leading-edge stream pointer). The pin's dispatch has no
// routines, so no worker of the driver runs.
#include "host/jack_pin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/jack_samples.h"

namespace norix::host {
namespace {

using platform::KsDataFlow;
using platform::KsStreamPointer;

const platform::KsPinDispatch kNoRoutines = {nullptr, nullptr, nullptr, nullptr, nullptr};

platform::KsPinDescriptor streamingPin(KsDataFlow flow) {
  platform::KsPinDescriptor pin{};
  pin.id = flow == KsDataFlow::In ? 0 : 2;
  pin.dataFlow = flow;
  pin.streaming = true;
  pin.dispatch = &kNoRoutines;
  return pin;
}

std::unique_ptr<JackPin> makePin(const platform::KsPinDescriptor& descriptor, uint32_t period, uint32_t periods,
                                 uint32_t bits) {
  NtStatus status = STATUS_UNSUCCESSFUL;
  auto pin = JackPin::create(descriptor, nullptr, {period, periods, bits}, status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  return pin;
}

// A period whose every sample is `value` of full scale.
std::vector<float> period(uint32_t frames, float value) { return std::vector<float>(frames, value); }

TEST(JackPin, AFrameHoldsAtLeastFiveMillisecondsOfWholePeriods) {
  struct Case {
    uint32_t periodFrames, rate, expected;
    const char* why;
  } cases[] = {
      {256, 48000, 1, "5.3 ms already"},
      {240, 48000, 1, "exactly 5 ms"},
      {239, 48000, 2, "just short of 5 ms"},
      {128, 48000, 2, "two periods"},
      {32, 48000, 8, "small periods are gathered"},
      {256, 96000, 2, "a period is shorter at 96 kHz"},
      {221, 44100, 1, "220.5 frames round up"},
      {4096, 48000, 1, "a large period is one frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(JackPin::periodsPerFrameFor(c.periodFrames, c.rate), c.expected);
  }
}

TEST(JackPin, RefusesWhatCannotStream) {
  const auto render = streamingPin(KsDataFlow::In);
  auto bridgePin = render;
  bridgePin.streaming = false;
  auto noDispatch = render;
  noDispatch.dispatch = nullptr;
  struct Case {
    const platform::KsPinDescriptor* descriptor;
    JackPin::Format format;
    const char* why;
  } cases[] = {
      {&bridgePin, {256, 1, 16}, "a bridge pin"},
      {&noDispatch, {256, 1, 16}, "no dispatch"},
      {&render, {0, 1, 16}, "no period"},
      {&render, {256, 0, 16}, "no periods per frame"},
      {&render, {256, 1, 32}, "a sample width the pins do not publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    NtStatus status = STATUS_SUCCESS;
    EXPECT_EQ(JackPin::create(*c.descriptor, nullptr, c.format, status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  }
}

TEST(JackPin, RenderQueuesAFrameOnceItsLastPeriodIsIn) {
  const auto descriptor = streamingPin(KsDataFlow::In);
  auto pin = makePin(descriptor, 64, 2, 16);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->frameBytes(), 2u * 64 * 4);

  const auto first = period(64, 0.5f), second = period(64, -0.25f);
  pin->render(first.data(), first.data(), 64);
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "half a frame is not queued";
  pin->render(second.data(), second.data(), 64);
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->remaining(), 512u);
  int16_t samples[256];
  std::memcpy(samples, pointer->data(), sizeof samples);
  EXPECT_EQ(samples[0], 16384) << "first period first";
  EXPECT_EQ(samples[128], -8192) << "second period behind it";

  // The worker takes the frame in two pieces.
  pointer->advance(100);
  pointer->unlock();
  pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->remaining(), 412u);
  pointer->advance(412);
  pointer->unlock();
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "a completed frame leaves the queue";
  EXPECT_EQ(pin->counters().periodsMoved, 2u);
  EXPECT_EQ(pin->counters().periodsDropped, 0u);
}

TEST(JackPin, RenderDropsPeriodsItHasNoRoomFor) {
  const auto descriptor = streamingPin(KsDataFlow::In);
  auto pin = makePin(descriptor, 32, 1, 24);
  ASSERT_TRUE(pin);
  std::vector<float> periods[JackPin::kQueueFrames + 1];
  for (uint32_t i = 0; i <= JackPin::kQueueFrames; ++i) periods[i] = period(32, float(i + 1) / 8);
  for (const auto& p : periods) pin->render(p.data(), p.data(), 32);
  EXPECT_EQ(pin->queuedFrames(), JackPin::kQueueFrames);
  EXPECT_EQ(pin->counters().periodsDropped, 1u) << "the worker did not take any: the newest period is lost";

  const auto wrongSize = period(16, 0.5f);
  pin->render(wrongSize.data(), wrongSize.data(), 16);
  EXPECT_EQ(pin->counters().periodsDropped, 2u) << "a period of another size never enters a frame";

  // Taking the oldest frame makes room; the frames come out in order.
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  float left = 0, right = 0;
  pin24ToFloat(pointer->data(), 1, &left, &right);
  EXPECT_NEAR(left, 1.0f / 8, 1e-6);
  pointer->advance(pointer->remaining());
  pointer->unlock();
  pin->render(periods[0].data(), periods[0].data(), 32);
  EXPECT_EQ(pin->queuedFrames(), JackPin::kQueueFrames);
  EXPECT_EQ(pin->counters().periodsDropped, 2u);
  pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  pin24ToFloat(pointer->data(), 1, &left, &right);
  EXPECT_NEAR(left, 2.0f / 8, 1e-6);
  pointer->unlock();
}

// The worker's part for capture: fill the leading frame of room with one 16-bit value.
bool fillFrame(JackPin& pin, int16_t value, uint32_t bytes) {
  KsStreamPointer* pointer = pin.leadingEdge();
  if (pointer == nullptr) return false;
  for (uint32_t i = 0; i < bytes / 2; ++i) std::memcpy(pointer->data() + 2 * i, &value, 2);
  pointer->advance(bytes);
  pointer->unlock();
  return true;
}

TEST(JackPin, CapturePlaysFilledFramesPeriodByPeriod) {
  const auto descriptor = streamingPin(KsDataFlow::Out);
  auto pin = makePin(descriptor, 64, 2, 16);
  ASSERT_TRUE(pin);
  std::vector<float> left(64, 1.0f), right(64, 1.0f);
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "no room before the process callback ran";
  EXPECT_FALSE(pin->capture(left.data(), right.data(), 64));
  EXPECT_EQ(left[0], 0.0f) << "nothing filled: silence";
  EXPECT_EQ(pin->counters().periodsSilent, 1u);

  // Half a frame filled is not played.
  ASSERT_TRUE(fillFrame(*pin, 3276, 256));
  EXPECT_FALSE(pin->capture(left.data(), right.data(), 64));
  ASSERT_TRUE(fillFrame(*pin, 3276, 256));
  EXPECT_TRUE(pin->capture(left.data(), right.data(), 64));
  EXPECT_NEAR(left[63], 3276.0f / 32767, 1e-6);
  EXPECT_TRUE(pin->capture(left.data(), right.data(), 64)) << "the frame's second period";
  EXPECT_FALSE(pin->capture(left.data(), right.data(), 64)) << "and then nothing is filled";
  EXPECT_FALSE(pin->capture(left.data(), right.data(), 32)) << "a period of another size is silence";
  EXPECT_EQ(pin->counters().periodsMoved, 2u);
  EXPECT_EQ(pin->counters().periodsSilent, 4u);
}

TEST(JackPin, CaptureSkipsFramesBeyondTheBacklog) {
  const auto descriptor = streamingPin(KsDataFlow::Out);
  auto pin = makePin(descriptor, 64, 1, 16);
  ASSERT_TRUE(pin);
  std::vector<float> left(64), right(64);
  pin->capture(left.data(), right.data(), 64);  // offers the room
  for (int16_t frame = 1; frame <= int16_t(JackPin::kQueueFrames); ++frame)
    ASSERT_TRUE(fillFrame(*pin, frame, pin->frameBytes()));
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "every frame filled, no room left";
  EXPECT_EQ(pin->queuedFrames(), JackPin::kQueueFrames);

  ASSERT_TRUE(pin->capture(left.data(), right.data(), 64));
  const uint32_t skipped = JackPin::kQueueFrames - JackPin::kCaptureBacklogFrames;
  EXPECT_EQ(pin->counters().framesSkipped, skipped);
  EXPECT_NEAR(left[0], float(skipped + 1) / 32767, 1e-7) << "the oldest frame within the backlog plays";
  EXPECT_EQ(pin->queuedFrames(), JackPin::kCaptureBacklogFrames - 1);
  EXPECT_NE(pin->leadingEdge(), nullptr) << "played and skipped frames are room again";
}

}  // namespace
}  // namespace norix::host
