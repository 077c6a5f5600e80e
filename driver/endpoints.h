#pragma once
// The filters the driver publishes (audio filter descriptors per layout family and rate, and
// the control filter) and their streaming pins: pin contexts, the state table, the worker that
// moves data between a pin's frames and its FIFO, format intersection and the audio position.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/layout.h"
#include "driver/platform/kernel.h"
#include "driver/platform/ks.h"

namespace norix::driver {

inline constexpr int kRates = 3;
inline constexpr int32_t kRateTable[kRates] = {44100, 48000, 96000};
// Index of a rate in kRateTable; 48000 for anything else.
constexpr int rateIndex(int32_t hz) { return hz == 44100 ? 0 : hz == 96000 ? 2 : 1; }

// Pin flags of the streaming pins.
inline constexpr uint32_t kRenderPinFlags = 0x1001D;
inline constexpr uint32_t kCapturePinFlags = 0x1000D;

// Value of "CLSID" in every filter's device-interface key: the kernel-streaming proxy.
inline constexpr const char kKsProxyClsid[] = "{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

namespace guids {
inline constexpr platform::Guid KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr platform::Guid KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr platform::Guid KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr platform::Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr platform::Guid KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr platform::Guid KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr platform::Guid KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr platform::Guid KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Name identifiers of the streaming pins; the installation file names them.
inline constexpr platform::Guid pinName(uint8_t last) {
  return {0x13338D00u | last, 0x628F, 0x49FE, {0x98, 0x03, 0x4F, 0x02, 0xC3, 0xE1, 0x5A, 0x2F}};
}
}  // namespace guids

inline constexpr uint32_t KSPROPERTY_AUDIO_POSITION = 5;
// Smallest request and reply of the audio position property: a pin property request and two
// 64-bit offsets.
inline constexpr uint32_t kAudioPositionPropertyBytes = 24;
inline constexpr uint32_t kAudioPositionDataBytes = 16;

// Reference string and friendly name of the audio filter of a layout at a rate.
std::string audioReferenceString(Layout layout, int32_t hz);
std::string audioFriendlyName(Layout layout, int32_t hz);

// Streaming pin identifiers: render pair k is pin 4(k-1), capture pair k is pin 4(k-1)+2.
constexpr uint32_t renderPin(int pair) { return uint32_t(4 * (pair - 1)); }
constexpr uint32_t capturePin(int pair) { return uint32_t(4 * (pair - 1) + 2); }

// The descriptors a device publishes: one audio filter per layout family and rate,
// and the control filter (no pins, audio category only). They are the same for
// every device, so every device context publishes those of `shared()`.
struct FilterDescriptorSets {
  platform::KsFilterDescriptor audio[kFilterFamilies][kRates];
  platform::KsFilterDescriptor control;

  void build();
  // Built once, at the first call (from any thread), and never changed after.
  static const FilterDescriptorSets& shared();
  const platform::KsFilterDescriptor& audioFor(FilterFamily family, int32_t hz) const {
    return audio[int(family)][rateIndex(hz)];
  }
};

// --- streaming pins ----------------------------------------------------------------------

class DeviceContext;

// Each of a pin's three buffers: one FIFO's worth.
inline constexpr uint32_t kPinBufferBytes = 30720;
// The worker's pass period.
inline constexpr int64_t kPinPass100ns = 20000;  // 2 ms
// A render pin takes no frame while its FIFO already holds this much (480 frames of 16-bit
// stereo, 960 frames of 32-bit containers: 10 or 20 ms at 48000 Hz).
inline constexpr uint32_t kRenderQueueLimit16 = 1920;
inline constexpr uint32_t kRenderQueueLimit32 = 7680;
// Frame data one render pass can convert: the conversion buffer in 16-bit samples, or the
// packed 24-bit bytes that unpack into it.
inline constexpr uint32_t kRenderConvertMax16 = kPinBufferBytes;
inline constexpr uint32_t kRenderConvertMax24 = kPinBufferBytes / 4 * 3;
// A frame with more data than that is taken in pieces, one per pass, until it completes. A
// pass only takes data while the FIFO holds less than its limit, so a piece of the FIFO's
// capacity less the limit always fits and no piece is lost: 28800 bytes of 16-bit samples
// (7200 frames), or 17280 bytes of packed 24-bit samples (2880 frames, 23040 bytes unpacked).
inline constexpr uint32_t kRenderPiece16 = kPinBufferBytes - kRenderQueueLimit16;
inline constexpr uint32_t kRenderPiece24 = (kPinBufferBytes - kRenderQueueLimit32) / 4 * 3;
static_assert(kRenderPiece16 % 4 == 0 && kRenderPiece24 % 6 == 0, "pieces hold whole stereo frames");

// The result of a successful intersection.
inline constexpr uint32_t kIntersectionBytes = sizeof(platform::KsAudioDataFormat);

// One streaming pin instance: what its worker needs, owned through the pin's object bag.
// Allocated from non-paged memory at pin create; the worker allocates nothing.
struct PinContext {
  platform::KsPin* pin = nullptr;
  DeviceContext* device = nullptr;
  bool capture = false;  // data flows out of the filter
  int pair = 1;          // 1 to 4, from the pin identifier
  std::atomic<uint64_t> bytesMoved{0};  // frame bytes copied, in the pin's own format
  std::atomic<uint8_t> running{0};
  std::atomic<uint32_t> state{uint32_t(platform::KsState::Stop)};
  std::unique_ptr<platform::SystemThread> thread;
  std::atomic<uint8_t> exit{0};
  platform::PoolBlock conversion;  // render: the frame data in the mixer's container
  platform::PoolBlock take;        // capture: bytes taken from the FIFO
  platform::PoolBlock packing;     // capture: packed 24-bit samples
  // Render: the leading frame was too large for one pass and is being taken in pieces.
  bool piecing = false;
  // Render blocks lost because the FIFO had no room for them.
  std::atomic<uint32_t> droppedBlocks{0};
};

// The dispatch of every streaming pin.
extern const platform::KsPinDispatch kStreamingPinDispatch;

// Ordinary thread (pin create). Streaming pins (even identifiers) get a context, its buffers
// and a worker thread at real-time priority; the context goes into the pin's object bag,
// whose destructor stops and joins the thread. Pins with odd identifiers get nothing.
// STATUS_INSUFFICIENT_RESOURCES when memory or the thread cannot be had (nothing is left over).
NtStatus pinCreate(platform::KsPin& pin);
// Ordinary thread. The transitions of the state table; any other fails with
// STATUS_INVALID_DEVICE_REQUEST and changes nothing.
NtStatus pinSetDeviceState(platform::KsPin& pin, platform::KsState to, platform::KsState from);
// Ordinary thread. Intersection of a client's range with a streaming pin's range.
NtStatus intersectAudioRange(const platform::KsDataRange& callerRange, const platform::KsDataRange& pinRange,
                             uint8_t* buffer, uint32_t bufferSize, uint32_t& dataSize);
// Ordinary thread. The audio position property: both offsets are the pin's bytes moved.
NtStatus getAudioPosition(platform::KsPin* pin, uint8_t* data, uint32_t dataLength, uint32_t& dataSize);
NtStatus setAudioPosition(platform::KsPin* pin, const uint8_t* data, uint32_t dataLength, uint32_t& dataSize);

// The pin's context, or nullptr (odd pins, or before create).
inline PinContext* pinContext(platform::KsPin& pin) { return static_cast<PinContext*>(pin.context); }

// Pin worker (ordinary thread at real-time priority, or a test or renderer driving passes):
// one pass of the worker loop without its sleep. Does nothing while the pin is not running.
void pinWorkerPass(PinContext& pin);

// 32-bit containers to packed 24-bit little-endian samples: `bytes` / 4 samples, each s / 256
// (truncating toward zero). Returns the bytes written.
uint32_t packSamples24(const uint8_t* containers, uint32_t bytes, uint8_t* packed);
// Packed 24-bit samples to 32-bit containers, left-justified: `bytes` / 3 samples (a trailing
// partial sample is left out). Returns the bytes written.
uint32_t unpackSamples24(const uint8_t* packed, uint32_t bytes, uint8_t* containers);

}  // namespace norix::driver
