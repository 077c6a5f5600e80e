#pragma once
// A single-producer, single-consumer ring of stereo float frames between the
// decoding thread (writer) and the JACK process callback (reader). Positions
// count frames since the ring was made and never wrap in practice (64 bits);
// the storage is sized once. Neither side waits or allocates.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace norix::mp3 {

class FrameRing {
 public:
  // `capacityFrames` is rounded up to a power of two.
  explicit FrameRing(size_t capacityFrames) {
    size_t n = 1;
    while (n < capacityFrames) n <<= 1;
    mask_ = n - 1;
    samples_.assign(2 * n, 0.0f);
  }

  size_t capacity() const { return mask_ + 1; }

  // Writer. Frames the reader has not taken yet.
  size_t queued() const { return size_t(write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire)); }
  size_t space() const { return capacity() - queued(); }
  uint64_t writePosition() const { return write_.load(std::memory_order_relaxed); }

  // Writer. Appends up to `frames` interleaved frames; how many fitted.
  size_t write(const float* interleaved, size_t frames) {
    const uint64_t at = write_.load(std::memory_order_relaxed);
    const size_t n = std::min(frames, space());
    for (size_t i = 0; i < n; ++i) {
      const size_t slot = size_t((at + i) & mask_);
      samples_[2 * slot] = interleaved[2 * i];
      samples_[2 * slot + 1] = interleaved[2 * i + 1];
    }
    write_.store(at + n, std::memory_order_release);
    return n;
  }

  // Reader. Frames between the read position and the writer's.
  size_t available() const { return size_t(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed)); }
  // Reader. Moves the read position forward to `position` (never back, never past the writer).
  void skipTo(uint64_t position) {
    const uint64_t read = read_.load(std::memory_order_relaxed);
    const uint64_t written = write_.load(std::memory_order_acquire);
    read_.store(std::clamp(position, read, written), std::memory_order_release);
  }
  // Reader. Takes up to `frames` frames into two channel buffers; how many there were.
  size_t read(float* left, float* right, size_t frames) {
    const uint64_t at = read_.load(std::memory_order_relaxed);
    const size_t n = std::min(frames, available());
    for (size_t i = 0; i < n; ++i) {
      const size_t slot = size_t((at + i) & mask_);
      left[i] = samples_[2 * slot];
      right[i] = samples_[2 * slot + 1];
    }
    read_.store(at + n, std::memory_order_release);
    return n;
  }

 private:
  std::vector<float> samples_;
  size_t mask_ = 0;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace norix::mp3
