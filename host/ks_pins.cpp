/*
 * Runs a driver's streaming pin on the host with a queue of byte frames, and answers property and
 * format requests through the driver's own handlers. submit() places a frame at `tail_`, the
 * driver consumes it at `leading_` through the stream pointer, and takeCompleted() collects it at
 * `completed_`. The counters keep the order `completed_` <= `leading_` <= `tail_`, and a counter
 * modulo kMaxFrames selects the slot. `queueLock_` guards counters and slots, and stays held from
 * a successful leadingEdge() until the pointer's unlock().
 */
#include "host/ks_pins.h"

#include "driver/endpoints.h"

namespace norix::host {

using namespace norix::platform;

HostPin::HostPin(const KsPinDescriptor& descriptor, void* deviceContext)
    : ClassDriverPin(descriptor, deviceContext) {}

std::unique_ptr<HostPin> HostPin::create(const KsFilterDescriptor& descriptor, uint32_t pinId, void* deviceContext,
                                         NtStatus& status) {
  const KsPinDescriptor* pin = nullptr;
  // The loop does not stop at a hit, so the last of several matching pins with the same id is
  // used.
  for (const KsPinDescriptor& candidate : descriptor.pins)
    if (candidate.id == pinId && candidate.streaming && candidate.dispatch != nullptr) pin = &candidate;
  if (pin == nullptr) {
    status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  std::unique_ptr<HostPin> instance(new HostPin(*pin, deviceContext));
  status = instance->runCreate();
  if (!ntSuccess(status)) return nullptr;
  return instance;
}

std::unique_ptr<HostPin> HostPin::open(const HostKsDevice& device, std::string_view referenceString, uint32_t pinId,
                                       void* deviceContext, NtStatus& status) {
  PublishedFactory factory;
  // A factory that is published but disabled is reported as not found, like an unknown name.
  if (!device.findEnabled(referenceString, factory) || factory.descriptor == nullptr) {
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  return create(*factory.descriptor, pinId, deviceContext, status);
}

HostPin::~HostPin() { close(); }

// --- the queue ---------------------------------------------------------------------------

bool HostPin::submit(std::vector<uint8_t>& frame) {
  // An empty frame would give the driver a stream pointer with no bytes remaining. On either
  // refusal the caller keeps its frame unchanged.
  if (frame.empty()) return false;
  {
    SpinLockGuard guard(queueLock_);
    // Completed frames keep their slot until takeCompleted() collects them: `tail_` 9 and
    // `completed_` 5 mean four slots in use, even if the driver is done with all of them.
    if (tail_ - completed_ == kMaxFrames) return false;
    Slot& slot = slots_[tail_ % kMaxFrames];
    // Swapping keeps allocation and freeing out of the lock the driver's worker also takes:
    // the slot's old storage goes back to the caller and is freed there.
    slot.data.swap(frame);
    slot.offset = 0;
    ++tail_;
  }
  frame.clear();
  frame.shrink_to_fit();
  return true;
}

// Hands back the oldest frame the driver has finished. The caller's previous buffer moves into the
// slot and leaves it again with a later submit().
bool HostPin::takeCompleted(std::vector<uint8_t>& frame) {
  SpinLockGuard guard(queueLock_);
  if (completed_ == leading_) return false;
  Slot& slot = slots_[completed_ % kMaxFrames];
  frame.swap(slot.data);
  slot.offset = 0;
  ++completed_;
  return true;
}

size_t HostPin::queuedFrames() const {
  SpinLockGuard guard(queueLock_);
  // Counts a partly consumed frame as a whole one and leaves out completed frames.
  return size_t(tail_ - leading_);
}

uint64_t HostPin::queuedBytes() const {
  SpinLockGuard guard(queueLock_);
  uint64_t bytes = 0;
  for (uint64_t i = leading_; i < tail_; ++i) {
    const Slot& slot = slots_[i % kMaxFrames];
    // Only the unconsumed rest counts: two frames of 1000 bytes with 300 consumed from the first
    // give 1700.
    bytes += slot.data.size() - slot.offset;
  }
  return bytes;
}

KsStreamPointer* HostPin::leadingEdge() {
  // While the owner drives the pin, only the thread inside runPass() gets the pointer; a pass on
  // another thread finds the queue empty.
  if (ownerDriven_.load() && passThread_.load() != std::this_thread::get_id()) return nullptr;
  // Not a scoped guard, because the lock must outlive this call: the pointer's methods use the
  // slots without locking. The empty case releases it here, since the caller then has no pointer
  // to unlock.
  queueLock_.acquire();
  if (leading_ == tail_) {
    queueLock_.release();
    return nullptr;
  }
  return &pointer_;
}

uint8_t* HostPin::Pointer::data() {
  // Reached when advance() has finished the last frame while the pointer is still held.
  if (pin_.leading_ == pin_.tail_) return nullptr;
  Slot& slot = pin_.slots_[pin_.leading_ % kMaxFrames];
  return slot.data.data() + slot.offset;
}

uint32_t HostPin::Pointer::remaining() {
  if (pin_.leading_ == pin_.tail_) return 0;
  const Slot& slot = pin_.slots_[pin_.leading_ % kMaxFrames];
  return uint32_t(slot.data.size() - slot.offset);
}

// Moves within the current frame only: with 300 bytes left, advance(500) consumes 300 and the
// other 200 are not carried over. Finishing a frame steps `leading_`, so the same pointer then
// refers to the next one and data() must be fetched again.
void HostPin::Pointer::advance(uint32_t bytes) {
  if (pin_.leading_ == pin_.tail_) return;
  Slot& slot = pin_.slots_[pin_.leading_ % kMaxFrames];
  const uint32_t left = uint32_t(slot.data.size() - slot.offset);
  slot.offset += bytes < left ? bytes : left;
  if (slot.offset == slot.data.size()) ++pin_.leading_;
}

void HostPin::Pointer::unlock() { pin_.queueLock_.release(); }

void HostPin::runPass() {
  auto* pinContext = driver::pinContext(*this);
  if (pinContext == nullptr) return;
  // Set before the pass so that leadingEdge() recognises this thread, and cleared afterwards to
  // the id that no running thread has.
  passThread_.store(std::this_thread::get_id());
  driver::pinWorkerPass(*pinContext);
  passThread_.store(std::thread::id{});
}

// --- properties and intersection ------------------------------------------------------------

const KsPropertyItem* HostPin::findProperty(const Guid& set, uint32_t propertyId) const {
  for (const KsPropertyItem& item : descriptor().properties)
    if (item.propertySet == set && item.id == propertyId) return &item;
  return nullptr;
}

NtStatus HostPin::getProperty(const Guid& set, uint32_t propertyId, uint8_t* data, uint32_t dataLength,
                              uint32_t& dataSize) {
  dataSize = 0;
  const KsPropertyItem* item = findProperty(set, propertyId);
  // A property may support only one direction; a missing handler fails just like an unknown
  // property, with `dataSize` left at 0.
  if (item == nullptr || item->get == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return item->get(this, data, dataLength, dataSize);
}

NtStatus HostPin::setProperty(const Guid& set, uint32_t propertyId, const uint8_t* data, uint32_t dataLength,
                              uint32_t& dataSize) {
  dataSize = 0;
  const KsPropertyItem* item = findProperty(set, propertyId);
  if (item == nullptr || item->set == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return item->set(this, data, dataLength, dataSize);
}

NtStatus intersectPin(const KsPinDescriptor& pin, const KsDataRange& callerRange, uint8_t* buffer,
                      uint32_t bufferSize, uint32_t& dataSize) {
  dataSize = 0;
  if (pin.dispatch == nullptr || pin.dispatch->intersect == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  for (const KsDataRange& range : pin.dataRanges) {
    // Only the three format identifiers are compared here; channels, bits and rates are left to
    // the driver's handler.
    if (!(range.majorFormat == callerRange.majorFormat && range.subFormat == callerRange.subFormat &&
          range.specifier == callerRange.specifier))
      continue;
    const NtStatus status = pin.dispatch->intersect(callerRange, range, buffer, bufferSize, dataSize);
    // Only STATUS_NO_MATCH moves on to the next range. Success and any other failure end the
    // search, so a real error is not hidden by a later range.
    if (status != STATUS_NO_MATCH) return status;
  }
  return STATUS_NO_MATCH;
}

NtStatus intersectStereo(const KsPinDescriptor& pin, uint32_t rate, KsAudioDataFormat& format,
                         const KsDataRange*& matched) {
  matched = nullptr;
  // The same rate at both ends pins the result to `rate`, while 16 to 24 bits leaves the sample
  // size to the driver.
  const KsDataRange caller = {driver::guids::KSDATAFORMAT_TYPE_AUDIO,
                              driver::guids::KSDATAFORMAT_SUBTYPE_PCM,
                              driver::guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                              2,
                              16,
                              24,
                              rate,
                              rate};
  uint8_t buffer[driver::kIntersectionBytes] = {};
  uint32_t size = 0;
  const NtStatus status = intersectPin(pin, caller, buffer, sizeof buffer, size);
  if (!ntSuccess(status)) return status;
  // Checked before the copy, so a shorter result is not taken for a complete format.
  if (size < sizeof format) return STATUS_NO_MATCH;
  std::memcpy(&format, buffer, sizeof format);
  // `matched` points into the pin's own ranges and is valid only as long as they are. If several
  // ranges fit, the last one wins.
  for (const KsDataRange& range : pin.dataRanges)
    if (range.specifier == format.header.specifier && range.subFormat == format.header.subFormat) matched = &range;
  // The 16 to 24 request also admits sizes in between, such as 20, which are refused here.
  // `format` and `matched` may be filled by then, so they count only on success.
  if (matched == nullptr || format.wave.channels != 2 ||
      (format.wave.bitsPerSample != 16 && format.wave.bitsPerSample != 24))
    return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

}  // namespace norix::host
