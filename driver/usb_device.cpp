/*
 * Brings a USB device from its first descriptor read to a running sample rate, one blocking
 * request at a time through sendSynchronous. readDeviceDescriptor stores the USB release that
 * configure and setRate branch on, so it has to run first. configure then selects the interfaces,
 * and each successful selection passes its pipes to recordPipes, which stores the handles,
 * endpoints and packet-size class that setRate and the isochronous streams use later.
 */
#include "driver/usb_device.h"

#include <cstring>

#include "common/wire_format.h"
#include "driver/usb_stream.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

void signalEvent(UsbRequest&, void* context) { static_cast<Event*>(context)->set(); }

// Walks descriptors by their own lengths; a length that is too short or runs past
// the end stops the walk, so a hostile configuration cannot move it outside.
const uint8_t* findInterface(const uint8_t* config, uint32_t length, uint8_t number, uint8_t alternate,
                             std::atomic<uint32_t>& malformed) {
  // The walk starts at the configuration descriptor itself, so with a 9-byte header the second
  // step looks at offset 9. The loop condition keeps the length and type bytes readable; the test
  // for at least 9 bytes does the same for the number and alternate bytes.
  uint32_t offset = 0;
  while (offset + 2 <= length) {
    const uint8_t descLength = config[offset];
    if (descLength < 2 || offset + descLength > length) {
      ++malformed;
      return nullptr;
    }
    if (config[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && descLength >= 9 && config[offset + 2] == number &&
        config[offset + 3] == alternate)
      return config + offset;
    offset += descLength;
  }
  return nullptr;
}

constexpr uint8_t kSetCur = 1;
constexpr uint16_t kSamplingFreqControl = 0x0100;
constexpr uint16_t kClockEntityIndex = 0x2900;  // clock entity 0x29 on interface 0

}  // namespace

NtStatus sendSynchronous(Kernel& kernel, UsbBus& bus, UsbRequest& request, int64_t timeout100ns) {
  if (atRaisedLevel()) return STATUS_ACCESS_DENIED;
  std::unique_ptr<Event> done = kernel.createEvent();
  if (!done) return STATUS_INSUFFICIENT_RESOURCES;
  // The completion sets an event owned by this call, so request and event must both outlive the
  // transfer.
  request.completion = &signalEvent;
  request.completionContext = done.get();
  const NtStatus submitted = bus.submit(request);
  if (submitted != STATUS_PENDING) return submitted;
  if (done->wait(timeout100ns) != STATUS_SUCCESS) {
    // Cancelling only asks for the end of the transfer. Returning before the second wait would let
    // the completion write to a request and an event that are already gone.
    bus.cancel(request);
    done->wait(kNoTimeout);
  }
  return request.urb.status;
}

UsbDevice::UsbDevice(Kernel& k, UsbBus& b, InputSink& s, OutPacketList& filled, OutPacketList& free,
                     std::atomic<int32_t>& ms)
    : kernel(k), bus(b), sink(s), filledPackets(filled), freePackets(free), msPerTransfer(ms) {}

// Destroying the streams cancels and drains their transfers through kernel and bus, so both must
// outlive this object.
UsbDevice::~UsbDevice() { destroyStreams(); }

NtStatus UsbDevice::readDeviceDescriptor(uint8_t (&descriptor)[kDeviceDescriptorBytes]) {
  UsbRequest request{};
  request.urb.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.urb.descriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  request.urb.buffer = descriptor;
  request.urb.bufferLength = kDeviceDescriptorBytes;
  std::memset(descriptor, 0, kDeviceDescriptorBytes);
  const NtStatus status = sendSynchronous(kernel, bus, request, kDescriptorTimeout100ns);
  if (!ntSuccess(status)) return status;
  // After completion bufferLength holds the count really transferred; the release and ids are
  // stored only from a full 18-byte answer.
  if (request.urb.bufferLength < kDeviceDescriptorBytes) {
    ++malformedDescriptors;
    return STATUS_UNSUCCESSFUL;
  }
  usbRelease = loadU16(descriptor + 2);
  vendorId = loadU16(descriptor + 8);
  productId = loadU16(descriptor + 10);
  return STATUS_SUCCESS;
}

NtStatus UsbDevice::configure() {
  uint8_t header[kConfigHeaderBytes] = {};
  UsbRequest request{};
  request.urb.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.urb.descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  request.urb.descriptorIndex = 0;
  request.urb.buffer = header;
  request.urb.bufferLength = sizeof header;
  NtStatus status = sendSynchronous(kernel, bus, request, kDescriptorTimeout100ns);
  if (!ntSuccess(status)) return status;
  const uint16_t totalLength = loadU16(header + 2);
  // The zeroed header makes a short answer fail here instead of yielding a random total length for
  // the allocation below.
  if (request.urb.bufferLength < kConfigHeaderBytes || totalLength < kConfigHeaderBytes ||
      header[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    ++malformedDescriptors;
    return STATUS_UNSUCCESSFUL;
  }

  configDescriptor_ = PoolBlock(kernel, totalLength);
  if (!configDescriptor_) return STATUS_INSUFFICIENT_RESOURCES;
  request = UsbRequest{};
  request.urb.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.urb.descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  request.urb.buffer = configDescriptor_.data();
  request.urb.bufferLength = totalLength;
  status = sendSynchronous(kernel, bus, request, kDescriptorTimeout100ns);
  if (!ntSuccess(status)) return status;
  // Only what the device really sent is parsed.
  configLength_ = request.urb.bufferLength < totalLength ? request.urb.bufferLength : totalLength;
  if (configLength_ < totalLength) ++malformedDescriptors;

  const uint8_t* config = configDescriptor_.data();
  // Byte 4 of a configuration descriptor is its interface count.
  const uint8_t announced = configLength_ >= 5 ? config[4] : 0;
  UsbInterfaceInfo interfaces[kMaxConfigInterfaces] = {};
  uint32_t found = 0;
  // Interface numbers may have gaps, so each possible number is looked up until the announced
  // count is found: with interfaces 0, 1 and 4, the loop ends after number 4. A broken descriptor
  // is counted again for every lookup that reaches it.
  for (uint32_t number = 0; number <= 255 && found < announced; ++number) {
    if (findInterface(config, configLength_, uint8_t(number), 0, malformedDescriptors) == nullptr) continue;
    // Tested before the write, so the array is never overrun and the extra interface is counted as
    // malformed.
    if (found == kMaxConfigInterfaces) {
      ++malformedDescriptors;
      break;
    }
    interfaces[found].interfaceNumber = uint8_t(number);
    interfaces[found].alternateSetting = 0;
    ++found;
  }
  interfaceCount = uint8_t(found);

  request = UsbRequest{};
  request.urb.function = URB_FUNCTION_SELECT_CONFIGURATION;
  request.urb.configurationDescriptor = config;
  request.urb.configurationDescriptorLength = configLength_;
  request.urb.interfaces = interfaces;
  request.urb.interfaceCount = found;
  status = sendSynchronous(kernel, bus, request, kNoTimeout);
  if (!ntSuccess(status)) return status;

  if (found < 2) {
    controlOnly = true;
    return selectInterface(0, 0);
  }
  controlOnly = false;
  // The order of the two streaming interfaces depends on the release, and only the second
  // selection's result is kept.
  if (usbRelease == kUsb10Release) {
    selectInterface(2, 1);
    status = selectInterface(1, 1);
  } else {
    selectInterface(1, 1);
    status = selectInterface(2, 1);
  }
  if (found > 3) status = selectInterface(4, 0);
  return status;
}

NtStatus UsbDevice::selectInterface(uint8_t number, uint8_t alternate) {
  UsbInterfaceInfo info{};
  info.interfaceNumber = number;
  info.alternateSetting = alternate;
  // These two fields are inputs to the request and must be set before it is sent; the handles and
  // endpoint data are read from the same structure afterwards.
  for (UsbPipeInfo& pipe : info.pipes) {
    pipe.maximumTransferSize = kMaxTransferUnlimited;
    pipe.pipeFlags = kPipeFlagsRequested;
  }
  UsbRequest request{};
  request.urb.function = URB_FUNCTION_SELECT_INTERFACE;
  request.urb.interfaces = &info;
  request.urb.interfaceCount = 1;
  const NtStatus status = sendSynchronous(kernel, bus, request, kNoTimeout);
  // A failed selection leaves the previously recorded pipes untouched.
  if (ntSuccess(status)) recordPipes(info);
  return status;
}

void UsbDevice::recordPipes(const UsbInterfaceInfo& info) {
  uint32_t pipes = info.numberOfPipes;
  if (pipes > kMaxPipesPerInterface) {
    ++malformedDescriptors;
    pipes = kMaxPipesPerInterface;
  }
  for (uint32_t i = 0; i < pipes; ++i) {
    const UsbPipeInfo& pipe = info.pipes[i];
    const bool in = (pipe.endpointAddress & 0x80) != 0;
    bool recorded = false;
    // Audio pipes of 80 bytes or less are neither recorded nor reset. If several pipes qualify in
    // one direction, the last one wins.
    if (info.interfaceClass == USB_CLASS_AUDIO && pipe.maximumPacketSize >= kStreamingMinPacket) {
      if (in) {
        inputEndpoint = pipe.endpointAddress;
        inputPipe = pipe.handle;
        inputMaxPacket = pipe.maximumPacketSize;
        if (pipe.maximumPacketSize == kLargeInputPacket) packetSizeClass = 4;
      } else {
        outputEndpoint = pipe.endpointAddress;
        outputPipe = pipe.handle;
      }
      recorded = true;
    } else if (info.interfaceClass == USB_CLASS_HID) {
      (in ? interruptInPipe : interruptOutPipe) = pipe.handle;
      recorded = true;
    }
    if (recorded) resetPipe(pipe.handle);
  }
}

NtStatus UsbDevice::resetPipe(PipeHandle pipe) {
  if (atRaisedLevel()) return STATUS_ACCESS_DENIED;
  UsbRequest request{};
  request.urb.function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  request.urb.pipe = pipe;
  return sendSynchronous(kernel, bus, request, kResetPipeTimeout100ns);
}

NtStatus UsbDevice::classRequest(uint16_t function, uint16_t index, const uint8_t* data, uint32_t length) {
  // The payload holds 4 bytes, so length must not exceed 4; setRate passes 3 or 4.
  uint8_t payload[4] = {};
  std::memcpy(payload, data, length);
  UsbRequest request{};
  request.urb.function = function;
  request.urb.transferFlags = 0;  // host to device
  request.urb.requestTypeReservedBits = 0;
  request.urb.request = kSetCur;
  request.urb.value = kSamplingFreqControl;
  request.urb.index = index;
  request.urb.buffer = payload;
  request.urb.bufferLength = length;
  return sendSynchronous(kernel, bus, request, kSetRateTimeout100ns);
}

NtStatus UsbDevice::setRate(uint32_t hz) {
  // Checked here as well as in sendSynchronous, because the settling delay below would otherwise
  // still be reached at raised level.
  if (atRaisedLevel()) return STATUS_ACCESS_DENIED;
  uint8_t value[4];
  if (usbRelease >= kUsb20Release) {
    storeU32(value, hz);
    return classRequest(URB_FUNCTION_CLASS_INTERFACE, kClockEntityIndex, value, 4);
  }
  storeU32(value, hz);
  // Older devices take the rate per endpoint in three bytes, enough for 48000 (0xBB80). The output
  // result is dropped; the caller sees the input's.
  classRequest(URB_FUNCTION_CLASS_ENDPOINT, outputEndpoint, value, 3);
  // Devices with 384-byte input packets take their input clock from a shifted request.
  uint32_t inputHz = hz;
  // Both tests look at hz, so one substitution cannot trigger the other: 48000 sends 49000 to the
  // input while the output keeps 48000. Other rates pass unchanged.
  if (packetSizeClass == 4) {
    if (hz == 48000) inputHz = 49000;
    if (hz == 44100) inputHz = 42000;
  }
  storeU32(value, inputHz);
  const NtStatus status = classRequest(URB_FUNCTION_CLASS_ENDPOINT, inputEndpoint, value, 3);
  // The delay runs whether or not the requests succeeded, and only on this endpoint path.
  kernel.delay(kRateSettleDelay100ns);
  return status;
}

}  // namespace norix::driver
