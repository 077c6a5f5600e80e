// Faults a test injects into the virtual device: failed and late transfers, stalled endpoints.
#include <algorithm>
#include <cstring>

#include "device/virtual_device_impl.h"

namespace norix::device {

// Faults are armed as counters and flags under the mutex, then used up by the code that runs
// transfers. The Impl functions take no lock, so their caller must hold the mutex, while the
// public methods take it themselves. A counted failure or delay is spent by the call that returns
// it, but a stall stays until it is cleared. Here 0 ticks means the completion is not late.
uint32_t VirtualDevice::Impl::takeLate(LateTarget target) {
  const int t = int(target);
  if (lateCount[t] == 0) return 0;
  --lateCount[t];
  return lateTicks[t];
}

// A fault or a stall decides the transfer's fate before its first packet.
std::optional<NtStatus> VirtualDevice::Impl::inputFault(const Urb& u) {
  const Pipe* pipe = findPipe(u.pipe);
  // The stall is tested first, so a transfer it ends leaves failInputs untouched for later ones.
  if (pipe != nullptr && stalled[addressSlot(pipe->address)]) return STATUS_DEVICE_DATA_ERROR;
  if (failInputs > 0) {
    --failInputs;
    return failInputStatus;
  }
  return std::nullopt;
}

std::optional<NtStatus> VirtualDevice::Impl::outputFault(const Urb& u) {
  const Pipe* pipe = findPipe(u.pipe);
  if (pipe != nullptr && stalled[addressSlot(pipe->address)]) return STATUS_DEVICE_DATA_ERROR;
  if (failOutputs > 0) {
    --failOutputs;
    return failOutputStatus;
  }
  return std::nullopt;
}
void VirtualDevice::failNextInputTransfers(uint32_t count, NtStatus status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces any count still armed rather than adding to it; 0 disarms.
  impl_->failInputs = count;
  impl_->failInputStatus = status;
  impl_->kick();
}

void VirtualDevice::failNextOutputTransfers(uint32_t count, NtStatus status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failOutputs = count;
  impl_->failOutputStatus = status;
  impl_->kick();
}

void VirtualDevice::stallEndpoint(uint8_t endpointAddress) {
  Impl& d = *impl_;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Each direction has its own slot: 0x81 maps to 17 and 0x01 to 1.
    d.stalled[addressSlot(endpointAddress)] = true;
    d.kick();
    // A report read waiting on a stalled pipe ends now.
    for (size_t i = 0; i < d.reads.size();) {
      UsbRequest* r = d.reads[i];
      const Pipe* pipe = d.findPipe(r->urb.pipe);
      if (pipe != nullptr && pipe->address == endpointAddress) {
        r->urb.status = STATUS_DEVICE_DATA_ERROR;
        r->urb.bufferLength = 0;
        out.add(r);
        // Erasing shifts the next read into slot i, so i must not advance here.
        d.reads.erase(i);
      } else {
        ++i;
      }
    }
  }
  // The lock is released by now because a completion may submit again, which would deadlock on the
  // mutex.
  out.deliver();
}

bool VirtualDevice::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->clearFaults();
}

bool VirtualDevice::Impl::clearFaults() {
  failInputs = failOutputs = 0;
  std::fill(std::begin(lateCount), std::end(lateCount), 0u);
  // Must be read before the fill below wipes the flags.
  const bool wasStalled = std::find(std::begin(stalled), std::end(stalled), true) != std::end(stalled);
  std::fill(std::begin(stalled), std::end(stalled), false);
  return wasStalled;
}

void VirtualDevice::delayNextCompletions(LateTarget target, uint32_t count, uint32_t ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->lateCount[int(target)] = count;
  // Converted at the current speed: 5 ms is 40 ticks at high speed, 5 at full speed.
  impl_->lateTicks[int(target)] = impl_->msToTicks(ms);
}

}  // namespace norix::device
