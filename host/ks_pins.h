#pragma once
// Pin instances of published filters, kept in memory: what the class driver does for a pin
// (create through the driver's dispatch, state changes, the object bag, the leading-edge
// stream pointer over a queue of frames, properties, close) without an audio engine behind
// it. Tests and the offline renderer queue frames into render pins and collect filled frames
// from capture pins. The class driver's side (create, states, bag, close) is ClassDriverPin,
// which the JACK bridge's pins share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/platform/kernel.h"
#include "driver/platform/ks.h"
#include "host/class_driver_pin.h"
#include "host/ks_host.h"

namespace norix::host {

class HostPin final : public ClassDriverPin {
 public:
  // Frames a pin queue holds, queued and completed together.
  static constexpr size_t kMaxFrames = 64;

  // Ordinary thread. An instance of pin `pinId` of `descriptor`, created through the pin's
  // dispatch; `deviceContext` is the driver's context of the device that published it. The
  // pin must be closed before that context is destroyed; it may outlive its factory.
  // nullptr with `status` STATUS_INVALID_PARAMETER when the descriptor has no instantiable pin
  // of that identifier, or with the create routine's failure.
  static std::unique_ptr<HostPin> create(const platform::KsFilterDescriptor& descriptor, uint32_t pinId,
                                         void* deviceContext, NtStatus& status);
  // Ordinary thread. As create, on the enabled factory `device` publishes under
  // `referenceString`; STATUS_OBJECT_NAME_NOT_FOUND when there is none.
  static std::unique_ptr<HostPin> open(const HostKsDevice& device, std::string_view referenceString,
                                       uint32_t pinId, void* deviceContext, NtStatus& status);

  // Ordinary thread, never a thread the driver started. Closes the pin as the class driver
  // does: down to the stop state one step at a time, then the object bag is freed.
  ~HostPin();
  HostPin(const HostPin&) = delete;
  HostPin& operator=(const HostPin&) = delete;

  // KsPin.
  platform::KsStreamPointer* leadingEdge() override;

  // Any thread but the driver's. Queues a frame: audio to play (render) or room to fill
  // (capture). false (and the frame is the caller's again) when it is empty or the queue is full.
  bool submit(std::vector<uint8_t>& frame);
  // Any thread but the driver's. The oldest completed frame (played, or filled), in order;
  // false when none is complete.
  bool takeCompleted(std::vector<uint8_t>& frame);
  // Frames queued and not complete yet, and bytes the driver has not reached of them.
  size_t queuedFrames() const;
  uint64_t queuedBytes() const;

  // Any thread. In owner-driven mode the pin's own worker thread finds no frame (its passes
  // then do nothing at all) and only passes run through runPass() see the queue, so a test or
  // an offline renderer decides when data moves.
  void setOwnerDriven(bool ownerDriven) { ownerDriven_.store(ownerDriven); }
  // Ordinary thread, one caller at a time. One pass of the driver's pin worker.
  void runPass();

  // Ordinary thread. A property of the pin's automation table, handed to its handler with the
  // caller's lengths; STATUS_INVALID_DEVICE_REQUEST when the table has no such property.
  NtStatus getProperty(const platform::Guid& set, uint32_t propertyId, uint8_t* data, uint32_t dataLength,
                       uint32_t& dataSize);
  NtStatus setProperty(const platform::Guid& set, uint32_t propertyId, const uint8_t* data, uint32_t dataLength,
                       uint32_t& dataSize);

 private:
  class Pointer final : public platform::KsStreamPointer {
   public:
    explicit Pointer(HostPin& pin) : pin_(pin) {}
    uint8_t* data() override;
    uint32_t remaining() override;
    void advance(uint32_t bytes) override;
    void unlock() override;

   private:
    HostPin& pin_;
  };

  struct Slot {
    std::vector<uint8_t> data;
    uint32_t offset = 0;
  };

  HostPin(const platform::KsPinDescriptor& descriptor, void* deviceContext);
  const platform::KsPropertyItem* findProperty(const platform::Guid& set, uint32_t propertyId) const;

  // The queue: a ring of slots. completed_ <= leading_ <= tail_, counted from the start.
  // Under queueLock_, which the leading-edge pointer holds while locked.
  mutable platform::SpinLock queueLock_;
  Slot slots_[kMaxFrames];
  uint64_t completed_ = 0;  // oldest completed frame not taken back yet
  uint64_t leading_ = 0;    // the leading edge
  uint64_t tail_ = 0;       // next free slot
  Pointer pointer_{*this};

  std::atomic<bool> ownerDriven_{false};
  std::atomic<std::thread::id> passThread_{};
};

// Ordinary thread. The class driver's data intersection for a pin factory: each of the pin's
// data ranges with the caller's major format, sub-format and specifier goes to the pin's
// intersection routine until one does not answer STATUS_NO_MATCH. STATUS_NO_MATCH when none
// answered otherwise, STATUS_INVALID_DEVICE_REQUEST when the pin has no routine.
NtStatus intersectPin(const platform::KsPinDescriptor& pin, const platform::KsDataRange& callerRange, uint8_t* buffer,
                      uint32_t bufferSize, uint32_t& dataSize);

// Ordinary thread. What an endpoint bridge can feed a pin: stereo PCM, 16 or 24 bits, at
// `rate`. The driver's intersection picks the format; `matched` is the pin's range it came
// from. STATUS_NO_MATCH for a rate the pin does not have or a format other than those.
NtStatus intersectStereo(const platform::KsPinDescriptor& pin, uint32_t rate, platform::KsAudioDataFormat& format,
                         const platform::KsDataRange*& matched);

}  // namespace norix::host
