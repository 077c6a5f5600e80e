#pragma once
// The per-device record of the driver and its lifecycle: add, start, the
// plug-and-play and power entry points, and teardown. Also the driver-wide
// state set up at load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/control_records.h"
#include "common/routing_table.h"
#include "driver/asio_service.h"
#include "driver/effects.h"
#include "driver/endpoints.h"
#include "driver/layout.h"
#include "driver/mixer.h"
#include "driver/platform/kernel.h"
#include "driver/platform/ks.h"
#include "driver/report_port.h"
#include "driver/usb_device.h"

namespace norix::driver {

// Identity rule: which layout a vendor/product pair gets, and its display name.
struct DeviceIdentity {
  uint16_t vendorId;
  uint16_t productId;
  Layout layout;
  // Layout 1 devices of this identity switch to layout 4 with 384-byte input packets.
  bool largePacketsGiveFourByTwo;
  const char* displayName;
};
// The identity of a vendor/product pair; unknown pairs get the fallback identity (layout 1).
const DeviceIdentity& identityFor(uint16_t vendorId, uint16_t productId);
Layout layoutFor(uint16_t vendorId, uint16_t productId, uint16_t packetSizeClass);

// The settings below the driver's service key, 32-bit integer values.
inline constexpr const char kRateValue[] = "rate";
inline constexpr const char kUsbBufferValue[] = "usbbuf";
inline constexpr const char kAsioBufferValue[] = "asiobuf";

// Name of the string value that carries the display name under the hardware key.
inline constexpr const char kDisplayNameValue[] = "DisplayName";

inline constexpr int32_t kDefaultRate = 48000;
inline constexpr int32_t kDefaultUsbBufferMs = 4;
inline constexpr int32_t kDefaultAsioBufferFrames = 64;
inline constexpr int32_t kFullLevel = kMaxLevel;
inline constexpr uint32_t kTimerResolution100ns = 10000;  // 1 ms

// The settings' valid ranges are the control channel's (common/control_records.h).
using norix::validAsioBuffer;
using norix::validRate;
using norix::validUsbBuffer;

// Driver-wide state, one per load.
class Driver {
 public:
  // Ordinary thread, once per load. `registryPath` is the service key.
  NtStatus entry(platform::Kernel& kernel, std::string_view registryPath);
  void unload();

  platform::Kernel& kernel() const { return *kernel_; }
  const std::string& registryPath() const { return registryPath_; }

 private:
  platform::Kernel* kernel_ = nullptr;
  std::string registryPath_;
};

enum class PowerState { D0, D1, D2, D3 };

class DeviceContext final : public InputSink {
 public:
  // Add: a context with its defaults and every buffer the audio path uses.
  // STATUS_NO_MEMORY (and no context) when the record cannot be allocated.
  static NtStatus add(Driver& driver, platform::KsDevice& device, DeviceContext*& context);
  // Teardown, when the class driver frees the device record.
  static void destroy(DeviceContext* context);

  // Plug and play and power; ordinary threads. They and the state-changing
  // settings (rate, buffer sizes, stop-streams, ASIO reset) are serialised by
  // the device's state lock, so two clients and a removal never interleave.
  NtStatus start();
  NtStatus queryStop() { return STATUS_SUCCESS; }
  void cancelStop() {}
  void stop();
  // After removal (or surprise removal) nothing restarts the device's streams.
  void remove();
  void surpriseRemoval();
  // Marks the device as safe to remove by surprise.
  void queryCapabilities(bool& surpriseRemovalOk) { surpriseRemovalOk = true; }
  void setPower(PowerState state);
  NtStatus shutdown();

  // Client request on any of the device's filters, ordinary thread. Returns the
  // status; a request that is not STATUS_PENDING has been completed with an
  // information value of 0.
  NtStatus deviceControl(platform::IoRequest& request);
  // Ordinary thread: the cleanup of a closed handle on any of the device's
  // filters, after its pending requests were cancelled (an ASIO connection it
  // opened ends).
  void handleClosed(uint64_t handle) { asio.handleClosed(handle); }

  // Completion context: one mixing block per completed input transfer.
  void processInput(const uint8_t* data, uint32_t bytes, const uint32_t* packetLengths,
                    uint32_t packetCount) override;

  // Status record as clients read it.
  StatusRecord status() const;

  // Stop, removal, shutdown and ITEM_STOP_STREAMS: sets the streams-stopped flag
  // (it stays set for the device's life) and stops both streams. With stateLock held.
  void stopStreams();
  // The device side of a rate change: stops the streams (without the flag),
  // sends `hz`, restarts them, and replaces the audio filter under the device lock.
  // With stateLock held; nothing is restarted on a removed device.
  void changeRate(int32_t hz);

  // Serialises the lifecycle entry points and the state-changing settings. Ordinary
  // threads only; never taken in completion context or on the audio path.
  std::mutex stateLock;

  Driver& driver;
  platform::Kernel& kernel;
  platform::KsDevice& ksDevice;

  platform::FilterFactoryHandle audioFactory = 0;
  platform::FilterFactoryHandle controlFactory = 0;
  const FilterDescriptorSets& filterSets = FilterDescriptorSets::shared();

  BlockFifo captureFifos[4];
  BlockFifo renderFifos[4];
  RoutingTable routing;
  std::unique_ptr<UsbDevice> usb;
  std::unique_ptr<ReportPort> reportPort;
  AsioService asio;
  PlaybackEffects effects;

  Layout layout = Layout::TwoByTwo;
  std::atomic<int32_t> sampleRate{kDefaultRate};
  std::atomic<int32_t> inputChannels{2};
  std::atomic<int32_t> outputChannels{2};
  std::atomic<int32_t> containerBits{16};
  std::atomic<uint32_t> inputTransfers{0};
  std::atomic<uint8_t> dodge{0};
  std::atomic<uint8_t> voiceCut{0};
  std::atomic<int32_t> reportedRate{kDefaultRate};
  std::atomic<int32_t> reportedUsbBufferMs{kDefaultUsbBufferMs};
  std::atomic<int32_t> reportedAsioBuffer{kDefaultAsioBufferFrames};
  std::atomic<int32_t> micVolume{kFullLevel};
  std::atomic<int32_t> musicVolume{kFullLevel};
  std::atomic<int32_t> recVolume{kFullLevel};
  std::atomic<uint8_t> streamsStopped{0};
  std::atomic<int32_t> msPerTransfer{kDefaultUsbBufferMs};
  uint32_t mixBufferBytes = kMixBufferBytes;

  // Mixing buffers and the ASIO playback block buffer (mixer.cpp knows their roles).
  platform::PoolBlock mixBuffers[kMixBufferCount];
  platform::PoolBlock asioBlock;
  OutPacketList filledPackets;
  OutPacketList freePackets;
  OutPacket outPackets[kOutPacketsAtAdd];

  // When the last mixing block ended (performance counter) and how many have ended. A block
  // counts in inputTransfers as it begins, so a reader on another thread that finds both counts
  // equal before and after reading the FIFOs saw them between blocks, and knows how long ago
  // the last transfer moved them.
  std::atomic<uint64_t> lastBlockCounter{0};
  std::atomic<uint32_t> blocksEnded{0};

  // Blocks the mixer dropped because no output packet was free.
  std::atomic<uint32_t> droppedBlocks{0};
  // Input transfers the mixer clamped: more frames than a mixing buffer holds, a byte count
  // that is not whole frames, more than 128 packets, or packet lengths beyond the bytes.
  std::atomic<uint32_t> malformedInputs{0};

  bool controlOnly() const { return usb->controlOnly; }

 private:
  DeviceContext(Driver& driver, platform::KsDevice& device);
  bool allocateBuffers();
  void writeDisplayName(const DeviceIdentity& identity);
  void readSettings();
  void publishControlFilter();
  void publishAudioFilter();
  void withdrawAudioFilter();
  NtStatus publish(const platform::KsFilterDescriptor& descriptor, std::string_view reference,
                   std::string_view friendlyName, platform::FilterFactoryHandle& factory);

  bool shutdownRegistered_ = false;
  bool removed_ = false;  // guarded by stateLock
};

}  // namespace norix::driver
