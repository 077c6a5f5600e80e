#include "driver/usb_stream.h"

#include <cstring>
#include <new>

#include "driver/usb_device.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

// Error severity (the top two bits set). Warnings and informational codes still carry data.
bool isError(NtStatus status) { return (uint32_t(status) >> 30) == 3; }

UsbRequest* placeRequest(Kernel& kernel, PoolBlock& block) {
  block = PoolBlock(kernel, sizeof(UsbRequest));
  if (!block) return nullptr;
  return new (block.data()) UsbRequest{};
}

}  // namespace

uint32_t packetsPerTransfer(int32_t msPerTransfer, uint32_t packetsPerMs) {
  int32_t ms = msPerTransfer;
  if (ms < kMinMsPerTransfer) ms = kMinMsPerTransfer;
  if (ms > kMaxMsPerTransfer) ms = kMaxMsPerTransfer;
  const uint32_t packets = uint32_t(ms) * packetsPerMs;
  return packets > kMaxPacketsPerTransfer ? kMaxPacketsPerTransfer : packets;
}

// --- input --------------------------------------------------------------------

InputStream::InputStream(UsbDevice& device, uint32_t packetsPerMs, uint32_t packetBytes)
    : device_(device), packetsPerMs_(packetsPerMs), packetBytes_(packetBytes) {}

InputStream::~InputStream() = default;

bool InputStream::allocate() {
  for (Slot& slot : slots_) {
    slot.stream = this;
    slot.request = placeRequest(device_.kernel, slot.requestBlock);
    slot.data = PoolBlock(device_.kernel, kTransferDataBytes);
    if (slot.request == nullptr || !slot.data) return false;
  }
  gather_ = PoolBlock(device_.kernel, kGatherBytes);
  return bool(gather_);
}

void InputStream::start() {
  // One test-and-set: two starts at once cannot both submit.
  if (running_.exchange(true)) return;
  for (Slot& slot : slots_) {
    // A slot whose cancelled transfer has not come back yet still belongs to the
    // bus: rebuilding its request now would rewrite a request in flight. Its
    // completion sees the stream running again and resubmits it.
    if (!claim(slot)) continue;
    build(slot);
    submit(slot);
  }
}

bool InputStream::stop() {
  if (!running_.exchange(false)) return false;
  stops_.fetch_add(1);
  for (Slot& slot : slots_) device_.bus.cancel(*slot.request);
  return true;
}

void InputStream::cancelAll() {
  for (Slot& slot : slots_) device_.bus.cancel(*slot.request);
}

void InputStream::build(Slot& slot) {
  const uint32_t packets = packetsPerTransfer(device_.msPerTransfer.load(std::memory_order_relaxed), packetsPerMs_);
  UsbRequest& request = *slot.request;
  std::memset(&request, 0, sizeof request);
  Urb& urb = request.urb;
  urb.function = URB_FUNCTION_ISOCH_TRANSFER;
  urb.pipe = device_.inputPipe;
  urb.transferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  urb.buffer = slot.data.data();
  urb.bufferLength = packets * packetBytes_;
  urb.numberOfPackets = packets;
  for (uint32_t i = 0; i < packets; ++i) urb.packets[i].offset = i * packetBytes_;
  request.completion = &InputStream::onComplete;
  request.completionContext = &slot;
  slot.packets = packets;
}

bool InputStream::claim(Slot& slot) {
  bool idle = false;
  return slot.busy.compare_exchange_strong(idle, true);
}

void InputStream::submit(Slot& slot) {
  inFlight_.fetch_add(1);
  resubmit(slot);
}

void InputStream::resubmit(Slot& slot) {
  slot.stopsAtSubmit = stops_.load();
  const NtStatus status = device_.bus.submit(*slot.request);
  // A refused request gets no completion: its cycle ends here.
  if (status != STATUS_PENDING) endCycle(slot, status, false);
}

void InputStream::endCycle(Slot& slot, NtStatus status, bool stopped) {
  lastError_.store(status);
  slot.busy.store(false);
  // A cycle ended by a stop while a start ran meanwhile: the start may have seen the slot
  // still busy and left it, so it is taken back here. Both sides test the other's flag after
  // setting their own (sequentially consistent), so one of them submits it, and only one.
  if (stopped && running() && claim(slot)) {
    build(slot);
    resubmit(slot);
    return;
  }
  // Last: once the count reaches 0 the stream may be freed.
  inFlight_.fetch_sub(1);
}

void InputStream::onComplete(UsbRequest& request, void* context) {
  // Completion context.
  Slot& slot = *static_cast<Slot*>(context);
  slot.stream->complete(slot);
}

void InputStream::complete(Slot& slot) {
  // Completion context: allocates nothing, locks nothing.
  transfersCompleted.fetch_add(1, std::memory_order_relaxed);
  const Urb& urb = slot.request->urb;
  const NtStatus status = urb.status;
  // The packet count and offsets are ours; only lengths come from the device.
  const uint32_t packets = slot.packets;
  if (urb.numberOfPackets != packets || urb.bufferLength > packets * packetBytes_)
    malformedPackets.fetch_add(1, std::memory_order_relaxed);

  if (!isError(status)) {
    const uint8_t* data = slot.data.data();
    uint8_t* gather = gather_.data();
    uint32_t total = 0;
    std::memset(lengths_, 0, sizeof lengths_);
    for (uint32_t i = 0; i < packets; ++i) {
      uint32_t length = urb.packets[i].length;
      if (length > packetBytes_) {
        malformedPackets.fetch_add(1, std::memory_order_relaxed);
        length = packetBytes_;
      }
      if (length > kGatherBytes - total) {
        malformedPackets.fetch_add(1, std::memory_order_relaxed);
        length = kGatherBytes - total;
      }
      std::memcpy(gather + total, data + i * packetBytes_, length);
      lengths_[i] = length;
      total += length;
    }
    if (total > 0) device_.sink.processInput(gather, total, lengths_, packets);
  }

  if (!running()) {
    endCycle(slot, status, true);
    return;
  }
  // A transfer that a stop cancelled, coming back after the next start, cycles on with the
  // new run; any other failure ends the slot's cycle.
  const bool cancelledByEarlierStop = slot.stopsAtSubmit != stops_.load();
  if (status != STATUS_SUCCESS && !cancelledByEarlierStop) {
    endCycle(slot, status, false);
    return;
  }
  // A changed milliseconds-per-transfer setting takes effect here.
  build(slot);
  resubmit(slot);
}

// --- output -------------------------------------------------------------------

void OutputStream::SlotList::push(Slot* slot) {
  SpinLockGuard guard(lock_);
  slot->next = head_;
  head_ = slot;
}

OutputStream::Slot* OutputStream::SlotList::pop() {
  SpinLockGuard guard(lock_);
  Slot* slot = head_;
  if (slot != nullptr) {
    head_ = slot->next;
    slot->next = nullptr;
  }
  return slot;
}

bool OutputStream::SlotList::remove(Slot* slot) {
  SpinLockGuard guard(lock_);
  for (Slot** link = &head_; *link != nullptr; link = &(*link)->next) {
    if (*link == slot) {
      *link = slot->next;
      slot->next = nullptr;
      return true;
    }
  }
  return false;
}

bool OutputStream::SlotList::empty() {
  SpinLockGuard guard(lock_);
  return head_ == nullptr;
}

OutputStream::OutputStream(UsbDevice& device, uint32_t packetsPerMs)
    : device_(device),
      packetsPerMs_(packetsPerMs),
      silencePacketBytes_(packetsPerMs == 1 ? kSilencePacketBytesFullSpeed : kSilencePacketBytesHighSpeed) {}

OutputStream::~OutputStream() = default;

bool OutputStream::allocate() {
  for (Slot& slot : slots_) {
    slot.stream = this;
    slot.request = placeRequest(device_.kernel, slot.requestBlock);
    slot.data = PoolBlock(device_.kernel, kTransferDataBytes);
    if (slot.request == nullptr || !slot.data) return false;
  }
  for (Slot& slot : slots_) free_.push(&slot);
  return true;
}

void OutputStream::start() {
  // The in-flight count stays as the lists say: a slot still out from before the
  // last stop comes back through its completion.
  running_.store(true, std::memory_order_release);
}

bool OutputStream::stop() {
  if (!running()) return false;
  running_.store(false, std::memory_order_release);
  cancelAll();
  return true;
}

void OutputStream::cancelAll() {
  for (Slot& slot : slots_) device_.bus.cancel(*slot.request);
}

void OutputStream::sendQueued() {
  // Any context, often the input completion.
  if (!running()) return;
  // Output that starts (or restarts after running dry) from nothing puts one transfer of
  // silence first: every block behind it then reaches the device a transfer before the device
  // needs it, so the blocks play back to back. Silence behind the first block instead would
  // land between the first and the second block.
  if (inFlightList_.empty() && !sendOne(Fill::Silence)) return;
  // Bounded by the slot count: a transfer that fails at once returns its slot
  // to the free list, and must not be retried here.
  for (int i = 0; i < kOutputSlots; ++i)
    if (!sendOne(Fill::Block)) break;
}

bool OutputStream::sendOne(Fill what) {
  Slot* slot = free_.pop();
  if (slot == nullptr) return false;
  OutPacket* packet = what == Fill::Silence ? nullptr : device_.filledPackets.pop();
  if (packet == nullptr && what == Fill::Block) {
    free_.push(slot);
    return false;
  }
  fill(*slot, packet);
  // On the in-flight list before the bus sees it: the completion may run first.
  inFlightList_.push(slot);
  inFlight_.fetch_add(1);
  const NtStatus status = device_.bus.submit(*slot->request);
  if (status == STATUS_PENDING) return true;
  transfersFailed.fetch_add(1, std::memory_order_relaxed);
  inFlightList_.remove(slot);
  free_.push(slot);
  inFlight_.fetch_sub(1);
  return false;
}

void OutputStream::fill(Slot& slot, OutPacket* packet) {
  UsbRequest& request = *slot.request;
  std::memset(&request, 0, sizeof request);
  Urb& urb = request.urb;
  urb.function = URB_FUNCTION_ISOCH_TRANSFER;
  urb.pipe = device_.outputPipe;
  urb.transferFlags = USBD_START_ISO_TRANSFER_ASAP;  // host to device
  urb.buffer = slot.data.data();
  request.completion = &OutputStream::onComplete;
  request.completionContext = &slot;

  if (packet != nullptr) {
    uint32_t packets = packet->packetCount;
    uint32_t bytes = packet->byteCount;
    if (packets > kMaxPacketsPerTransfer) {
      malformedPackets.fetch_add(1, std::memory_order_relaxed);
      packets = kMaxPacketsPerTransfer;
    }
    if (bytes > kMixBufferBytes) {
      malformedPackets.fetch_add(1, std::memory_order_relaxed);
      bytes = kMixBufferBytes;
    }
    std::memcpy(slot.data.data(), packet->data, bytes);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < packets; ++i) {
      uint32_t length = packet->packetLengths[i];
      if (length > bytes - offset) {
        malformedPackets.fetch_add(1, std::memory_order_relaxed);
        length = bytes - offset;
      }
      urb.packets[i].offset = offset;
      urb.packets[i].length = length;
      offset += length;
    }
    urb.numberOfPackets = packets;
    urb.bufferLength = bytes;
    device_.freePackets.push(packet);
    outputTransfersSent.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const uint32_t packets = packetsPerTransfer(device_.msPerTransfer.load(std::memory_order_relaxed), packetsPerMs_);
  const uint32_t bytes = packets * silencePacketBytes_;
  std::memset(slot.data.data(), 0, bytes);
  for (uint32_t i = 0; i < packets; ++i) {
    urb.packets[i].offset = i * silencePacketBytes_;
    urb.packets[i].length = silencePacketBytes_;
  }
  urb.numberOfPackets = packets;
  urb.bufferLength = bytes;
  silenceTransfersSent.fetch_add(1, std::memory_order_relaxed);
}

void OutputStream::onComplete(UsbRequest& request, void* context) {
  // Completion context.
  Slot& slot = *static_cast<Slot*>(context);
  slot.stream->complete(slot);
}

void OutputStream::complete(Slot& slot) {
  // Completion context: allocates nothing; only the slot and packet list spin locks.
  const NtStatus status = slot.request->urb.status;
  // A slot that is not in flight cannot complete; taking it twice would corrupt the free list.
  if (!inFlightList_.remove(&slot)) return;
  free_.push(&slot);
  if (!ntSuccess(status)) {
    // Not resubmitted: the next block restarts output once nothing is in flight.
    transfersFailed.fetch_add(1, std::memory_order_relaxed);
  } else if (running()) {
    // The oldest waiting block goes out, else silence: the device stays one transfer ahead of
    // the mixer whatever the phase of the output's completions against the input's, so the
    // path's latency is the same at every start and at every transfer length.
    sendOne(Fill::BlockElseSilence);
  }
  // Last: once the count reaches 0 the stream may be freed under us.
  inFlight_.fetch_sub(1);
}

// --- the device's stream operations --------------------------------------------------

void UsbDevice::createStreams() {
  destroyStreams();
  const uint32_t packetsPerMs = usbRelease < kUsb20Release ? 1 : 8;
  auto out = std::make_unique<OutputStream>(*this, packetsPerMs);
  if (out->allocate()) output = std::move(out);
  auto in = std::make_unique<InputStream>(*this, packetsPerMs,
                                          packetSizeClass == 4 ? kLargeInputPacketBytes : kInputPacketBytes);
  if (in->allocate()) input = std::move(in);
}

void UsbDevice::startStreams() {
  if (output) output->start();
  if (input) input->start();
}

void UsbDevice::stopStreams() {
  if (input && input->stop()) kernel.delay(kStreamStopWait100ns);
  if (output && output->stop()) kernel.delay(kStreamStopWait100ns);
}

void UsbDevice::destroyStreams() {
  stopStreams();
  // A request still out when its slot is freed would be completed into freed
  // memory: cancel again and wait a bounded time; a stream whose device never
  // returns its transfers is abandoned rather than freed.
  for (int poll = 0; poll < kDrainPolls; ++poll) {
    const bool inputOut = input && input->inFlight() > 0;
    const bool outputOut = output && output->inFlight() > 0;
    if (!inputOut && !outputOut) break;
    if (inputOut) input->cancelAll();
    if (outputOut) output->cancelAll();
    kernel.delay(kDrainPoll100ns);
  }
  if (input && input->inFlight() > 0) (void)input.release();
  if (output && output->inFlight() > 0) (void)output.release();
  input.reset();
  output.reset();
}

void UsbDevice::sendQueuedOutput() {
  if (output) output->sendQueued();
}

NtStatus UsbDevice::lastInputStatus() const { return input ? input->lastError() : STATUS_SUCCESS; }

}  // namespace norix::driver
