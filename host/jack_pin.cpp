#include "host/jack_pin.h"

#include <cstring>

#include "host/jack_samples.h"

namespace norix::host {

using namespace norix::platform;

uint32_t JackPin::periodsPerFrameFor(uint32_t periodFrames, uint32_t rate) {
  if (periodFrames == 0) return 1;
  const uint32_t minFrames = (rate * kMinFrameMs + 999) / 1000;
  const uint32_t periods = (minFrames + periodFrames - 1) / periodFrames;
  return periods == 0 ? 1 : periods;
}

JackPin::JackPin(const KsPinDescriptor& descriptor, void* deviceContext, const Format& format)
    : ClassDriverPin(descriptor, deviceContext),
      format_(format),
      periodBytes_(format.periodFrames * pinFrameBytes(format.bitsPerSample)),
      frameBytes_(periodBytes_ * format.periodsPerFrame),
      storage_(size_t(frameBytes_) * kQueueFrames) {}

std::unique_ptr<JackPin> JackPin::create(const KsPinDescriptor& descriptor, void* deviceContext, const Format& format,
                                         NtStatus& status) {
  if (!descriptor.streaming || descriptor.dispatch == nullptr || format.periodFrames == 0 ||
      format.periodsPerFrame == 0 || (format.bitsPerSample != 16 && format.bitsPerSample != 24)) {
    status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  std::unique_ptr<JackPin> pin(new JackPin(descriptor, deviceContext, format));
  status = pin->runCreate();
  if (!ntSuccess(status)) return nullptr;
  return pin;
}

JackPin::~JackPin() { close(); }

uint32_t JackPin::queuedFrames() const {
  if (capture()) return uint32_t(worked_.load(std::memory_order_acquire) - played_.load(std::memory_order_acquire));
  return uint32_t(queued_.load(std::memory_order_acquire) - worked_.load(std::memory_order_acquire));
}

// --- the driver's side: the leading-edge stream pointer ------------------------------------

KsStreamPointer* JackPin::leadingEdge() {
  // Pin worker. Render: the oldest queued frame. Capture: the oldest frame of room.
  if (worked_.load(std::memory_order_relaxed) == queued_.load(std::memory_order_acquire)) return nullptr;
  return &pointer_;
}

uint8_t* JackPin::Pointer::data() { return pin_.slot(pin_.worked_.load(std::memory_order_relaxed)) + pin_.offset_; }

uint32_t JackPin::Pointer::remaining() { return pin_.frameBytes_ - pin_.offset_; }

void JackPin::Pointer::advance(uint32_t bytes) {
  const uint32_t left = pin_.frameBytes_ - pin_.offset_;
  pin_.offset_ += bytes < left ? bytes : left;
  if (pin_.offset_ < pin_.frameBytes_) return;
  // The frame is complete: it goes back to the process callback (played, or filled).
  pin_.offset_ = 0;
  pin_.worked_.store(pin_.worked_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// --- the process callback's side -----------------------------------------------------------

void JackPin::render(const float* left, const float* right, uint32_t frames) {
  // JACK process thread: no allocation, no lock.
  if (frames != format_.periodFrames) {
    counters_.periodsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t queued = queued_.load(std::memory_order_relaxed);
  if (period_ == 0 && queued - worked_.load(std::memory_order_acquire) == kQueueFrames) {
    // No free frame to begin: the worker is behind (its FIFO is full) or not running.
    counters_.periodsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint8_t* out = slot(queued) + size_t(period_) * periodBytes_;
  if (format_.bitsPerSample == 16)
    floatToPin16(left, right, frames, out);
  else
    floatToPin24(left, right, frames, out);
  counters_.periodsMoved.fetch_add(1, std::memory_order_relaxed);
  if (++period_ < format_.periodsPerFrame) return;
  period_ = 0;
  queued_.store(queued + 1, std::memory_order_release);
}

bool JackPin::capture(float* left, float* right, uint32_t frames) {
  // JACK process thread: no allocation, no lock.
  bool played = false;
  if (frames == format_.periodFrames) {
    uint64_t played0 = played_.load(std::memory_order_relaxed);
    const uint64_t filled = worked_.load(std::memory_order_acquire);
    if (period_ == 0) {
      while (filled - played0 > kCaptureBacklogFrames) {
        ++played0;
        counters_.framesSkipped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (played0 < filled) {
      const uint8_t* in = slot(played0) + size_t(period_) * periodBytes_;
      if (format_.bitsPerSample == 16)
        pin16ToFloat(in, frames, left, right);
      else
        pin24ToFloat(in, frames, left, right);
      played = true;
      counters_.periodsMoved.fetch_add(1, std::memory_order_relaxed);
      if (++period_ == format_.periodsPerFrame) {
        period_ = 0;
        ++played0;
      }
    }
    played_.store(played0, std::memory_order_release);
  }
  if (!played) {
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);
    counters_.periodsSilent.fetch_add(1, std::memory_order_relaxed);
  }
  // Every frame played (or skipped) comes back as room for the worker.
  const uint64_t room = played_.load(std::memory_order_relaxed) + kQueueFrames;
  if (queued_.load(std::memory_order_relaxed) != room) queued_.store(room, std::memory_order_release);
  return played;
}

}  // namespace norix::host
