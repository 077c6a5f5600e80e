#pragma once
// The kernel side of the ASIO exchange: one token-identified connection per
// device, the two FIFOs between the mixer and the client, and the marks that
// decide whether the mixer takes part.
#include <atomic>
#include <cstdint>

#include "common/control_records.h"
#include "common/ntstatus.h"
#include "driver/mixer.h"
#include "driver/platform/kernel.h"

namespace norix::platform {
class IoRequest;
}

namespace norix::driver {

inline constexpr uint32_t kAsioFifoBytes = 122880;
inline constexpr uint32_t kAsioScratchBytes = 61440;

class AsioService {
 public:
  // Ordinary thread, at add time. false when a buffer could not be had.
  bool allocate(platform::Kernel& kernel);

  // Client requests, ordinary thread. `in` and `out` are the caller's buffers
  // with their lengths; the dispatcher checked the command word and the token
  // field are present. Each returns the request's status.
  // `handle` is the one the open came through: its closing ends the connection.
  NtStatus open(platform::Kernel& kernel, uint64_t handle, uint8_t* out, uint32_t outLength);
  NtStatus close(uint32_t token);
  NtStatus read(uint32_t token, uint8_t* out, uint32_t outLength);
  NtStatus write(uint32_t token, const uint8_t* in, uint32_t inLength);
  NtStatus start(uint32_t token);
  // Leaves `request` pending until it is cancelled; STATUS_PENDING, or the
  // token check's failure, or STATUS_CANCELLED when it was cancelled already.
  NtStatus watch(uint32_t token, platform::IoRequest& request);

  // Any context: token 0, not open, not started (close, ITEM_RESET_ASIO, rate
  // and buffer-size changes). The FIFOs keep their contents.
  void reset();
  // Ordinary thread: `handle` was closed (its process ended it, or exited or
  // crashed). The connection it opened, if it is still the open one, ends as
  // ASIO_CLOSE would, so the next host can open at once. A host that merely
  // stops calling keeps its connection.
  void handleClosed(uint64_t handle);

  // Completion context, once per mixed block: true when the mixer takes part.
  bool active() const { return openMark_.load(std::memory_order_relaxed) && startedMark_.load(std::memory_order_relaxed); }
  // Completion context. Exactly `bytes` of "ASIO OUT", or false (and silence) when fewer are
  // queued; a client that keeps up always has them there. Two rules keep the output latency
  // what the client reports when it does not:
  // - A take that finds too little, once the client's stream has begun, plays the transfer's
  //   frames as silence: those frames are owed. When the next take finds them come (late) in
  //   front of a whole transfer and its lead, they are dropped, so that the output after them
  //   plays at its time and not a transfer late. The next take is their one chance, and the
  //   lead is never taken for them: a take short for want of lead (after a change of the
  //   transfer length) must not eat the output and the lead after it.
  // - The client never has more than the transfer and its lead queued in front of a take
  //   (asioPlaybackQueueLimitFrames) and its slack; anything beyond (output that missed its
  //   transfer) goes, oldest first.
  bool takePlayback(uint8_t* block, uint32_t bytes) {
    const uint32_t starts = startCount_.load(std::memory_order_acquire);
    if (starts != mixerStartsSeen_) {
      mixerStartsSeen_ = starts;
      owedBytes_ = 0;
      streamBegan_ = false;
    }
    const uint32_t frameBytes = uint32_t(kAsioChannels) * uint32_t(bits) / 8;
    const uint32_t transfer = bytes / frameBytes;
    const uint32_t limit = asioPlaybackQueueLimitFrames(transfer, uint32_t(bufferFrames), uint32_t(rate)) * frameBytes;
    const uint32_t lead = asioPlaybackLeadFrames(transfer, uint32_t(bufferFrames), uint32_t(rate)) * frameBytes;
    const bool taken = playback_.takeTrimmed(block, bytes, limit, &owedBytes_, bytes + lead);
    if (taken)
      streamBegan_ = true;
    else if (streamBegan_)
      owedBytes_ = bytes;
    return taken;
  }
  // Completion context. The block is dropped when it does not fit whole.
  bool appendCapture(const uint8_t* block, uint32_t bytes) { return capture_.append(block, bytes); }

  // Status word 7: open mark plus started mark.
  uint32_t stateWord() const { return uint32_t(openMark_.load()) + uint32_t(startedMark_.load()); }
  uint32_t token() const { return token_.load(); }

  // Format the next ASIO_OPEN reports.
  int32_t rate = 48000;
  int32_t bits = 16;
  int32_t bufferFrames = 64;

  BlockFifo& playbackFifo() { return playback_; }
  BlockFifo& captureFifo() { return capture_; }

 private:
  bool tokenMatches(uint32_t token) const { return token != 0 && token == token_.load(); }
  static void cancelWatch(platform::IoRequest& request, void* context);

  std::atomic<uint8_t> openMark_{0};
  std::atomic<uint8_t> startedMark_{0};
  std::atomic<uint8_t> flushMark_{0};
  std::atomic<uint32_t> token_{0};
  // The handle that opened the connection (0: none, or the kernel ended it).
  std::atomic<uint64_t> owner_{0};
  // An open and a closing handle's end are one step each: the end never takes a newer connection.
  platform::SpinLock ownerLock_;
  // Raised by every ASIO_START; the mixer's take state below belongs to the count it last saw.
  std::atomic<uint32_t> startCount_{0};
  // Completion context only: the playback owed (bytes of the transfer that played silence, after
  // the client's stream began, just before this take), and whether it began (a take succeeded
  // since the start).
  uint32_t mixerStartsSeen_ = 0;
  uint32_t owedBytes_ = 0;
  bool streamBegan_ = false;
  BlockFifo playback_;
  BlockFifo capture_;
  // One request at a time stages its audio here.
  platform::SpinLock scratchLock_;
  platform::PoolBlock scratch_;
};

}  // namespace norix::driver
