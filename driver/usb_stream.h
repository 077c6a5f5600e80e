#pragma once
// The two isochronous streams of a device. Input keeps five transfers in flight
// and hands each completed one to the input sink; the sink's output blocks go
// back to the device in output transfers whose packets mirror the input packets,
// with a silence transfer in front whenever output starts from nothing, and silence
// wherever a completed slot finds no block queued. The device's input is the only clock: no rate
// feedback endpoint is used.
//
// Everything a transfer needs is allocated when the stream objects are created
// (device start); the completion paths allocate nothing and reuse their requests.
#include <atomic>
#include <cstdint>

#include "common/ntstatus.h"
#include "driver/mixer.h"
#include "driver/platform/kernel.h"
#include "driver/platform/usb.h"

namespace norix::driver {

class UsbDevice;

inline constexpr int kInputSlots = 5;
inline constexpr int kOutputSlots = 2;
// Data buffer of one transfer slot; the largest transfer (64 packets of 384 bytes) is 24576.
inline constexpr uint32_t kTransferDataBytes = 40000;
// One completed input transfer, packets packed back to back.
inline constexpr uint32_t kGatherBytes = 30720;
inline constexpr uint32_t kMaxPacketsPerTransfer = 64;
inline constexpr uint32_t kPacketLengthEntries = 128;
inline constexpr uint32_t kInputPacketBytes = 192;
inline constexpr uint32_t kLargeInputPacketBytes = 384;  // packet-size class 4
// Silence packet sizes, by packets per millisecond.
inline constexpr uint32_t kSilencePacketBytesFullSpeed = 192;  // 1 packet per ms
inline constexpr uint32_t kSilencePacketBytesHighSpeed = 144;  // 8 packets per ms
inline constexpr int32_t kMinMsPerTransfer = 1;
inline constexpr int32_t kMaxMsPerTransfer = 8;
// Wait after cancelling a stream's transfers, for their completions to end their cycles.
inline constexpr int64_t kStreamStopWait100ns = 200 * 10000;
// Bounded wait for completions that are still out when a stream object is freed.
inline constexpr int kDrainPolls = 50;
inline constexpr int64_t kDrainPoll100ns = 10 * 10000;

static_assert(kMaxPacketsPerTransfer * kLargeInputPacketBytes <= kGatherBytes);
static_assert(kGatherBytes <= kTransferDataBytes);
static_assert(kMaxPacketsPerTransfer <= platform::kMaxIsoPackets);
static_assert(kMaxPacketsPerTransfer <= kPacketLengthEntries);

// Packets of one transfer: milliseconds (clamped to 1..8) times packets per millisecond, at most 64.
uint32_t packetsPerTransfer(int32_t msPerTransfer, uint32_t packetsPerMs);

class InputStream {
 public:
  InputStream(UsbDevice& device, uint32_t packetsPerMs, uint32_t packetBytes);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Ordinary thread. false when a request or buffer could not be had.
  bool allocate();

  // Ordinary thread. When not running: mark running and submit all five slots.
  void start();
  // Ordinary thread. When running: clear the flag and cancel every slot; true when
  // it was running (the caller then waits for the cancelled completions).
  bool stop();
  // Ordinary thread. Cancels every slot's request, running or not.
  void cancelAll();

  bool running() const { return running_.load(std::memory_order_acquire); }
  int32_t inFlight() const { return inFlight_.load(); }
  // Status of the last transfer that ended its slot's cycle; 0 until then.
  NtStatus lastError() const { return lastError_.load(); }
  uint32_t packetsPerMs() const { return packetsPerMs_; }
  uint32_t packetBytes() const { return packetBytes_; }

  // Counters for tools; relaxed, never reset while the object lives.
  std::atomic<uint32_t> transfersCompleted{0};
  // Packets whose reported length exceeded their slot, and transfers that reported
  // a packet count other than the one submitted or more bytes than were asked for.
  std::atomic<uint32_t> malformedPackets{0};

 private:
  struct Slot {
    InputStream* stream = nullptr;
    platform::UsbRequest* request = nullptr;  // lives in `requestBlock`
    platform::PoolBlock requestBlock;
    platform::PoolBlock data;  // kTransferDataBytes
    uint32_t packets = 0;      // P of the transfer now in the request
    // Set while the slot's request belongs to the bus (from submission to the end of its cycle).
    std::atomic<bool> busy{false};
    // The stream's stop count when the request was last submitted.
    uint32_t stopsAtSubmit = 0;
  };

  static void onComplete(platform::UsbRequest& request, void* context);
  void complete(Slot& slot);
  void build(Slot& slot);
  // Takes an idle slot for a new cycle; false when it still belongs to the bus.
  bool claim(Slot& slot);
  // Submits a built, claimed slot as a new cycle; a refused submission ends the cycle at once.
  void submit(Slot& slot);
  // Submits a built slot within its cycle.
  void resubmit(Slot& slot);
  // `stopped`: the cycle ends because the stream was stopped (a start meanwhile takes it back).
  void endCycle(Slot& slot, NtStatus status, bool stopped);

  UsbDevice& device_;
  const uint32_t packetsPerMs_;
  const uint32_t packetBytes_;
  Slot slots_[kInputSlots];
  platform::PoolBlock gather_;
  uint32_t lengths_[kPacketLengthEntries] = {};  // completion context only
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> stops_{0};
  std::atomic<int32_t> inFlight_{0};
  std::atomic<NtStatus> lastError_{STATUS_SUCCESS};
};

class OutputStream {
 public:
  OutputStream(UsbDevice& device, uint32_t packetsPerMs);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  bool allocate();

  // Ordinary thread. Marks the stream running; nothing is sent until the sink queues output.
  void start();
  // Ordinary thread. As InputStream::stop.
  bool stop();
  void cancelAll();

  // Any context: the sink's call after each block. Queued blocks go out on every free slot;
  // when nothing is in flight, a silence transfer goes out in front of them.
  void sendQueued();

  bool running() const { return running_.load(std::memory_order_acquire); }
  int32_t inFlight() const { return inFlight_.load(); }
  uint32_t packetsPerMs() const { return packetsPerMs_; }
  uint32_t silencePacketBytes() const { return silencePacketBytes_; }

  std::atomic<uint32_t> silenceTransfersSent{0};
  std::atomic<uint32_t> outputTransfersSent{0};  // transfers carrying a queued block
  std::atomic<uint32_t> transfersFailed{0};
  // Queued blocks whose packet count or packet lengths did not fit their transfer.
  std::atomic<uint32_t> malformedPackets{0};

 private:
  struct Slot {
    OutputStream* stream = nullptr;
    platform::UsbRequest* request = nullptr;
    platform::PoolBlock requestBlock;
    platform::PoolBlock data;
    Slot* next = nullptr;
  };

  // Slots under a spin lock; a slot is on exactly one list except while a
  // caller holds it between pop and push.
  class SlotList {
   public:
    void push(Slot* slot);
    Slot* pop();
    bool remove(Slot* slot);
    bool empty();

   private:
    platform::SpinLock lock_;
    Slot* head_ = nullptr;
  };

  static void onComplete(platform::UsbRequest& request, void* context);
  void complete(Slot& slot);
  // What a free slot is filled with: the oldest queued block only (the slot stays free when
  // none is queued), that block else silence, or silence.
  enum class Fill { Block, BlockElseSilence, Silence };
  // Takes one free slot, fills it as `what` says, submits it. false when no slot was free,
  // nothing was there to send, or the bus refused the transfer.
  bool sendOne(Fill what);
  // `packet` nullptr: a silence transfer of the current transfer length.
  void fill(Slot& slot, OutPacket* packet);

  UsbDevice& device_;
  const uint32_t packetsPerMs_;
  const uint32_t silencePacketBytes_;
  Slot slots_[kOutputSlots];
  SlotList free_;
  SlotList inFlightList_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> inFlight_{0};
};

}  // namespace norix::driver
