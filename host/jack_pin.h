#pragma once
// A streaming pin instance as the JACK bridge opens it: the class driver's side of one pin
// (create through the driver's dispatch, object bag, state steps, close) whose queue is a
// lock-free single-producer single-consumer ring of audio frames at the device's clock, between
// the JACK edge (jack_edge.h, on the process callback) and the driver's pin worker.
//
// The ring holds kQueueFrames pin frames; a pin frame is a whole number of JACK periods (at
// least kMinFrameMs of audio), which is the most the worker's stream pointer offers at once, so
// that one pass every 2 ms keeps up with the rate. Render: the JACK edge writes any number of
// frames; the worker takes whatever is written, a piece at a time, through the leading-edge
// stream pointer. Capture: the stream pointer offers the free room, the worker fills it with
// whatever its FIFO holds, and the JACK edge reads any number of frames out. Nothing waits for
// a pin frame to be complete, so the ring adds no latency of its own beyond what it holds.
//
// The stream pointer offers a whole pin frame (or what there is) wherever the ring's storage
// ends: the storage has a pin frame more behind its end, which mirrors the first pin frame of
// the storage (render: the edge writes both; capture: what the worker filled beyond the end is
// copied to the start as it advances). A pass of the worker thus never moves less because the
// storage wrapped, which would leave part of a transfer waiting a pass longer.
//
// Threads: create, the state calls and the destructor on one ordinary thread (the bridge's);
// write(), read() and skip() on the JACK process thread only; leadingEdge() and the stream
// pointer on the driver's worker thread only; counters and queuedFrames() anywhere.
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

  // Pin frames the ring holds.
  static constexpr uint32_t kQueueFrames = 4;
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
  // Audio frames in one pin frame, and in the whole ring.
  uint32_t frameFrames() const { return format_.periodFrames * format_.periodsPerFrame; }
  uint32_t capacityFrames() const { return frameFrames() * kQueueFrames; }

  // JACK process thread, render pins. `frames` interleaved stereo floats into the ring, or
  // nothing (false) when they do not all fit.
  bool write(const float* interleaved, uint32_t frames);
  // The same with silence.
  bool writeSilence(uint32_t frames);
  // JACK process thread, render pins: audio frames the ring has room for.
  uint32_t writable() const;

  // JACK process thread, capture pins. Up to `frames` of the oldest filled frames into
  // interleaved stereo floats; returns how many there were.
  uint32_t read(float* interleaved, uint32_t frames);
  // Drops up to `frames` of the oldest filled frames; returns how many.
  uint32_t skip(uint32_t frames);

  // Kept by the JACK edge; relaxed atomics that status readers may load any time.
  struct Counters {
    std::atomic<uint64_t> periodsMoved{0};    // periods the edge moved
    std::atomic<uint64_t> periodsDropped{0};  // render: a period's audio found no room, or came in another size
    // Capture: a period the ring could not fill entirely. Render: a period behind which the
    // edge made up silence because the path had nearly run dry (a gap in what the device plays).
    std::atomic<uint64_t> periodsSilent{0};
    std::atomic<uint64_t> framesSkipped{0};   // capture: audio frames dropped because far too many waited
  };
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }
  // Any thread. Audio frames in the ring: written and not taken (render), filled and not read
  // (capture).
  uint32_t queuedFrames() const;
  // Any thread. When the driver's worker last came by (steady clock, nanoseconds; 0: never).
  int64_t lastPassNs() const { return lastPassNs_.load(std::memory_order_relaxed); }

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
  // The worker's position in the ring (render: where it takes, capture: where it fills).
  uint64_t workerPosition() const;
  uint32_t workerContiguous() const;

  const Format format_;
  const uint32_t sampleFrameBytes_;  // one stereo frame in the pin's format
  const uint32_t frameBytes_;
  const uint32_t capacityBytes_;
  std::vector<uint8_t> storage_;

  // Byte positions in the ring, counted from the start. Render: the edge owns `written_`, the
  // worker `taken_`. Capture: the worker owns `written_`, the edge `taken_`.
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> taken_{0};
  Pointer pointer_{*this};
  Counters counters_;
  std::atomic<int64_t> lastPassNs_{0};
};

}  // namespace norix::host
