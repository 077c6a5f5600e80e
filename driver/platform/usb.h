#pragma once
// The USB bus as the driver core sees it: request blocks submitted to the
// device's bus driver, each completed once through its completion routine.
// Synchronous requests are built by the core on top of `submit` and an event.
#include <cstdint>

#include "common/ntstatus.h"

namespace norix::platform {

// Request-block function codes of the platform's USB interface. A passed-through
// control transfer carries one of the vendor or class codes unchanged.
enum UrbFunction : uint16_t {
  URB_FUNCTION_SELECT_CONFIGURATION = 0x0000,
  URB_FUNCTION_SELECT_INTERFACE = 0x0001,
  URB_FUNCTION_ABORT_PIPE = 0x0002,
  URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009,
  URB_FUNCTION_ISOCH_TRANSFER = 0x000A,
  URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B,
  URB_FUNCTION_VENDOR_DEVICE = 0x0017,
  URB_FUNCTION_VENDOR_INTERFACE = 0x0018,
  URB_FUNCTION_VENDOR_ENDPOINT = 0x0019,
  URB_FUNCTION_CLASS_DEVICE = 0x001A,
  URB_FUNCTION_CLASS_INTERFACE = 0x001B,
  URB_FUNCTION_CLASS_ENDPOINT = 0x001C,
  URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E,
  URB_FUNCTION_CLASS_OTHER = 0x001F,
  URB_FUNCTION_VENDOR_OTHER = 0x0020,
};

// Transfer flags.
inline constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 0x01;
inline constexpr uint32_t USBD_SHORT_TRANSFER_OK = 0x02;
inline constexpr uint32_t USBD_START_ISO_TRANSFER_ASAP = 0x04;

// Descriptor types.
inline constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 1;
inline constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
inline constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 4;
inline constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

inline constexpr uint8_t USB_CLASS_AUDIO = 1;
inline constexpr uint8_t USB_CLASS_HID = 3;

enum class PipeType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// Opaque handle of an open pipe; 0 is no pipe.
using PipeHandle = uint32_t;

// Pipe flags asked for at interface selection.
inline constexpr uint32_t kPipeFlagsRequested = 0x0C;
// Maximum transfer size asked for at interface selection: unlimited.
inline constexpr uint32_t kMaxTransferUnlimited = 0xFFFFFFFF;

struct UsbPipeInfo {
  uint8_t endpointAddress;  // bit 7 set: device to host
  PipeType type;
  uint16_t maximumPacketSize;
  uint8_t interval;
  uint32_t maximumTransferSize;
  uint32_t pipeFlags;
  PipeHandle handle;
};

inline constexpr int kMaxPipesPerInterface = 16;

// One interface of a selection: the caller fills number, alternate setting and
// the pipes' requested sizes and flags; the bus fills class codes and pipes.
struct UsbInterfaceInfo {
  uint8_t interfaceNumber;
  uint8_t alternateSetting;
  uint8_t interfaceClass;
  uint8_t interfaceSubClass;
  uint8_t interfaceProtocol;
  uint8_t numberOfPipes;
  UsbPipeInfo pipes[kMaxPipesPerInterface];
};

inline constexpr int kMaxConfigInterfaces = 32;

struct IsoPacketDescriptor {
  uint32_t offset;
  uint32_t length;  // filled by the bus for input transfers
  NtStatus status;
};

// Room for 80 packet descriptors, as the driver's transfer-request buffers have.
inline constexpr uint32_t kMaxIsoPackets = 80;

// A USB request block. Only the fields of its function are meaningful.
struct Urb {
  uint16_t function;
  NtStatus status;  // final status, set by the bus before the completion runs
  uint32_t transferFlags;
  PipeHandle pipe;

  // Get descriptor.
  uint8_t descriptorType;
  uint8_t descriptorIndex;
  uint16_t languageId;

  // Vendor and class requests.
  uint8_t requestTypeReservedBits;
  uint8_t request;
  uint16_t value;
  uint16_t index;

  // Data of descriptor, control, interrupt and isochronous transfers.
  void* buffer;
  uint32_t bufferLength;  // on completion: bytes moved

  // Select configuration: the whole configuration descriptor and the interfaces
  // to configure (nullptr descriptor: unconfigure). The bus fills each interface.
  const uint8_t* configurationDescriptor;
  uint32_t configurationDescriptorLength;
  UsbInterfaceInfo* interfaces;
  uint32_t interfaceCount;
  // Select interface: one interface in `interfaces[0]`.

  // Isochronous transfers.
  uint32_t startFrame;
  uint32_t numberOfPackets;
  uint32_t errorCount;
  IsoPacketDescriptor packets[kMaxIsoPackets];
};

struct UsbRequest;
// Runs once per submitted request, in the completion context.
using UsbCompletionRoutine = void (*)(UsbRequest& request, void* context);

// A reusable request: the request block plus its completion.
struct UsbRequest {
  Urb urb;
  UsbCompletionRoutine completion;
  void* completionContext;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;

  // Any context; never waits. Passes the request to the bus driver. STATUS_PENDING
  // when the bus took it: its completion runs exactly once, possibly before this
  // returns (on the calling thread, at raised level). Any other status: the bus
  // refused it, and no completion runs.
  virtual NtStatus submit(UsbRequest& request) = 0;

  // Any context; never waits. Ends a submitted request early: its completion runs
  // with STATUS_CANCELLED. Does nothing to a request that already completed.
  virtual void cancel(UsbRequest& request) = 0;
};

}  // namespace norix::platform
