#pragma once
// AsioDriver: the ASIO driver object. It does no audio work of its own: it
// opens a connection on the kernel driver's ASIO channel, and a buffer thread
// pulls captured frames, cuts them into host-sized blocks, calls the host's
// bufferSwitch once per block and pushes the host's output back in the same
// cycle. Rate, width, channel count and block size are whatever the kernel
// reports when the connection opens.
//
// Threads: the host's (every interface method), the buffer thread (between
// start and stop) and the watchdog thread (from init to destruction). The
// started, stopping and watchdog stop flags are single bytes written by one
// side and polled by the other; the buffer thread alone uses the FIFOs, the
// exchange buffers and the current half once start has run; the host touches
// the channel buffers only inside bufferSwitch. The shared device handle keeps
// the watchdog's close apart from requests in progress (device_handle.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "asio/byte_fifo.h"
#include "asio/com_object.h"
#include "asio/device_handle.h"
#include "asio/kernel_link.h"
#include "common/asio_interface.h"

namespace norix::asio {

// {239B3333-C547-11E2-363A-00A0C99F5D19}: the class identifier, which hosts
// also pass as the interface identifier of the driver interface.
inline constexpr CLSID CLSID_NorixAsioDriver = {
    0x239B3333, 0xC547, 0x11E2, {0x36, 0x3A, 0x00, 0xA0, 0xC9, 0x9F, 0x5D, 0x19}};

inline constexpr char kDriverName[] = "norixAudioDriverasioPro";
static_assert(sizeof kDriverName == 24);

class AsioDriver final : public ComObjectBase {
 public:
  // The exchange buffer size: one request or reply of the ASIO data commands.
  static constexpr uint32_t kExchangeBytes = 61440;
  // Every channel buffer: room for 512 frames of any width with margin.
  static constexpr size_t kChannelBufferBytes = 7680;
  // Buffers per pool: the most channels a connection has.
  static constexpr int kPoolChannels = 8;
  // Block size reported until init succeeds, in frames.
  static constexpr int32_t kDefaultBufferFrames = 32;
  // Input and output latency reported while the path is not known (no connection), in frames.
  static constexpr int32_t kReportedLatencyFrames = 64;
  static constexpr int32_t kDriverVersion = 2;
  static constexpr int kWatchdogPeriodMs = 50;
  static constexpr int kPollPeriodMs = 1;
  // The buffer thread's poll once locked to the transfers: due this long before the next
  // transfer is expected, then again every retry until it came.
  static constexpr int64_t kPollEarlyUs = 300;
  static constexpr int64_t kPollRetryUs = 200;
  // Empty polls at the retry pace before the poll falls back to kPollPeriodMs.
  static constexpr uint32_t kFastEmptyPolls = 20;
  // Reply word of the status record that the kernel sets once its streams stopped.
  static constexpr int kStreamsStoppedWord = 6;

  // Host thread (the class factory's). All memory is taken here; allocated()
  // is false when some of it could not be had.
  AsioDriver(IUnknown* outer, std::unique_ptr<KernelLink> link);
  ~AsioDriver() override;

  bool allocated() const;
  // The driver interface handed to hosts.
  IAsioDriver* asioInterface() { return &asio_.iface; }

  // The driver interface (host's threads).
  ASIOBool init(void* sysHandle);
  void getDriverName(char* name);
  int32_t getDriverVersion();
  void getErrorMessage(char* text);
  ASIOError start();
  ASIOError stop();
  ASIOError getChannels(int32_t* inputs, int32_t* outputs);
  ASIOError getLatencies(int32_t* input, int32_t* output);
  ASIOError getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity);
  ASIOError canSampleRate(ASIOSampleRate rate);
  ASIOError getSampleRate(ASIOSampleRate* rate);
  ASIOError setSampleRate(ASIOSampleRate rate);
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count);
  ASIOError setClockSource(int32_t reference);
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp);
  ASIOError getChannelInfo(ASIOChannelInfo* info);
  ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t bufferSize, ASIOCallbacks* callbacks);
  ASIOError disposeBuffers();
  ASIOError controlPanel();
  ASIOError future(int32_t selector, void* parameter);
  ASIOError outputReady();

  // true while the control device handle is open.
  bool deviceOpen() const { return device_.isOpen(); }

 protected:
  void* interfaceFor(const IID& iid) override;

 private:
  struct AsioSlot {
    IAsioDriver iface;
    AsioDriver* owner;
  };
  static const IAsioDriverVtbl kAsioVtbl;
  static AsioDriver* from(IAsioDriver* self) { return reinterpret_cast<AsioSlot*>(self)->owner; }

  enum Pool { kCaptureHalf0 = 0, kCaptureHalf1 = 1, kPlaybackHalf0 = 2, kPlaybackHalf1 = 3, kPoolCount = 4 };
  uint8_t* channelBuffer(int pool, int channel) const {
    return channelPool_.get() + (size_t(pool) * kPoolChannels + size_t(channel)) * kChannelBufferBytes;
  }
  uint32_t bytesPerSample() const { return uint32_t(bitsPerSample_) / 8; }
  uint32_t blockBytes() const { return bytesPerSample() * uint32_t(channelCount_) * uint32_t(bufferFrames_); }

  // Host thread: the kernel's USB transfer length in frames, from its status record; 0 when
  // it cannot be had.
  uint32_t kernelTransferFrames();
  // Sends one ASIO-channel command that carries only the command and the token.
  bool sendTokenCommand(int32_t command, uint32_t bytes);
  // Any thread: the calling thread is this driver's buffer thread (inside bufferSwitch).
  bool onBufferThread() const;
  // Host thread, not the buffer thread: stops streaming, ends the kernel connection and the
  // watchdog, and closes the handle, so that init can begin anew.
  void endConnection();
  void watchdogLoop();
  void bufferThreadLoop();
  // Buffer thread: one exchange cycle. false when ASIO_READ failed (the host got the reset request).
  bool exchangeCycle();
  // Buffer thread: the frames a read after an empty poll brought, one transfer's worth.
  void noteTransferLength(uint32_t frames);
  void deinterleaveBlock(int half);
  void interleaveBlock(int half);
  static uint64_t switchTimeNs();
  static bool raiseToHighestPriority();

  AsioSlot asio_;
  // Fields of the connection, as the kernel reported them at ASIO_OPEN.
  uint32_t token_ = 0;
  std::atomic<bool> stopping_{false};
  ByteFifo captureFifo_;
  ByteFifo playbackFifo_;
  std::thread watchdogThread_;
  std::atomic<bool> watchdogStop_{false};
  DeviceHandle device_;
  std::thread bufferThread_;
  std::atomic<bool> bufferThreadRunning_{false};
  int32_t sampleRate_ = 48000;
  int32_t bitsPerSample_ = 16;
  int32_t bufferFrames_ = kDefaultBufferFrames;
  int32_t channelCount_ = kPoolChannels;
  std::unique_ptr<uint8_t[]> requestBuffer_;
  std::unique_ptr<uint8_t[]> replyBuffer_;
  std::unique_ptr<uint8_t[]> scratchBuffer_;
  int currentHalf_ = 0;
  std::atomic<double> samplePosition_{0.0};
  std::atomic<ASIOCallbacks*> callbacks_{nullptr};
  // Kept whole and split into high and low words when reported, so a reader
  // on another thread never sees the halves of two different values.
  std::atomic<uint64_t> lastSwitchTimeNs_{0};
  // Capture half 0, capture half 1, playback half 0, playback half 1; 8 buffers each.
  std::unique_ptr<uint8_t[]> channelPool_;
  std::atomic<bool> started_{false};
  // Buffer thread only: the lead is written once per start; the transfer length as the reads
  // show it; frames the latest read brought.
  bool primed_ = false;
  uint32_t transferFrames_ = 0;
  // The kernel's transfer length when start ran (0: not known); set before the buffer thread
  // starts, or on it.
  uint32_t startTransferFrames_ = 0;
  // Buffer thread only: the lead written so far and the transfer length it is for; a new length
  // seen once, waiting for a second sighting; silence still to be written to lengthen the lead.
  // The transfer length the watchdog last saw in the kernel's status (0: not yet), and the one
  // the buffer thread last took from it.
  std::atomic<uint32_t> watchedTransferFrames_{0};
  uint32_t lastWatchedTransferFrames_ = 0;
  uint32_t leadFrames_ = 0;
  uint32_t leadTransferFrames_ = 0;
  uint32_t candidateTransferFrames_ = 0;
  uint32_t extraLeadFrames_ = 0;
  uint32_t lastReceivedFrames_ = 0;
};

// The class table's creation function: a new driver object for `outer` with
// the control device of the device directory, its non-delegating unknown, or
// null when memory runs out. `result` is set negative when the object was made
// but its memory was not.
IUnknown* createAsioDriver(IUnknown* outer, HRESULT* result);

}  // namespace norix::asio
