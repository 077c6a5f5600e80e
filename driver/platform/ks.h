#pragma once
// The kernel-streaming class driver as the driver core sees it: the device record
// that owns a `DeviceContext`, filter factories published as device interfaces,
// the device lock, client requests, and the descriptors the factories publish.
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
