#pragma once
// The device on the bus: configuration, pipes, synchronous requests and the
// sample-rate request. The two isochronous streams live in usb_stream.h.
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/ntstatus.h"
#include "driver/mixer.h"
#include "driver/platform/kernel.h"
#include "driver/platform/usb.h"

namespace norix::driver {

class InputStream;
class OutputStream;

// Receives each completed input transfer, packets packed back to back.
// Completion context.
class InputSink {
 public:
  virtual void processInput(const uint8_t* data, uint32_t bytes, const uint32_t* packetLengths,
                            uint32_t packetCount) = 0;

 protected:
  ~InputSink() = default;
};

// Time-outs in 100 ns units.
inline constexpr int64_t kResetPipeTimeout100ns = 500 * 10000;
inline constexpr int64_t kSetRateTimeout100ns = 1000 * 10000;
inline constexpr int64_t kDescriptorTimeout100ns = -1;  // the bus answers descriptor reads itself
inline constexpr int64_t kRateSettleDelay100ns = 10 * 10000;
inline constexpr int64_t kNoTimeout = -1;

inline constexpr uint32_t kDeviceDescriptorBytes = 18;
inline constexpr uint32_t kConfigHeaderBytes = 9;
// A configuration descriptor longer than this is refused: its total length is a 16-bit field.
inline constexpr uint32_t kConfigDescriptorMaxBytes = 0xFFFF;
inline constexpr uint16_t kStreamingMinPacket = 81;     // a streaming pipe is larger than 80 bytes
inline constexpr uint16_t kLargeInputPacket = 384;      // packet-size class 4
inline constexpr uint16_t kUsb20Release = 0x0200;
inline constexpr uint16_t kUsb10Release = 0x0100;

// Ordinary thread only. Submits `request`, waits for its completion (at most
// `timeout100ns`, negative: no limit), cancels it on time-out and waits for the
// cancellation to finish. Returns the request's own final status;
// STATUS_ACCESS_DENIED without sending when called at raised level;
// STATUS_INSUFFICIENT_RESOURCES when no event can be made.
NtStatus sendSynchronous(platform::Kernel& kernel, platform::UsbBus& bus, platform::UsbRequest& request,
                         int64_t timeout100ns);

class UsbDevice {
 public:
  UsbDevice(platform::Kernel& kernel, platform::UsbBus& bus, InputSink& sink, OutPacketList& filled,
            OutPacketList& free, std::atomic<int32_t>& msPerTransfer);
  ~UsbDevice();

  // Ordinary thread. The 18-byte device descriptor; keeps vendor, product and release.
  NtStatus readDeviceDescriptor(uint8_t (&descriptor)[kDeviceDescriptorBytes]);
  // Ordinary thread. Reads the configuration, selects configuration and
  // interfaces, records pipes and endpoints, sets the control-only flag. The
  // result is that of the last interface selection.
  NtStatus configure();
  // Ordinary thread. Sends the sampling frequency; failures are not reported further.
  NtStatus setRate(uint32_t hz);

  // Stream objects (usb_stream.cpp). Ordinary thread.
  void createStreams();
  void startStreams();
  void stopStreams();
  void destroyStreams();
  // Any context: the mixer's call after each block.
  void sendQueuedOutput();
  // Status word 11: status of the last input transfer that ended its cycle.
  NtStatus lastInputStatus() const;

  platform::Kernel& kernel;
  platform::UsbBus& bus;
  InputSink& sink;
  OutPacketList& filledPackets;
  OutPacketList& freePackets;
  std::atomic<int32_t>& msPerTransfer;

  platform::PipeHandle inputPipe = 0;
  platform::PipeHandle outputPipe = 0;
  platform::PipeHandle interruptInPipe = 0;
  platform::PipeHandle interruptOutPipe = 0;
  uint8_t outputEndpoint = 0;
  uint8_t inputEndpoint = 0;
  uint16_t inputMaxPacket = 0;
  uint16_t packetSizeClass = 2;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t usbRelease = 0;
  bool controlOnly = false;
  uint8_t interfaceCount = 0;

  std::unique_ptr<InputStream> input;
  std::unique_ptr<OutputStream> output;

  // Descriptors and pipes that did not make sense and were skipped or clamped.
  std::atomic<uint32_t> malformedDescriptors{0};

 private:
  NtStatus selectInterface(uint8_t number, uint8_t alternate);
  void recordPipes(const platform::UsbInterfaceInfo& info);
  NtStatus resetPipe(platform::PipeHandle pipe);
  NtStatus classRequest(uint16_t function, uint16_t index, const uint8_t* data, uint32_t length);

  platform::PoolBlock configDescriptor_;
  uint32_t configLength_ = 0;
};

}  // namespace norix::driver
