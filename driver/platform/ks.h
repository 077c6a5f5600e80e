#pragma once
// The kernel-streaming class driver as the driver core sees it: the device record
// that owns a `DeviceContext`, filter factories published as device interfaces,
// the device lock, client requests, and the descriptors the factories publish.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/ntstatus.h"
#include "driver/platform/usb.h"

namespace norix::platform {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  friend bool operator==(const Guid&, const Guid&) = default;
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string toString() const {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
  }
};

enum class KsDataFlow : uint8_t { In = 1, Out = 2 };
enum class KsCommunication : uint8_t { None = 0, Sink = 1, Source = 2, Both = 3, Bridge = 4 };

struct KsDataRange {
  Guid majorFormat;
  Guid subFormat;
  Guid specifier;
  uint32_t maximumChannels;
  uint32_t minimumBitsPerSample;
  uint32_t maximumBitsPerSample;
  uint32_t minimumSampleFrequency;
  uint32_t maximumSampleFrequency;
};

// --- pins ----------------------------------------------------------------------------------
//
// A pin instance is the class driver's object; the driver core sees it through `KsPin` and
// handles it through the `KsPinDispatch` of its descriptor. Hosts implement `KsPin` (the JACK
// bridge feeds it queued frames; tests keep frames in memory).

// Kernel-streaming pin states, numbered as the class driver numbers them.
enum class KsState : uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };

// The leading-edge stream pointer of a pin, handed out locked: the oldest frame of the pin's
// queue that is not complete yet, seen at the pointer's offset. The offset is the one of the
// pin's data flow: the input offset of a render pin (data flows into the filter), the output
// offset of a capture pin. While locked, the frame's memory is the driver's to read or write.
class KsStreamPointer {
 public:
  // Locked pointer only. The current frame's bytes at the pointer's offset.
  virtual uint8_t* data() = 0;
  // Locked pointer only. Bytes left in the current frame from the offset; 0 for a frame with
  // no room or data left.
  virtual uint32_t remaining() = 0;
  // Locked pointer only. Moves the offset on by `bytes` (at most remaining()). Advancing by
  // the remaining count completes the frame: it leaves the queue, and the pointer moves on
  // to the next frame (if any).
  virtual void advance(uint32_t bytes) = 0;
  // Unlocks the pointer without ejecting its frame; the pointer must not be used after this.
  virtual void unlock() = 0;

 protected:
  ~KsStreamPointer() = default;
};

// Frees an item of a pin's object bag; runs when the pin closes.
using KsObjectBagFree = void (*)(void* item);

// One pin instance, as the class driver owns it.
class KsPin {
 public:
  // Any context.
  virtual uint32_t id() const = 0;
  virtual KsDataFlow dataFlow() const = 0;
  // Any context. The context the driver keeps for the device the pin's filter belongs to.
  virtual void* deviceContext() const = 0;

  // Ordinary thread, from the pin's create routine. Puts `item` into the pin's object bag:
  // `free` runs on it once when the pin closes (on an ordinary thread, never on a thread the
  // item itself started). STATUS_INSUFFICIENT_RESOURCES when the bag cannot take it; `free`
  // does not run then.
  virtual NtStatus addToObjectBag(void* item, KsObjectBagFree free) = 0;

  // Ordinary thread (the driver's pin worker); never waits for a client. The leading-edge
  // stream pointer, locked, or nullptr (and nothing locked) when the queue holds no frame.
  virtual KsStreamPointer* leadingEdge() = 0;

  // The driver's pin context; nullptr until its create routine sets it.
  void* context = nullptr;

 protected:
  ~KsPin() = default;
};

// Records of the format negotiation, as they lie in the client's buffers: a data format header
// followed by the wave format. Little-endian, packed as the clients pack them.
#pragma pack(push, 1)
struct KsDataFormatHeader {
  uint32_t formatSize;  // bytes of the whole format, header included
  uint32_t flags;
  uint32_t sampleSize;  // bytes of one sample frame
  uint32_t reserved;
  Guid majorFormat;
  Guid subFormat;
  Guid specifier;
};
struct WaveFormatExtensible {
  uint16_t formatTag;  // 0xFFFE: extensible
  uint16_t channels;
  uint32_t samplesPerSec;
  uint32_t avgBytesPerSec;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint16_t extraSize;  // bytes that follow this field: 22
  uint16_t validBitsPerSample;
  uint32_t channelMask;
  Guid subFormat;
};
struct KsAudioDataFormat {
  KsDataFormatHeader header;
  WaveFormatExtensible wave;
};
struct KsAudioPosition {
  uint64_t playOffset;   // bytes
  uint64_t writeOffset;  // bytes
};
#pragma pack(pop)
static_assert(sizeof(Guid) == 16);
static_assert(sizeof(KsDataFormatHeader) == 64);
static_assert(offsetof(KsDataFormatHeader, sampleSize) == 8);
static_assert(offsetof(KsDataFormatHeader, majorFormat) == 16);
static_assert(offsetof(KsDataFormatHeader, specifier) == 48);
static_assert(sizeof(WaveFormatExtensible) == 40);
static_assert(offsetof(WaveFormatExtensible, blockAlign) == 12);
static_assert(offsetof(WaveFormatExtensible, extraSize) == 16);
static_assert(offsetof(WaveFormatExtensible, channelMask) == 20);
static_assert(offsetof(WaveFormatExtensible, subFormat) == 24);
static_assert(sizeof(KsAudioDataFormat) == 104);
static_assert(offsetof(KsAudioDataFormat, wave) == 64);
static_assert(sizeof(KsAudioPosition) == 16);
static_assert(offsetof(KsAudioPosition, writeOffset) == 8);

inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr uint32_t SPEAKER_FRONT_RIGHT = 0x2;

// Routines the driver provides for the pins of a descriptor. The class driver calls them on
// ordinary threads (client requests and its own state handling) and serialises the calls for
// one pin instance. A routine left nullptr means the class driver's default.
struct KsPinDispatch {
  // A new pin instance, before any other call for it. A failure status refuses the instance
  // (the class driver then frees the pin's object bag). Closing has no routine of its own: the
  // driver puts what it must free into the pin's object bag.
  NtStatus (*create)(KsPin& pin);
  // The class driver moves the pin from `from` to `to`. A failure status leaves the pin in `from`.
  NtStatus (*setDeviceState)(KsPin& pin, KsState to, KsState from);
  // The class driver has new frames for the pin.
  NtStatus (*process)(KsPin& pin);
  // A client sets the pin's data format (already matched against the pin's data ranges).
  NtStatus (*setDataFormat)(KsPin& pin, const KsDataRange& range);
  // Data intersection of a client's range against one of the pin's ranges: writes the format
  // into `buffer` (`bufferSize` bytes, nullptr when 0) and sets `dataSize` to the bytes it
  // wrote or needs. STATUS_BUFFER_OVERFLOW (size query), STATUS_BUFFER_TOO_SMALL or
  // STATUS_NO_MATCH when it did not write a format.
  NtStatus (*intersect)(const KsDataRange& callerRange, const KsDataRange& pinRange, uint8_t* buffer,
                        uint32_t bufferSize, uint32_t& dataSize);
};

// One property of a pin's automation table. The class driver matches a request's set and id,
// refuses requests shorter than the minimum sizes, and calls the handler. `pin` is nullptr
// when the request reached the handler without a pin. `dataSize` is the reply size reported
// to the client.
struct KsPropertyItem {
  Guid propertySet;
  uint32_t id;
  uint32_t minPropertyBytes;
  uint32_t minDataBytes;
  NtStatus (*get)(KsPin* pin, uint8_t* data, uint32_t dataLength, uint32_t& dataSize);
  NtStatus (*set)(KsPin* pin, const uint8_t* data, uint32_t dataLength, uint32_t& dataSize);
};

struct KsPinDescriptor {
  uint32_t id;
  KsDataFlow dataFlow;
  KsCommunication communication;
  Guid category;
  Guid name;
  uint32_t flags;
  uint32_t instancesPossible;
  uint32_t instancesNecessary;
  bool streaming;  // false for bridge pins
  std::vector<KsDataRange> dataRanges;
  // Streaming pins only; bridge pins are never instantiated.
  const KsPinDispatch* dispatch = nullptr;
  std::vector<KsPropertyItem> properties;
};

struct KsNodeDescriptor {
  Guid type;
};

// Topology connection; kFilterNode in a node field names a filter pin.
inline constexpr uint32_t kFilterNode = 0xFFFFFFFF;
struct KsConnection {
  uint32_t fromNode;
  uint32_t fromNodePin;
  uint32_t toNode;
  uint32_t toNodePin;
};

struct KsFilterDescriptor {
  std::vector<Guid> categories;
  std::vector<KsPinDescriptor> pins;
  std::vector<KsNodeDescriptor> nodes;
  std::vector<KsConnection> connections;
};

// A client's device-control request. The buffers are the caller's own: lengths
// are what the caller passed and nothing beyond them may be touched.
class IoRequest {
 public:
  virtual ~IoRequest() = default;

  uint32_t controlCode = 0;
  const uint8_t* input = nullptr;
  uint32_t inputLength = 0;
  uint8_t* output = nullptr;
  uint32_t outputLength = 0;
  // The open handle the request came through (its file object on the original
  // platform): one value for every request of a handle, 0 when there is none.
  uint64_t handle = 0;

  using CancelRoutine = void (*)(IoRequest& request, void* context);

  // Ordinary thread. Keeps the request pending with `routine` as its cancel
  // routine. false when the request was cancelled already: the routine is not
  // installed and the caller completes the request itself.
  virtual bool pendWithCancel(CancelRoutine routine, void* context) = 0;

  // Any context, once per request: ends it with its status and information value.
  virtual void complete(NtStatus status, uint32_t information) = 0;
};

using FilterFactoryHandle = uint32_t;  // 0: none

// The class driver's device record of one plugged device.
class KsDevice {
 public:
  virtual ~KsDevice() = default;

  // The physical device on the bus; requests go there.
  virtual UsbBus& usb() = 0;

  // Ordinary thread. The device's hardware identifiers, most specific first, and
  // the name of its hardware registry key (the instance part of its Enum path).
  virtual std::vector<std::string> hardwareIds() = 0;
  virtual std::string hardwareKeyName() = 0;

  // Ordinary thread. Publishes a filter factory for `descriptor` (which must stay
  // alive until the factory is freed) under `referenceString`, one device
  // interface per category of the descriptor; its interfaces start disabled.
  virtual NtStatus createFilterFactory(const KsFilterDescriptor& descriptor, std::string_view referenceString,
                                       FilterFactoryHandle& factory) = 0;
  // Ordinary thread. A string value in the factory's device-interface registry key.
  virtual NtStatus setInterfaceValue(FilterFactoryHandle factory, std::string_view name, std::string_view value) = 0;
  virtual NtStatus setInterfacesEnabled(FilterFactoryHandle factory, bool enabled) = 0;
  // Ordinary thread. Removes the factory's create items; the handle is gone after this.
  virtual void freeFactory(FilterFactoryHandle factory) = 0;

  // Ordinary thread. The class driver's device lock, held around filter changes.
  virtual void acquireDevice() = 0;
  virtual void releaseDevice() = 0;

  // Ordinary thread. Shutdown notification of the functional device object.
  virtual void registerShutdownNotification() = 0;
  virtual void unregisterShutdownNotification() = 0;

  // Ordinary thread. The class driver's own handling of a device-control request
  // the driver does not take: it completes the request and returns its status.
  virtual NtStatus defaultDeviceControl(IoRequest& request) = 0;
};

}  // namespace norix::platform
