// The ring of a JACK-fed pin, with the test in both roles: the JACK edge (render, capture) and the driver's worker (the leading-edge stream pointer). The pin's dispatch has no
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

// At namespace scope because every descriptor built below stores its address, so it must outlive
// them all.
const platform::KsPinDispatch kNoRoutines = {nullptr, nullptr, nullptr, nullptr, nullptr};

// In is the render direction, where the tests write audio and the worker takes it; Out is capture,
// where the worker fills and the tests read. The dispatch table must be non-null even though its
// entries are null, since creation refuses a pin without one.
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
  // Starts as a failure, so the check below passes only if create() itself reports success. That
  // check does not end the test, which is why callers also assert that the pin is non-null.
  NtStatus status = STATUS_UNSUCCESSFUL;
  auto pin = JackPin::create(descriptor, nullptr, {period, periods, bits}, status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  return pin;
}

TEST(JackPin, AFrameHoldsAtLeastFiveMillisecondsOfWholePeriods) {
  // The expected count is the smallest number of whole periods that reaches 5 ms. At 48 kHz that
  // is 240 frames: seven periods of 32 give 224, too few, and eight give 256. At 96 kHz it is 480
  // frames, so one period of 256 no longer suffices.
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
  // Each bad descriptor is a copy of the good one with a single field changed, so a refusal can
  // only come from that field.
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
    // Starts as success so that a refusal which forgot to set the status would show.
    NtStatus status = STATUS_SUCCESS;
    EXPECT_EQ(JackPin::create(*c.descriptor, nullptr, c.format, status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  }
}

// `frames` interleaved stereo frames of one value.
std::vector<float> audio(uint32_t frames, float value) { return std::vector<float>(size_t(2) * frames, value); }

TEST(JackPin, RenderOffersWhatIsWrittenAtMostOnePinFrameAtATime) {
  const auto descriptor = streamingPin(KsDataFlow::In);
  auto pin = makePin(descriptor, 64, 2, 16);  // a pin frame of 128 frames, 512 bytes
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "nothing written";

  const auto first = audio(100, 0.5f), second = audio(100, -0.25f);
  ASSERT_TRUE(pin->write(first.data(), 100));
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr) << "written audio is offered at once, without waiting for a whole frame";
  EXPECT_EQ(pointer->remaining(), 400u);
  ASSERT_TRUE(pin->write(second.data(), 100));
  // The pointer taken before the second write is still in use and its remaining() has grown: 200
  // queued frames are 800 bytes, capped at the 512 of one pin frame.
  EXPECT_EQ(pointer->remaining(), 512u) << "never more than one pin frame at once";
  int16_t samples[256];
  std::memcpy(samples, pointer->data(), sizeof samples);
  EXPECT_EQ(samples[0], 16384) << "oldest first";
  // Samples are interleaved, so index 200 is the left sample of frame 100, the first frame of the
  // second write.
  EXPECT_EQ(samples[200], -8192) << "the second write behind the first";
  pointer->advance(512);
  pointer->unlock();
  // 200 frames written less the 128 taken leave 72, which at 4 bytes each are the 288 bytes
  // offered next.
  EXPECT_EQ(pin->queuedFrames(), 72u);
  pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->remaining(), 288u);
  pointer->advance(288);
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "everything taken";
}

TEST(JackPin, RenderRefusesAudioItHasNoRoomForAndWrapsAround) {
  const auto descriptor = streamingPin(KsDataFlow::In);
  auto pin = makePin(descriptor, 32, 1, 24);
  ASSERT_TRUE(pin);
  const uint32_t capacity = pin->capacityFrames();
  EXPECT_EQ(capacity, 32u * JackPin::kQueueFrames);
  // Leaves exactly 10 frames free, so that the 11 frames below miss by one.
  ASSERT_TRUE(pin->writeSilence(capacity - 10));
  const auto more = audio(11, 0.125f);
  EXPECT_FALSE(pin->write(more.data(), 11)) << "11 frames do not fit in 10";
  EXPECT_EQ(pin->queuedFrames(), capacity - 10) << "a write that does not fit leaves nothing";

  // Taking one pin frame makes room; the new audio wraps around the end of the storage.
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  // Frees 32 frames, which makes the room 42. The write position stays 10 frames before the
  // storage's end, so the next 11 frames must wrap.
  pointer->advance(pointer->remaining());
  ASSERT_TRUE(pin->write(more.data(), 11));
  // The worker takes the silence, up to the new audio.
  while (pin->queuedFrames() > 11) {
    pointer = pin->leadingEdge();
    ASSERT_NE(pointer, nullptr);
    // A 24-bit stereo frame is 6 bytes. The bound keeps the last pass from eating into the new
    // audio: 97 queued frames go to 65, then 33, and then only 22 more are taken, not a full 32,
    // to stop at 11.
    pointer->advance(std::min(pointer->remaining(), (pin->queuedFrames() - 11) * 6));
  }
  // The new audio, 10 frames before the storage's end and 1 after it, is offered in one piece:
  // a pass of the worker moves as much where the storage wraps as anywhere.
  pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->remaining(), 11u * 6) << "one piece across the storage's end";
  // The first new frame, the last one before the storage's end and the first one after it.
  for (uint32_t frame : {0u, 9u, 10u}) {
    float left = 0, right = 0;
    pin24ToFloat(pointer->data() + 6 * frame, 1, &left, &right);
    EXPECT_NEAR(left, 0.125f, 1e-6) << "frame " << frame;
  }
  pointer->advance(11 * 6);
  EXPECT_EQ(pin->queuedFrames(), 0u);
}

// The worker's part for capture, across the storage's end: a whole pin frame offered where the
// storage wraps, and read back in order.
TEST(JackPin, CaptureFillsAcrossTheEndOfTheStorageInOnePiece) {
  const auto descriptor = streamingPin(KsDataFlow::Out);
  auto pin = makePin(descriptor, 64, 1, 16);  // pin frames of 64 frames, 256 frames in all
  ASSERT_TRUE(pin);
  std::vector<float> out(2 * 256);
  for (int i = 0; i < 4; ++i) {
    KsStreamPointer* pointer = pin->leadingEdge();
    ASSERT_NE(pointer, nullptr);
    // The last pass fills only part of the pin frame offered, so that the next one starts off a
    // pin frame boundary, at 232 of 256.
    pointer->advance(i < 3 ? 64 * 4 : 40 * 4);  // 232 frames filled
  }
  // Empties the ring without moving the fill position, so a full 64 frames of room are offered
  // across the end.
  ASSERT_EQ(pin->read(out.data(), 232), 232u);
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr);
  ASSERT_EQ(pointer->remaining(), 64u * 4) << "24 frames before the end and 40 after it, in one piece";
  for (int i = 0; i < 64; ++i) {
    // Every frame has its own value and the channels have opposite signs, so misplaced frames or
    // swapped channels would show.
    const int16_t sample[2] = {int16_t(100 * i), int16_t(-100 * i)};
    std::memcpy(pointer->data() + 4 * i, sample, 4);
  }
  pointer->advance(64 * 4);
  ASSERT_EQ(pin->read(out.data(), 64), 64u);
  // The first and last frames, and the two on either side of the wrap.
  for (int i : {0, 23, 24, 63}) {
    EXPECT_NEAR(out[2 * i], 100.0f * i / 32767, 1e-6) << "frame " << i;
    EXPECT_NEAR(out[2 * i + 1], -100.0f * i / 32767, 1e-6) << "frame " << i;
  }
}

// The worker's part for capture: fill the leading room with `frames` 16-bit frames of `value`.
bool fill(JackPin& pin, int16_t value, uint32_t frames) {
  KsStreamPointer* pointer = pin.leadingEdge();
  // With too little room nothing is written or advanced; callers assert the result, so a short
  // offer fails the test.
  if (pointer == nullptr || pointer->remaining() < frames * 4) return false;
  for (uint32_t i = 0; i < frames * 2; ++i) std::memcpy(pointer->data() + 2 * i, &value, 2);
  // Advancing is what hands the frames over to read() and skip(); the bytes copied above do not
  // count as queued until then.
  pointer->advance(frames * 4);
  pointer->unlock();
  return true;
}

TEST(JackPin, CaptureReadsWhatTheWorkerFilledInOrder) {
  const auto descriptor = streamingPin(KsDataFlow::Out);
  auto pin = makePin(descriptor, 64, 2, 16);
  ASSERT_TRUE(pin);
  // For capture the leading edge is free room to fill, where for render it is audio to take.
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr) << "an empty ring is all room";
  EXPECT_EQ(pointer->remaining(), pin->frameBytes()) << "at most one pin frame at once";

  // Prefilled with 1.0, a value neither fill produces, to reveal writes past the frames that
  // read() returns.
  std::vector<float> out(2 * 200, 1.0f);
  EXPECT_EQ(pin->read(out.data(), 64), 0u) << "nothing filled";
  ASSERT_TRUE(fill(*pin, 3276, 30));
  ASSERT_TRUE(fill(*pin, -3276, 30));
  EXPECT_EQ(pin->queuedFrames(), 60u);
  EXPECT_EQ(pin->read(out.data(), 64), 60u) << "a read takes what there is";
  EXPECT_NEAR(out[0], 3276.0f / 32767, 1e-6);
  // The right sample of frame 59, the last one read, which comes from the second fill.
  EXPECT_NEAR(out[2 * 59 + 1], -3276.0f / 32767, 1e-6);
  EXPECT_EQ(out[2 * 60], 1.0f) << "beyond what was read, the buffer is untouched";

  ASSERT_TRUE(fill(*pin, 7, 50));
  EXPECT_EQ(pin->skip(20), 20u);
  EXPECT_EQ(pin->skip(100), 30u) << "skip drops no more than was filled";
  EXPECT_EQ(pin->queuedFrames(), 0u);
}

TEST(JackPin, CaptureOffersNoRoomWhenTheRingIsFull) {
  const auto descriptor = streamingPin(KsDataFlow::Out);
  auto pin = makePin(descriptor, 64, 1, 16);
  ASSERT_TRUE(pin);
  // Each fill is one whole pin frame, so kQueueFrames of them use up the capacity exactly.
  for (uint32_t i = 0; i < JackPin::kQueueFrames; ++i) ASSERT_TRUE(fill(*pin, int16_t(i + 1), 64));
  EXPECT_EQ(pin->leadingEdge(), nullptr) << "every frame filled, no room left";
  std::vector<float> out(2 * 64);
  ASSERT_EQ(pin->read(out.data(), 10), 10u);
  KsStreamPointer* pointer = pin->leadingEdge();
  ASSERT_NE(pointer, nullptr) << "read audio is room again";
  // The 10 frames read free 40 bytes, and they are offered at once although a whole pin frame is
  // 256.
  EXPECT_EQ(pointer->remaining(), 40u);
}

}  // namespace
}  // namespace norix::host
