#pragma once
// The ASIO driver's bounded byte FIFO: capture audio received from the kernel
// and not yet handed to the host, or the host's output collected during one
// exchange cycle. Append whole or nothing; take exactly n bytes or nothing.
// No lock: only the buffer thread uses a FIFO once `start` has run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace norix::asio {

class ByteFifo {
 public:
  static constexpr size_t kCapacityBytes = 122880;

  // Ordinary thread, when the driver object is made. valid() is false when
  // the memory could not be had.
  ByteFifo() : bytes_(new (std::nothrow) uint8_t[kCapacityBytes]) {}

  bool valid() const { return bytes_ != nullptr; }

  // Buffer thread. false, and the FIFO unchanged, when n bytes do not fit.
  bool append(const uint8_t* data, size_t n) {
    if (n > kCapacityBytes - fill_) return false;
    std::memcpy(bytes_.get() + fill_, data, n);
    fill_ += n;
    return true;
  }

  // Buffer thread. false when fewer than n bytes are held; otherwise the first
  // n bytes go to `destination` and the rest moves to the front.
  bool take(uint8_t* destination, size_t n) {
    if (n > fill_) return false;
    std::memcpy(destination, bytes_.get(), n);
    std::memmove(bytes_.get(), bytes_.get() + n, fill_ - n);
    fill_ -= n;
    return true;
  }

  size_t size() const { return fill_; }
  void clear() { fill_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t fill_ = 0;
};

}  // namespace norix::asio
