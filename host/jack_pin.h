#pragma once
// A streaming pin instance as the JACK bridge opens it: the class driver's side of one pin
// (create through the driver's dispatch, object bag, state steps, close) whose frame queue is
// a lock-free single-producer single-consumer ring between the JACK process callback and the
// driver's pin worker.
//
// A frame is a whole number of JACK periods (at least kMinFrameMs of audio, so that one frame
// per 2 ms worker pass keeps up with the rate). Render: the process callback converts each
// period into the frame being written and queues the frame when it is full; the worker takes
// queued frames through the leading-edge stream pointer. Capture: the process callback queues
// empty frames as room, the worker fills them through the stream pointer, and the process
// callback plays the filled ones out period by period.
//
// Threads: create, the state calls and the destructor on one ordinary thread (the bridge's);
// render() and capture() on the JACK process thread only; leadingEdge() and the stream pointer
// on the driver's worker thread only; counters and queuedFrames() anywhere.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/platform/ks.h"
#include "host/class_driver_pin.h"

namespace norix::host {

class JackPin final : public ClassDriverPin {
 public:
  struct Format {
    uint32_t periodFrames = 0;     // JACK period, in frames
    uint32_t periodsPerFrame = 1;  // JACK periods in one pin frame
    uint32_t bitsPerSample = 16;   // 16 or 24 (packed)
  };

  // Frames in the ring.
  static constexpr uint32_t kQueueFrames = 4;
  // Capture: filled frames allowed to wait for the process callback. More only add latency
  // (the device's clock ran ahead of JACK's, or the FIFO held audio from before the pin ran),
  // so the oldest beyond this are skipped.
  static constexpr uint32_t kCaptureBacklogFrames = 2;
  // Shortest pin frame.
  static constexpr uint32_t kMinFrameMs = 5;

  // Periods per pin frame for a JACK period of `periodFrames` at `rate`.
  static uint32_t periodsPerFrameFor(uint32_t periodFrames, uint32_t rate);

  // Ordinary thread. An instance of the streaming pin `descriptor`, created through its
  // dispatch; `deviceContext` is the driver's context of the device that published it.
  // nullptr with `status` STATUS_INVALID_PARAMETER for a pin without dispatch or a format
  // without periods, or with the create routine's failure.
  static std::unique_ptr<JackPin> create(const platform::KsPinDescriptor& descriptor, void* deviceContext,
                                         const Format& format, NtStatus& status);
  // Ordinary thread, never the worker. Closes the pin as the class driver does: down to stop
  // one step at a time, then the object bag is freed (which ends the driver's worker).
  ~JackPin();
  JackPin(const JackPin&) = delete;
  JackPin& operator=(const JackPin&) = delete;

  // KsPin.
  platform::KsStreamPointer* leadingEdge() override;

  bool capture() const { return dataFlow() == platform::KsDataFlow::Out; }
  const Format& format() const { return format_; }
  uint32_t frameBytes() const { return frameBytes_; }

  // JACK process thread. Render pins: one period from the two port buffers into the frame
  // being written; dropped when the ring is full or `frames` is not the pin's period.
  void render(const float* left, const float* right, uint32_t frames);
  // JACK process thread. Capture pins: one period of the oldest filled frame into the two port
  // buffers; silence (and false) when no filled frame waits or `frames` is not the pin's period.
  bool capture(float* left, float* right, uint32_t frames);

  struct Counters {
    std::atomic<uint64_t> periodsMoved{0};    // converted into (render) or out of (capture) frames
    std::atomic<uint64_t> periodsDropped{0};  // render: the ring was full, or a period of another size
    std::atomic<uint64_t> periodsSilent{0};   // capture: no filled frame, or a period of another size
    std::atomic<uint64_t> framesSkipped{0};   // capture: beyond the backlog
  };
  const Counters& counters() const { return counters_; }
  // Any thread. Render: frames queued for the worker. Capture: filled frames not played yet.
  uint32_t queuedFrames() const;

 private:
  class Pointer final : public platform::KsStreamPointer {
   public:
    explicit Pointer(JackPin& pin) : pin_(pin) {}
    uint8_t* data() override;
    uint32_t remaining() override;
    void advance(uint32_t bytes) override;
    void unlock() override {}

   private:
    JackPin& pin_;
  };

  JackPin(const platform::KsPinDescriptor& descriptor, void* deviceContext, const Format& format);
  uint8_t* slot(uint64_t index) { return storage_.data() + (index % kQueueFrames) * frameBytes_; }

  const Format format_;
  const uint32_t periodBytes_;
  const uint32_t frameBytes_;
  std::vector<uint8_t> storage_;  // kQueueFrames frames

  // The ring, counted from the start. The worker owns `worked_` and `offset_`; the process
  // callback owns the others. Render: frames [worked_, queued_) wait for the worker. Capture:
  // frames [worked_, queued_) are room for the worker, [played_, worked_) are filled.
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> worked_{0};
  std::atomic<uint64_t> played_{0};  // capture only
  uint32_t offset_ = 0;              // bytes the worker has done of frame worked_
  uint32_t period_ = 0;              // periods the process callback has done of its current frame
  Pointer pointer_{*this};
  Counters counters_;
};

}  // namespace norix::host
