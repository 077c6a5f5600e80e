// The virtual device's state and the operations of its parts, shared by the files
// that implement it: virtual_device.cpp (the bus seam and plugging),
// virtual_device_usb.cpp (enumeration, pipes and control requests),
// virtual_device_iso.cpp (isochronous streams and the clock),
// virtual_device_hid.cpp (interrupt transfers and reports) and
// virtual_device_faults.cpp (injected failures, stalls and late completions).
// Every member is guarded by `mutex`; completions are gathered under it and
// delivered after it is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "device/virtual_device.h"
#include "driver/platform/kernel.h"

namespace norix::device::detail {

using namespace norix::platform;

// Setup-packet request types.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kTypeVendor = 0x40;

// Audio class requests.
constexpr uint8_t kCur = 0x01;
constexpr uint8_t kRange = 0x02;
constexpr uint8_t kGetCurAudio10 = 0x81;
constexpr uint16_t kSamplingFrequencyControl = 0x0100;

// Firmware-update (DFU) class requests and states.
constexpr uint8_t kDfuDetach = 0;
constexpr uint8_t kDfuDownload = 1;
constexpr uint8_t kDfuGetStatus = 3;
constexpr uint8_t kDfuClearStatus = 4;
constexpr uint8_t kDfuGetState = 5;
constexpr uint8_t kDfuAbort = 6;
constexpr uint8_t kDfuAppIdle = 0;
constexpr uint8_t kDfuIdle = 2;
constexpr uint8_t kDfuDownloadIdle = 5;
constexpr uint8_t kDfuManifest = 7;
constexpr uint32_t kDfuStatusBytes = 6;
constexpr uint32_t kDfuPollTimeoutMs = 5;
constexpr size_t kMaxFirmwareBytes = 4u << 20;

constexpr size_t kQueueCapacity = 32;
constexpr size_t kInputRecords = 64;
constexpr size_t kReadCapacity = 16;
constexpr size_t kReportQueueCapacity = 256;
constexpr size_t kControlLogCapacity = 4096;
constexpr uint32_t kMaxReportBytes = 64;
constexpr uint32_t kMaxChannels = 8;
constexpr size_t kLoopbackFrames = 16384;
// What the output converter buffers beyond the loopback delay, in ms of frames:
// mirrored packets keep the fill within a packet of the delay.
constexpr size_t kPlaybackHeadroomMs = 2;
// An input stream with no transfer queued for this long has ended.
constexpr uint32_t kIdleMs = 8;
// The real-time clock catches up at most this much at once; beyond it ticks are skipped.
constexpr uint32_t kMaxCatchUpMs = 100;
// The real-time clock sleeps at most this long when nothing is due: well inside the catch-up
// bound, so that a long sleep never reads as a slip.
constexpr uint32_t kMaxClockSleepMs = 20;
constexpr size_t kMaxCompletions = 6 * kQueueCapacity;

// Bounded FIFO that never allocates after construction.
template <typename T, size_t N>
class FixedQueue {
 public:
  bool full() const { return size_ == N; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return items_[(head_ + i) % N]; }
  const T& operator[](size_t i) const { return items_[(head_ + i) % N]; }
  T& front() { return items_[head_]; }
  T& push() {
    T& slot = items_[(head_ + size_) % N];
    ++size_;
    return slot;
  }
  void popFront() {
    head_ = (head_ + 1) % N;
    --size_;
  }
  void erase(size_t i) {
    for (size_t k = i; k + 1 < size_; ++k) (*this)[k] = (*this)[k + 1];
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  T items_[N];
  size_t head_ = 0;
  size_t size_ = 0;
};

struct PendingIso {
  UsbRequest* request = nullptr;
  uint32_t nextPacket = 0;
  uint64_t releaseTick = 0;
  uint16_t frames[kMaxIsoPackets] = {};
};

struct InputRecord {
  uint32_t packets = 0;
  uint16_t frames[kMaxIsoPackets] = {};
};

struct LateRequest {
  UsbRequest* request = nullptr;
  uint64_t dueTick = 0;
};

// Loopback rings (kLoopbackFrames frames of kMaxChannels) of devices that went, kept for the
// next device that plays: a replug's first output stream then maps and faults in no fresh half
// megabyte. A ring's frames are written before they are read, so one comes back as it was left.
// At most kKeptLoopbackRings are kept; any thread.
constexpr size_t kKeptLoopbackRings = 4;
std::unique_ptr<int32_t[]> takeLoopbackRing();
void keepLoopbackRing(std::unique_ptr<int32_t[]> ring);
// Rings kept now (for tests).
size_t keptLoopbackRings();

// Completions gathered under the lock and delivered after it is released.
struct Completions {
  UsbRequest* items[kMaxCompletions];
  size_t count = 0;
  void add(UsbRequest* r) {
    if (count < kMaxCompletions) items[count++] = r;
  }
  // Takes over `other`'s completions (copying only those there are) and empties it.
  void takeFrom(Completions& other) {
    for (size_t i = 0; i < other.count; ++i) add(other.items[i]);
    other.count = 0;
  }
  void deliver() {
    for (size_t i = 0; i < count; ++i) {
      RaisedLevelScope raised;
      UsbRequest& r = *items[i];
      r.completion(r, r.completionContext);
    }
    count = 0;
  }
};

struct Pipe {
  bool open = false;
  PipeHandle handle = 0;
  uint8_t address = 0;
  PipeType type = PipeType::Control;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  uint8_t interfaceNumber = 0;
};

inline int addressSlot(uint8_t address) { return (address & 0x0F) + ((address & 0x80) ? 16 : 0); }

inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace norix::device::detail

namespace norix::device {

using namespace detail;

struct VirtualDevice::Impl {
  Impl(const Model& m, const DeviceOptions& o) : model(m), options(o) {}

  const Model& model;
  DeviceOptions options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Counts the changes that may bring the real-time clock's next event closer (a submission,
  // an armed fault, a plug, a stop); the clock's sleep ends when it moves.
  uint64_t kicks = 0;
  void kick() {
    ++kicks;
    wake.notify_all();
  }

  // Identity and enumeration.
  bool hid = true;
  uint16_t usbRelease = 0;
  bool highSpeed = false;
  DeviceMode mode = DeviceMode::Normal;
  bool attached = true;
  uint32_t generation = 1;
  std::optional<DeviceMode> scheduledMode;
  DescriptorSet descriptors;
  ParsedConfiguration parsed;
  std::function<void(const PlugEvent&)> plugListener;

  // Configuration.
  bool configured = false;
  int currentAlternate[256];
  Pipe pipes[32];
  uint32_t pipeOpens = 0;
  bool stalled[32] = {};
  std::function<void(UsbInterfaceInfo&)> selectHook;
  std::function<void(Urb&)> controlHook;
  VirtualDevice::ReportResponder reportResponder;

  // Clock.
  uint64_t tick = 0;
  uint32_t inputRate = 48000;
  uint32_t outputRate = 48000;
  uint32_t inputRateCode = 48000;
  uint32_t outputRateCode = 48000;
  uint64_t accumulator = 0;

  // Streams.
  FixedQueue<PendingIso, kQueueCapacity> inPending, inDone, outPending, outDone;
  FixedQueue<InputRecord, kInputRecords> inputRecords;
  bool inputSession = false;
  uint32_t inputIdleTicks = 0;
  bool outputSession = false;
  // The last output transfer played, as it was submitted; its view is built when asked for, so
  // a completion copies a plain record and allocates nothing.
  std::optional<Urb> lastPlayed;
  ChannelGenerator generators[kMaxChannels];
  std::shared_ptr<OutputSink> sink;
  // kLoopbackFrames frames of kMaxChannels, left unset when made (or as the device that
  // had it before left it: takeLoopbackRing): a frame is written (pushed, or passed as
  // silence) before it is read, so a device costs only the frames its output plays.
  std::unique_ptr<int32_t[]> loopback;
  size_t loopHead = 0;
  size_t loopFill = 0;
  size_t loopCap = kLoopbackFrames;
  int32_t scratch[kMaxChannels * 1024];

  // Faults.
  uint32_t failInputs = 0;
  NtStatus failInputStatus = 0;
  uint32_t failOutputs = 0;
  NtStatus failOutputStatus = 0;
  uint32_t lateCount[3] = {};
  uint32_t lateTicks[3] = {};
  FixedQueue<LateRequest, kQueueCapacity> lateControl;

  // Reports.
  FixedQueue<UsbRequest*, kReadCapacity> reads;
  std::vector<std::vector<uint8_t>> inputReports;  // queued for reads, oldest first
  std::vector<std::vector<uint8_t>> writtenReports;

  // Firmware download.
  uint8_t dfuState = kDfuAppIdle;
  std::vector<uint8_t> firmware;

  // The last kControlLogCapacity control requests: the oldest goes in constant time.
  std::deque<ControlRecord> log;
  DeviceCounters counters;

  // Clock thread.
  std::thread thread;
  bool stopping = false;
  // The clock thread's loop: ticks until stopping, in real time or as fast as transfers allow.
  void runClock(VirtualDevice& self);
  // Ticks from the current one to the next whose outcome anyone outside the device can see: a
  // transfer or a late request completing, a fault deciding a transfer's fate, an idle input
  // session ending; at most `limit`. The ticks before it only capture and play samples, which
  // the real-time clock does in one go when it wakes.
  uint64_t ticksToNextEvent(uint64_t limit);

  uint32_t ticksPerSecond() const { return highSpeed ? 8000 : 1000; }
  uint32_t msToTicks(uint32_t ms) const { return ms * (ticksPerSecond() / 1000); }

  // --- enumeration ---------------------------------------------------------------

  void resetDeviceState();
  // Drops the injected faults; true when an endpoint was stalled. Under the mutex.
  bool clearFaults();
  void build();

  static uint32_t shiftedCode(uint32_t hz) { return hz == 48000 ? 49000 : hz == 44100 ? 42000 : hz; }
  static uint32_t unshiftedRate(uint32_t code) { return code == 49000 ? 48000 : code == 42000 ? 44100 : 0; }

  void completeAll(NtStatus status, Completions& out);

  // --- pipes --------------------------------------------------------------------------

  Pipe* findPipe(PipeHandle handle);
  PipeHandle openPipe(const ParsedEndpoint& ep, uint8_t interfaceNumber, Completions& out);

  // Ends every transfer on the pipe with STATUS_CANCELLED.
  void cancelOnPipe(PipeHandle handle, Completions& out);
  void closePipe(Pipe& p, Completions& out);
  void closeInterfacePipes(uint8_t number, Completions& out);
  void fillInterface(UsbInterfaceInfo& info, const ParsedInterface& pi, Completions& out);

  // --- control requests -------------------------------------------------------------------

  NtStatus copyOut(Urb& u, const uint8_t* bytes, size_t length, ControlRecord& rec);
  NtStatus getDescriptor(Urb& u, ControlRecord& rec);
  NtStatus selectConfiguration(Urb& u, ControlRecord& rec, Completions& out);
  NtStatus selectInterface(Urb& u, ControlRecord& rec, Completions& out);
  void setInputRate(uint32_t hz, uint32_t code);
  NtStatus audio20Request(Urb& u, bool in, ControlRecord& rec);
  NtStatus audio10Request(Urb& u, bool in, ControlRecord& rec);
  NtStatus dfuStatus(Urb& u, ControlRecord& rec);
  NtStatus dfuRequest(Urb& u, bool in, ControlRecord& rec);
  NtStatus classOrVendorRequest(Urb& u, ControlRecord& rec);
  NtStatus resetPipe(Urb& u, ControlRecord& rec);

  // --- isochronous transfers --------------------------------------------------------------------

  static uint32_t packetRoom(const Urb& u, uint32_t i);
  static bool layoutValid(const Urb& u);
  uint32_t nextFrames();
  void pushLoopback(const int32_t* frame);

  // The played frame that comes back now; nullptr (silence) before the output started.
  const int32_t* popLoopback();
  // The frames waiting in the loopback path become silence.
  void silenceLoopback();
  // Frames first .. first + count - 1 of the ring (taken modulo its size) become silence.
  void silenceFrames(size_t first, size_t count);
  // What `count` pushes and pops do to the loopback path's fill and counters, without the
  // frames: while no input listens to the loopback, only its delay needs keeping.
  void passLoopback(uint32_t count);
  void dropLoopback(uint32_t count);
  // Whether an input channel plays back the output, and whether every one is silent.
  bool listensToLoopback() const;
  bool inputsSilent() const;
  void writeSample(uint8_t* at, int32_t v);
  int32_t readSample(const uint8_t* at) const;
  void fillInputPacket(PendingIso& p, uint32_t i, uint32_t frames);

  // The transfer leaves the pending queue; its completion waits in the done queue.
  void finishInput(NtStatus status);
  void finishOutput(NtStatus status);
  uint32_t takeLate(LateTarget target);

  // A fault or a stall decides the transfer's fate before its first packet.
  std::optional<NtStatus> inputFault(const Urb& u);
  std::optional<NtStatus> outputFault(const Urb& u);
  void playOutputPacket(PendingIso& p, uint32_t i);

  // Output packets must carry, packet for packet, the frames of an input transfer the device sent.
  void checkMirror(const Urb& u);
  TransferView view(const Urb& u, bool input) const;
  NtStatus submitIso(UsbRequest& r);

  // --- interrupt transfers ------------------------------------------------------------------

  void answerRead(UsbRequest& r);

  // STATUS_PENDING when the request waits for a report; any other value is its final status.
  NtStatus submitInterrupt(UsbRequest& r, bool& refused);

  Completions readsAnswered;  // under the lock; delivered by the caller
  void answerQueuedReads();

  // --- the clock ------------------------------------------------------------------------------

  void releaseDue(Completions& out);
  void tickLocked(Completions& out);
  bool completeInput(const uint32_t* framesPerPacket, size_t given, Completions& out);
  void schedule(std::optional<DeviceMode>& outMode);
};

}  // namespace norix::device
