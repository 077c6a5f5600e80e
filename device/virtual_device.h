#pragma once
// A software model of one device of the family on its bus: descriptors,
// configuration and alternate settings, sample-rate requests, an isochronous
// clock, signal sources and sinks, 8-byte HID reports, the firmware-download
// state, and fault injection. It implements the driver's USB bus seam.
//
// Time is counted in ticks: one bus frame (1 ms) at full speed, one microframe
// (125 us) at high speed; each tick the device fills one packet of the oldest
// pending input transfer and plays one packet of the oldest pending output
// transfer. The clock is manual (tests step it), real time (a thread ticks on
// the wall clock) or fast (a thread ticks as fast as the host keeps transfers
// queued).
//
// A sampling-frequency request for a rate the model cannot clock, or any other
// request the device does not implement, is answered as a stalled request
// (STATUS_DEVICE_DATA_ERROR), as the USB stack reports a STALL handshake.
//
// Completions run in completion context (raised level), never with the device's
// lock held, so a completion may submit again. Control, descriptor and report
// requests complete on the submitting thread before submit() returns; transfers
// complete on the clock thread (or the caller of a manual step); a cancelled
// request completes on the cancelling thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "device/descriptors.h"
#include "device/models.h"
#include "device/signal.h"
#include "driver/platform/usb.h"

namespace norix::device {

enum class ClockMode : uint8_t { Manual, RealTime, Fast };

struct DeviceOptions {
  ClockMode clock = ClockMode::Manual;
  std::optional<bool> hid;               // default: the model's
  std::optional<uint16_t> usbRelease;    // default: the model's (0x0100 exercises the USB 1.0 selection order)
  uint32_t initialRate = 48000;
  // Played frames come back on the loopback sources this many frames later,
  // counted from the first output packet of a stream.
  uint32_t loopbackDelayFrames = 0;
  // Every report written to the interrupt-out pipe is also queued for reading.
  bool echoReports = false;
  // The real-time clock runs this many parts per million fast (positive) or slow (negative)
  // against the host's clock, as a crystal of a real device does; kMinClockPpm..kMaxClockPpm.
  // The manual and fast clocks ignore it.
  int32_t clockPpm = 0;
};

inline constexpr int32_t kMinClockPpm = -1000;
inline constexpr int32_t kMaxClockPpm = 1000;

// Ticks a real-time clock of `ticksPerSecond` that runs `ppm` fast has made after `elapsedUs`
// microseconds of host time, and the host time (microseconds) at which it makes tick `ticks`.
uint64_t skewedTicks(uint64_t elapsedUs, uint32_t ticksPerSecond, int32_t ppm);
uint64_t skewedMicroseconds(uint64_t ticks, uint32_t ticksPerSecond, int32_t ppm);

// Control-pipe requests as the device saw them, in order.
struct ControlRecord {
  uint16_t function = 0;
  uint8_t requestType = 0;  // bmRequestType of the setup packet (0 for requests without one)
  bool deviceToHost = false;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint32_t length = 0;       // wLength: bytes of the data stage asked for
  bool dataStage = false;    // a buffer was attached and the length was not 0
  std::vector<uint8_t> data;  // host-to-device data, or what the device answered
  NtStatus status = 0;
  // Descriptor reads.
  uint8_t descriptorType = 0;
  uint8_t descriptorIndex = 0;
  // Selections and pipe requests.
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint32_t interfaceCount = 0;
  uint32_t requestedMaxTransfer = 0;  // of the first pipe
  uint32_t requestedPipeFlags = 0;
  platform::PipeHandle pipe = 0;
};

// An isochronous transfer as the host laid it out.
struct TransferView {
  platform::PipeHandle pipe = 0;
  uint32_t transferFlags = 0;
  uint32_t numberOfPackets = 0;
  uint32_t bufferLength = 0;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> packetBytes;  // room per packet (input) or bytes per packet (output)
  std::vector<uint32_t> frames;       // output: frames per packet
};

struct DeviceCounters {
  uint64_t ticks = 0;
  uint32_t inputTransfersCompleted = 0;   // with data
  uint32_t inputTransfersFailed = 0;      // by an injected fault or a stall
  uint32_t inputPacketsMissed = 0;        // ticks while streaming with no input transfer queued
  uint32_t inputFramesTruncated = 0;      // frames that did not fit the endpoint or the host's packet
  uint32_t outputTransfersReceived = 0;
  uint32_t outputTransfersMirrored = 0;   // packets matched an input transfer frame for frame
  uint32_t silenceTransfersReceived = 0;  // zero-filled transfers of equal packets that mirror nothing
  uint32_t mismatchedOutputTransfers = 0;
  uint32_t mismatchedOutputPackets = 0;   // packets whose frames differ from their input packet's
  uint32_t unmirroredInputTransfers = 0;  // input transfers skipped by the output (blocks the host lost)
  uint32_t starvedPackets = 0;            // ticks while streaming with no output packet queued
  uint32_t partialOutputFrames = 0;       // output packets not a whole number of frames
  uint32_t loopbackUnderflows = 0;
  uint32_t loopbackOverruns = 0;          // played frames the converter's buffer had no room for
  // The loopback path's own delay as the latest played packet met it: frames from the device
  // playing a frame to capturing it (the set delay, a packet, and what the converter held).
  uint32_t loopbackDelayFrames = 0;
  uint32_t refusedSubmissions = 0;
  uint32_t clockSlips = 0;                // real-time clock fell behind and skipped ticks
};

struct PlugEvent {
  enum class Kind : uint8_t { Left, Arrived } kind;
  uint32_t generation;  // of the device that left or arrived
  DeviceMode mode;
};

// Hostile completion of one input transfer (fuzzing): lengths and counts are
// reported as given; the device writes bytes only inside the host's packets.
struct RawInputCompletion {
  NtStatus status = 0;
  std::vector<uint32_t> reportedLengths;         // per packet, may exceed the packet
  std::optional<uint32_t> reportedPackets;       // numberOfPackets as reported
  std::optional<uint32_t> reportedBufferLength;  // bufferLength as reported
  std::vector<uint8_t> content;                  // repeated over each packet's bytes
};

class VirtualDevice final : public platform::UsbBus {
 public:
  explicit VirtualDevice(const Model& model, DeviceOptions options = {});
  ~VirtualDevice() override;
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  // --- the bus seam -------------------------------------------------------------
  NtStatus submit(platform::UsbRequest& request) override;
  void cancel(platform::UsbRequest& request) override;

  // --- identity and state ---------------------------------------------------------
  const Model& model() const { return model_; }
  DeviceMode mode() const;
  bool attached() const;
  // Counts appearances: each re-enumeration or re-plug is a new device.
  uint32_t generation() const;
  // Called outside the device's lock on the thread that made the change (the
  // clock thread for changes the device makes itself); it must not wait for the
  // driver: hand the event to a plug-and-play thread.
  void setPlugListener(std::function<void(const PlugEvent&)> listener);
  // Surprise removal: every pending request completes with STATUS_DEVICE_NOT_CONNECTED
  // and later submissions are refused with it.
  void unplug();
  // Arrives again (a new device) in `mode`; from a plugged device this is a re-enumeration.
  void plug(DeviceMode mode);
  void reenumerate(DeviceMode mode) { plug(mode); }

  uint32_t inputRate() const;
  uint32_t outputRate() const;
  uint32_t ticksPerSecond() const;
  DescriptorSet descriptors() const;
  // Replaces what descriptor reads return and what selections are answered from.
  void setDescriptors(std::vector<uint8_t> device, std::vector<uint8_t> configuration);

  // --- signal --------------------------------------------------------------------------
  void setSource(uint32_t inputChannel, const Source& source);
  void setSourceAll(const Source& source);
  void setSink(std::shared_ptr<OutputSink> sink);

  // --- manual clock (ClockMode::Manual; also safe to call in the others) ------------
  // Runs `ticks` ticks exactly as the clock thread would.
  void advance(uint64_t ticks);
  void advanceMs(uint32_t ms) { advance(uint64_t(ms) * ticksPerSecond() / 1000); }
  // Fills every remaining packet of the oldest pending input transfer at once
  // (frames from the rate, or as given per packet) and completes it. false when none is pending.
  bool completeNextInput();
  bool completeNextInput(std::span<const uint32_t> framesPerPacket);
  bool completeNextInputRaw(const RawInputCompletion& raw);
  // Plays every packet of the oldest pending output transfer and completes it.
  bool completeNextOutput();
  // Applies a re-enumeration the device scheduled itself (after a detach or a
  // finished download) and releases delayed completions that are due.
  void pump();

  // --- faults --------------------------------------------------------------------------
  void failNextInputTransfers(uint32_t count, NtStatus status);
  void failNextOutputTransfers(uint32_t count, NtStatus status);
  // Transfers and requests on the endpoint fail with STATUS_DEVICE_DATA_ERROR until a reset-pipe request.
  void stallEndpoint(uint8_t endpointAddress);
  // Drops every fault injected into this appearance: failures and late completions still
  // to come, and stalled endpoints (what a stall already ended stays ended). true when an
  // endpoint was stalled. A new appearance starts without them (plug does the same).
  bool clearFaults();
  enum class LateTarget : uint8_t { Input, Output, Control };
  // The next `count` completions of that kind are held `ms` of device time.
  void delayNextCompletions(LateTarget target, uint32_t count, uint32_t ms);
  // Hooks for a hostile device: rewrite each selection's answer, or any control
  // request block before it completes (its buffer is not to be written).
  void setSelectHook(std::function<void(platform::UsbInterfaceInfo&)> hook);
  void setControlCompletionHook(std::function<void(platform::Urb&)> hook);

  // --- HID reports -------------------------------------------------------------------
  void queueInputReport(std::span<const uint8_t> report);
  std::vector<std::vector<uint8_t>> writtenReports() const;
  // Answers what the host writes to the interrupt-out pipe, as the device's
  // firmware would (device/hid_protocol.h). Called under the device's lock with
  // each written report, on the writer's thread; it must not call back into
  // the device. A non-empty `answer` is queued for reading as one report.
  // While a responder is set, written reports are not kept for writtenReports().
  using ReportResponder = std::function<void(std::span<const uint8_t> report, std::vector<uint8_t>& answer)>;
  void setReportResponder(ReportResponder responder);

  // --- firmware-download state --------------------------------------------------------
  std::vector<uint8_t> firmwareImage() const;

  // --- observation -------------------------------------------------------------------
  // The last 4,096 control requests, oldest first.
  std::vector<ControlRecord> controlRequests() const;
  void clearControlRequests();
  DeviceCounters counters() const;
  std::vector<TransferView> pendingInput() const;
  std::vector<TransferView> pendingOutput() const;
  // The most recently completed output transfer, as played.
  std::optional<TransferView> lastPlayedOutput() const;
  bool pipeOpen(uint8_t endpointAddress) const;

 private:
  struct Impl;
  const Model& model_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norix::device
