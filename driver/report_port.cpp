#include "driver/report_port.h"

#include <cstring>

#include "driver/usb_device.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

// The request kinds a passed-through control transfer may carry: the vendor and
// class request blocks. Any other function code would make the bus read fields
// (pipes, configurations, packet tables) that the record never sets, so a client
// could unconfigure the device or point the bus at nothing.
bool isVendorOrClassRequest(uint8_t kind) {
  switch (kind) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return true;
    default:
      return false;
  }
}

}  // namespace

NtStatus ReportPort::controlTransfer(const WireControlTransferRequest& record) {
  // Ordinary thread. Fields are copied first: the record is the caller's buffer.
  const uint8_t kind = record.requestKind;
  const uint8_t code = record.request;
  const uint16_t value = record.value;
  const uint16_t index = record.index;
  const int32_t length = record.length;
  const bool deviceToHost = record.direction != 0;
  uint8_t data[kWireControlMaxData];
  std::memcpy(data, record.data, sizeof data);

  if (atRaisedLevel()) return STATUS_ACCESS_DENIED;
  if (length < 0 || uint32_t(length) > kWireControlMaxData || !isVendorOrClassRequest(kind))
    return STATUS_INVALID_PARAMETER;

  PoolBlock buffer;
  if (length != 0) {
    buffer = PoolBlock(kernel_, uint32_t(length));  // zeroed
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (!deviceToHost) std::memcpy(buffer.data(), data, uint32_t(length));
  }

  UsbRequest request{};
  Urb& urb = request.urb;
  urb.function = kind;
  urb.transferFlags = deviceToHost ? USBD_TRANSFER_DIRECTION_IN : 0;
  urb.requestTypeReservedBits = 0;
  urb.request = code;
  urb.value = value;
  urb.index = index;
  urb.buffer = length != 0 ? buffer.data() : nullptr;
  urb.bufferLength = uint32_t(length);
  // What the device returns is discarded with the buffer: the reply stays untouched.
  return sendSynchronous(kernel_, bus_, request, kControlTransferTimeout100ns);
}

NtStatus ReportPort::reportRead(uint8_t* reply) {
  // Ordinary thread.
  const PipeHandle pipe = interruptIn_;
  if (pipe == 0) return STATUS_INSUFFICIENT_RESOURCES;
  PoolBlock buffer(kernel_, kReportBufferBytes);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;

  UsbRequest request{};
  Urb& urb = request.urb;
  urb.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb.pipe = pipe;
  urb.transferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  urb.buffer = buffer.data();
  urb.bufferLength = kReportBytes;
  const NtStatus status = sendSynchronous(kernel_, bus_, request, kReportReadTimeout100ns);
  if (status != STATUS_SUCCESS || urb.bufferLength != kReportBytes) return STATUS_UNSUCCESSFUL;
  // The report, then the zeros behind it.
  std::memcpy(reply, buffer.data(), kReportReplyBytes);
  return STATUS_SUCCESS;
}

NtStatus ReportPort::reportWrite(const uint8_t* replyFirst64) {
  // Ordinary thread.
  const PipeHandle pipe = interruptOut_;
  if (pipe == 0) return STATUS_INSUFFICIENT_RESOURCES;
  PoolBlock buffer(kernel_, kReportBufferBytes);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer.data(), replyFirst64, kReportReplyBytes);

  UsbRequest request{};
  Urb& urb = request.urb;
  urb.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb.pipe = pipe;
  urb.transferFlags = USBD_SHORT_TRANSFER_OK;
  urb.buffer = buffer.data();
  urb.bufferLength = kReportBytes;
  const NtStatus status = sendSynchronous(kernel_, bus_, request, kReportWriteTimeout100ns);
  if (status != STATUS_SUCCESS || urb.bufferLength != kReportBytes) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

}  // namespace norix::driver
