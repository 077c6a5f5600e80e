/*
 * Moves audio between the JACK process thread and the driver's pin worker through one byte ring,
 * without locks. Each side advances one counter: in render write() moves `written_` and the
 * worker's advance() moves `taken_`; in capture advance() moves `written_`, and read() or skip()
 * moves `taken_`. Both counters only grow, their difference is the fill level, and a position
 * modulo `capacityBytes_` is the storage offset. A side touches the bytes first and then stores
 * its counter with release, which the other side loads with acquire.
 */
#include "host/jack_pin.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/jack_samples.h"

namespace norix::host {

using namespace norix::platform;

// Rounds up twice: to the frames in kMinFrameMs, then to whole periods. At 48000 Hz the minimum is
// 240 frames, so 64-frame periods give (240 + 63) / 64 = 4, a pin frame of 256.
uint32_t JackPin::periodsPerFrameFor(uint32_t periodFrames, uint32_t rate) {
  if (periodFrames == 0) return 1;
  const uint32_t minFrames = (rate * kMinFrameMs + 999) / 1000;
  const uint32_t periods = (minFrames + periodFrames - 1) / periodFrames;
  // A rate of 0 would come out as no periods; a pin frame needs at least one.
  return periods == 0 ? 1 : periods;
}

// Each size is computed from the members before it, so their declaration order in the class
// matters. With 64-frame periods, 4 per pin frame and 16 bits: 4 bytes per stereo frame, 1024 per
// pin frame, 4096 in the ring and 5120 of storage. The capacity is a multiple of the stereo frame,
// so no frame is split at the wrap.
JackPin::JackPin(const KsPinDescriptor& descriptor, void* deviceContext, const Format& format)
    : ClassDriverPin(descriptor, deviceContext),
      format_(format),
      sampleFrameBytes_(pinFrameBytes(format.bitsPerSample)),
      frameBytes_(format.periodFrames * format.periodsPerFrame * sampleFrameBytes_),
      capacityBytes_(frameBytes_ * kQueueFrames),
      storage_(capacityBytes_ + frameBytes_) {}

std::unique_ptr<JackPin> JackPin::create(const KsPinDescriptor& descriptor, void* deviceContext, const Format& format,
                                         NtStatus& status) {
  if (!descriptor.streaming || descriptor.dispatch == nullptr || format.periodFrames == 0 ||
      format.periodsPerFrame == 0 || (format.bitsPerSample != 16 && format.bitsPerSample != 24)) {
    status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  std::unique_ptr<JackPin> pin(new JackPin(descriptor, deviceContext, format));
  status = pin->runCreate();
  // Returning here destroys the instance, so close() also runs after a failed create.
  if (!ntSuccess(status)) return nullptr;
  return pin;
}

// Closing here, not in the base destructor, stops the worker while the storage and counters it
// uses still exist.
JackPin::~JackPin() { close(); }

uint32_t JackPin::queuedFrames() const {
  // `taken_` is loaded first: `written_` loaded afterwards cannot be behind it, so the unsigned
  // difference cannot wrap below zero.
  const uint64_t taken = taken_.load(std::memory_order_acquire);
  return uint32_t((written_.load(std::memory_order_acquire) - taken) / sampleFrameBytes_);
}

// --- the driver's side: the leading-edge stream pointer ------------------------------------

uint64_t JackPin::workerPosition() const {
  return capture() ? written_.load(std::memory_order_relaxed) : taken_.load(std::memory_order_relaxed);
}

uint32_t JackPin::workerContiguous() const {
  // Pin worker. Render: written bytes not taken. Capture: room not filled. Either at most one
  // pin frame, which the mirror behind the storage's end keeps contiguous.
  const uint64_t written = written_.load(capture() ? std::memory_order_relaxed : std::memory_order_acquire);
  const uint64_t taken = taken_.load(capture() ? std::memory_order_acquire : std::memory_order_relaxed);
  // Example for capture: capacity 4096, written 5000 and taken 4000 leave 3096 bytes free, of
  // which one pin frame of 1024 is offered.
  const uint64_t available = capture() ? capacityBytes_ - (written - taken) : written - taken;
  return uint32_t(std::min<uint64_t>(available, frameBytes_));
}

KsStreamPointer* JackPin::leadingEdge() {
  // Pin worker.
  lastPassNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count(),
                    std::memory_order_relaxed);
  // The time is stored above even when there is nothing to move, so an idle worker still counts as
  // alive. No lock is held with the pointer, hence its empty unlock().
  return workerContiguous() == 0 ? nullptr : &pointer_;
}

// The offset is below the capacity and remaining() is at most one pin frame, so the range ends
// within the mirror at the latest.
uint8_t* JackPin::Pointer::data() { return pin_.storage_.data() + pin_.workerPosition() % pin_.capacityBytes_; }

uint32_t JackPin::Pointer::remaining() { return pin_.workerContiguous(); }

void JackPin::Pointer::advance(uint32_t bytes) {
  // Pin worker: the bytes go to the other side (taken from render, filled for capture).
  const uint32_t step = std::min(bytes, pin_.workerContiguous());
  std::atomic<uint64_t>& own = pin_.capture() ? pin_.written_ : pin_.taken_;
  const uint64_t position = own.load(std::memory_order_relaxed);
  if (pin_.capture()) {
    // What was filled beyond the storage's end belongs at its start.
    const uint64_t offset = position % pin_.capacityBytes_;
    // With capacity 4096, offset 3840 and step 1024, the last 768 bytes lie behind the end and are
    // copied to offset 0. This must precede the store below, since read() looks for them at the
    // start.
    if (offset + step > pin_.capacityBytes_)
      std::memcpy(pin_.storage_.data(), pin_.storage_.data() + pin_.capacityBytes_,
                  size_t(offset + step - pin_.capacityBytes_));
  }
  own.store(position + step, std::memory_order_release);
}

// --- the JACK edge's side ------------------------------------------------------------------

uint32_t JackPin::writable() const {
  // The edge owns `written_` in render, so relaxed is enough for it; acquire on `taken_` ensures
  // the worker has finished with the room counted here.
  const uint64_t used = written_.load(std::memory_order_relaxed) - taken_.load(std::memory_order_acquire);
  return uint32_t((capacityBytes_ - used) / sampleFrameBytes_);
}

bool JackPin::write(const float* interleaved, uint32_t frames) {
  // JACK process thread: no allocation, no lock.
  if (frames > writable()) return false;
  uint64_t position = written_.load(std::memory_order_relaxed);
  while (frames > 0) {
    const uint32_t offset = uint32_t(position % capacityBytes_);
    // Stops at the storage's end; as `frames` fits the ring, the loop runs at most twice.
    const uint32_t n = std::min(frames, (capacityBytes_ - offset) / sampleFrameBytes_);
    if (interleaved == nullptr)
      std::memset(storage_.data() + offset, 0, size_t(n) * sampleFrameBytes_);
    else if (format_.bitsPerSample == 16)
      interleavedToPin16(interleaved, n, storage_.data() + offset);
    else
      interleavedToPin24(interleaved, n, storage_.data() + offset);
    // The storage's first pin frame is mirrored behind its end, for the worker's contiguous frame.
    if (offset < frameBytes_)
      std::memcpy(storage_.data() + capacityBytes_ + offset, storage_.data() + offset,
                  std::min<size_t>(size_t(n) * sampleFrameBytes_, frameBytes_ - offset));
    if (interleaved != nullptr) interleaved += 2 * n;
    position += uint64_t(n) * sampleFrameBytes_;
    frames -= n;
  }
  // Published once, after all pieces and the mirror are in place.
  written_.store(position, std::memory_order_release);
  return true;
}

bool JackPin::writeSilence(uint32_t frames) { return write(nullptr, frames); }

uint32_t JackPin::read(float* interleaved, uint32_t frames) {
  // JACK process thread: no allocation, no lock.
  uint64_t position = taken_.load(std::memory_order_relaxed);
  const uint64_t written = written_.load(std::memory_order_acquire);
  // Rounds down to whole stereo frames; bytes of a frame the worker has only partly filled stay
  // for a later call.
  uint32_t want = std::min<uint32_t>(frames, uint32_t((written - position) / sampleFrameBytes_));
  const uint32_t done = want;
  while (want > 0) {
    const uint32_t offset = uint32_t(position % capacityBytes_);
    const uint32_t n = std::min(want, (capacityBytes_ - offset) / sampleFrameBytes_);
    if (format_.bitsPerSample == 16)
      pin16ToInterleaved(storage_.data() + offset, n, interleaved);
    else
      pin24ToInterleaved(storage_.data() + offset, n, interleaved);
    interleaved += 2 * n;
    position += uint64_t(n) * sampleFrameBytes_;
    want -= n;
  }
  // Only now may the worker reuse the room; an earlier store would let it overwrite samples still
  // being converted.
  taken_.store(position, std::memory_order_release);
  return done;
}

uint32_t JackPin::skip(uint32_t frames) {
  // JACK process thread.
  const uint64_t position = taken_.load(std::memory_order_relaxed);
  const uint64_t written = written_.load(std::memory_order_acquire);
  const uint32_t n = std::min<uint32_t>(frames, uint32_t((written - position) / sampleFrameBytes_));
  taken_.store(position + uint64_t(n) * sampleFrameBytes_, std::memory_order_release);
  return n;
}

}  // namespace norix::host
