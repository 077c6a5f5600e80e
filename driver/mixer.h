#pragma once
// The mixer's buffers: the bounded byte FIFOs between the mixer and its clients,
// the device output packets, and `processInput`, which mixes one block per
// completed USB input transfer.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "driver/platform/kernel.h"

namespace norix::driver {

// Bounded byte FIFO under a spin lock: append whole or nothing, take exactly n
// bytes or nothing. The storage is sized once; every operation is usable at
// raised level.
class BlockFifo {
 public:
  BlockFifo() = default;
  // Ordinary thread, at add time. false when the storage could not be had.
  bool allocate(platform::Kernel& kernel, uint32_t capacityBytes) {
    storage_ = platform::PoolBlock(kernel, capacityBytes);
    capacity_ = storage_ ? capacityBytes : 0;
    head_ = fill_ = 0;
    return bool(storage_);
  }

  // Any context.
  bool append(const uint8_t* bytes, uint32_t count) {
    platform::SpinLockGuard guard(lock_);
    // Nothing always fits; and memcpy may not be handed the null pointer of an empty block.
    if (count == 0) return true;
    if (count > capacity_ - fill_) {
      refusedAppends.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    uint32_t tail = head_ + fill_;
    if (tail >= capacity_) tail -= capacity_;
    const uint32_t first = count < capacity_ - tail ? count : capacity_ - tail;
    std::memcpy(storage_.data() + tail, bytes, first);
    std::memcpy(storage_.data(), bytes + first, count - first);
    fill_ += count;
    return true;
  }

  // Any context.
  bool take(uint8_t* bytes, uint32_t count) {
    platform::SpinLockGuard guard(lock_);
    if (count == 0) return true;
    if (count > fill_) {
      shortTakes.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const uint32_t first = count < capacity_ - head_ ? count : capacity_ - head_;
    std::memcpy(bytes, storage_.data() + head_, first);
    std::memcpy(bytes + first, storage_.data(), count - first);
    head_ += count;
    if (head_ >= capacity_) head_ -= capacity_;
    fill_ -= count;
    return true;
  }

  // Any context. take(), after dropping first up to `*owed` of the oldest bytes, as far as
  // `owedKeep` stay (then `*owed` is 0), and then the oldest beyond `keepAtMost`; what is
  // dropped counts in trimmedBytes. `keepAtMost` is a whole number of the FIFO's frames.
  bool takeTrimmed(uint8_t* bytes, uint32_t count, uint32_t keepAtMost, uint32_t* owed = nullptr,
                   uint32_t owedKeep = 0) {
    {
      platform::SpinLockGuard guard(lock_);
      uint32_t drop = 0;
      if (owed != nullptr) {
        const uint32_t spare = fill_ > owedKeep ? fill_ - owedKeep : 0;
        drop = *owed < spare ? *owed : spare;
        *owed = 0;
      }
      if (fill_ - drop > keepAtMost) drop = fill_ - keepAtMost;
      if (drop > 0) {
        head_ += drop;
        if (head_ >= capacity_) head_ -= capacity_;
        fill_ -= drop;
        trimmedBytes.fetch_add(drop, std::memory_order_relaxed);
      }
    }
    return take(bytes, count);
  }

  // Any context.
  void clear() {
    platform::SpinLockGuard guard(lock_);
    head_ = fill_ = 0;
  }
  uint32_t fill() {
    platform::SpinLockGuard guard(lock_);
    return fill_;
  }
  uint32_t capacity() const { return capacity_; }

  // Counters for tools; relaxed, never reset while the FIFO lives. Appends refused for want of
  // room (blocks dropped) and takes refused for want of data (for a render FIFO, blocks the
  // mixer played as silence).
  std::atomic<uint32_t> refusedAppends{0};
  std::atomic<uint32_t> shortTakes{0};
  std::atomic<uint32_t> trimmedBytes{0};

 private:
  platform::SpinLock lock_;
  platform::PoolBlock storage_;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t fill_ = 0;
};

inline constexpr uint32_t kEndpointFifoBytes = 30720;
inline constexpr uint32_t kMixBufferBytes = 30720;
inline constexpr int kMixBufferCount = 10;
inline constexpr int kOutPacketMaxPackets = 128;
inline constexpr int kOutPacketsAtAdd = 2;

// Instruction sets the mixing loop is built for. The best one the processor has is used from
// program load; tests and benchmarks may pick another.
enum class MixIsa : uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2 };
// Any thread.
bool mixIsaSupported(MixIsa isa);
// Any thread, while no block is being mixed. false (and no change) when not supported here.
bool selectMixIsa(MixIsa isa);
MixIsa selectedMixIsa();

// One batch of device output whose packets mirror one input transfer.
struct OutPacket {
  uint32_t byteCount = 0;
  uint32_t packetLengths[kOutPacketMaxPackets] = {};
  uint8_t* data = nullptr;  // kMixBufferBytes
  uint32_t packetCount = 0;
  OutPacket* next = nullptr;
  platform::PoolBlock storage;
};

// FIFO list of packets under its own spin lock. Any context.
class OutPacketList {
 public:
  void push(OutPacket* packet) {
    platform::SpinLockGuard guard(lock_);
    packet->next = nullptr;
    if (tail_ != nullptr)
      tail_->next = packet;
    else
      head_ = packet;
    tail_ = packet;
    ++count_;
  }
  // The oldest packet, or nullptr.
  OutPacket* pop() {
    platform::SpinLockGuard guard(lock_);
    OutPacket* packet = head_;
    if (packet != nullptr) {
      head_ = packet->next;
      if (head_ == nullptr) tail_ = nullptr;
      packet->next = nullptr;
      --count_;
    }
    return packet;
  }
  uint32_t count() {
    platform::SpinLockGuard guard(lock_);
    return count_;
  }
  // Leaves only the newest packet queued: the older ones come off in one step and are
  // returned, oldest first and linked by `next` (nullptr when at most one was queued).
  OutPacket* takeAllButNewest() {
    platform::SpinLockGuard guard(lock_);
    if (count_ < 2) return nullptr;
    OutPacket* older = head_;
    OutPacket* last = head_;
    while (last->next != tail_) last = last->next;
    last->next = nullptr;
    head_ = tail_;
    count_ = 1;
    return older;
  }

 private:
  platform::SpinLock lock_;
  OutPacket* head_ = nullptr;
  OutPacket* tail_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace norix::driver
