#include "driver/asio_service.h"

#include <cstring>

#include "common/control_records.h"
#include "common/wire_format.h"
#include "driver/platform/ks.h"

namespace norix::driver {

bool AsioService::allocate(platform::Kernel& kernel) {
  scratch_ = platform::PoolBlock(kernel, kAsioScratchBytes);
  const bool fifos = playback_.allocate(kernel, kAsioFifoBytes) && capture_.allocate(kernel, kAsioFifoBytes);
  return fifos && bool(scratch_);
}

NtStatus AsioService::open(platform::Kernel& kernel, uint64_t handle, uint8_t* out, uint32_t outLength) {
  if (outLength < sizeof(AsioOpenReply)) return STATUS_BUFFER_TOO_SMALL;
  platform::SpinLockGuard guard(ownerLock_);
  if (token_.load() != 0) return STATUS_UNSUCCESSFUL;
  // A counter whose low word is 0 yields token 0: that connection fails every
  // token check and the next open succeeds, as clients expect.
  const uint32_t token = static_cast<uint32_t>(kernel.performanceCounter());
  const AsioOpenReply reply{token, rate, bits, kAsioChannels, bufferFrames};
  writeRecord(out, outLength, reply);
  token_.store(token);
  owner_.store(handle);
  startedMark_.store(0);
  openMark_.store(1);
  return STATUS_SUCCESS;
}

void AsioService::handleClosed(uint64_t handle) {
  if (handle == 0) return;
  platform::SpinLockGuard guard(ownerLock_);
  if (owner_.load() == handle) reset();
}

NtStatus AsioService::close(uint32_t token) {
  if (!tokenMatches(token)) return STATUS_UNSUCCESSFUL;
  reset();
  return STATUS_SUCCESS;
}

void AsioService::reset() {
  token_.store(0);
  owner_.store(0);
  openMark_.store(0);
  startedMark_.store(0);
}

NtStatus AsioService::start(uint32_t token) {
  if (!tokenMatches(token)) return STATUS_UNSUCCESSFUL;
  playback_.clear();
  capture_.clear();
  startCount_.fetch_add(1, std::memory_order_release);
  startedMark_.store(1);
  flushMark_.store(1);
  return STATUS_SUCCESS;
}

NtStatus AsioService::read(uint32_t token, uint8_t* out, uint32_t outLength) {
  if (!tokenMatches(token)) return STATUS_UNSUCCESSFUL;
  if (outLength < sizeof(AsioReadReplyHeader)) return STATUS_BUFFER_TOO_SMALL;
  if (flushMark_.exchange(0) != 0) {
    playback_.clear();
    capture_.clear();
  }
  // A reply buffer smaller than one full read gets what fits; the rest stays queued.
  uint32_t n = capture_.fill();
  if (n > kAsioReadMaxBytes) n = kAsioReadMaxBytes;
  if (n > outLength - sizeof(AsioReadReplyHeader)) n = outLength - uint32_t(sizeof(AsioReadReplyHeader));
  storeI32(out, 0);
  if (n == 0) return STATUS_SUCCESS;
  platform::SpinLockGuard guard(scratchLock_);
  if (capture_.take(scratch_.data(), n)) {
    storeI32(out, int32_t(n));
    std::memcpy(out + sizeof(AsioReadReplyHeader), scratch_.data(), n);
  }
  return STATUS_SUCCESS;
}

NtStatus AsioService::write(uint32_t token, const uint8_t* in, uint32_t inLength) {
  AsioWriteHeader header;
  if (!readRecord(in, inLength, header)) return STATUS_BUFFER_TOO_SMALL;
  if (!tokenMatches(token)) return STATUS_UNSUCCESSFUL;
  if (header.byteCount < 0 || uint32_t(header.byteCount) > kAsioWriteMaxBytes ||
      uint32_t(header.byteCount) > inLength - sizeof(AsioWriteHeader))
    return STATUS_INVALID_PARAMETER;
  const uint32_t n = uint32_t(header.byteCount);
  platform::SpinLockGuard guard(scratchLock_);
  std::memcpy(scratch_.data(), in + sizeof(AsioWriteHeader), n);
  playback_.append(scratch_.data(), n);  // dropped when it does not fit whole
  return STATUS_SUCCESS;
}

NtStatus AsioService::watch(uint32_t token, platform::IoRequest& request) {
  if (!tokenMatches(token)) return STATUS_UNSUCCESSFUL;
  if (!request.pendWithCancel(&AsioService::cancelWatch, this)) {
    // Cancelled before it could be left pending: end the connection as the cancel routine would.
    openMark_.store(0);
    token_.store(0);
    return STATUS_CANCELLED;
  }
  return STATUS_PENDING;
}

void AsioService::cancelWatch(platform::IoRequest& request, void* context) {
  auto* self = static_cast<AsioService*>(context);
  // The started mark stays: status word 7 reads 1 until the next open, close or reset.
  self->openMark_.store(0);
  self->token_.store(0);
  request.complete(STATUS_CANCELLED, 0);
}

}  // namespace norix::driver
