/*
 * Turns a client's request into work on one device. The control code picks a channel handler, the
 * command header at the start of the input picks the command, and the handler returns just a
 * status, which the dispatcher uses to complete the request unless it is pending. Replies go
 * straight into the request's output buffer. Rate and buffer settings are stored under the service
 * key before the context's fields change, while levels, effect switches and routing cells are
 * plain atomic stores.
 */
#include "driver/control.h"

#include <atomic>
#include <cstring>

#include "common/control_records.h"
#include "common/wire_format.h"
#include "driver/context.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

// The control-only test comes before any parsing, so such a device answers STATUS_UNSUCCESSFUL
// even to a request too short for its header.
NtStatus asioCommand(DeviceContext& context, IoRequest& request) {
  if (context.controlOnly()) return STATUS_UNSUCCESSFUL;
  CommandHeader header;
  if (!readRecord(request.input, request.inputLength, header)) return STATUS_BUFFER_TOO_SMALL;
  AsioService& asio = context.asio;
  // Open is handled ahead of the token record because its caller has no token yet. It gets the
  // request's handle, so that handleClosed can later end the connection that handle opened.
  if (header.command == ASIO_OPEN) return asio.open(context.kernel, request.handle, request.output, request.outputLength);
  // A command outside this range succeeds before the token is read, so it needs no more than the
  // header.
  const bool known = header.command >= ASIO_CLOSE && header.command <= ASIO_START;
  if (!known) return STATUS_SUCCESS;
  AsioTokenRequest tokenRequest;
  if (!readRecord(request.input, request.inputLength, tokenRequest)) return STATUS_BUFFER_TOO_SMALL;
  const uint32_t token = tokenRequest.token;
  switch (header.command) {
    case ASIO_CLOSE:
      return asio.close(token);
    case ASIO_READ:
      return asio.read(token, request.output, request.outputLength);
    case ASIO_WRITE:
      return asio.write(token, request.input, request.inputLength);
    case ASIO_WATCH:
      // Watch receives the whole request, not just its buffers. When it returns STATUS_PENDING,
      // dispatchControl leaves the request uncompleted.
      return asio.watch(token, request);
    case ASIO_START:
      return asio.start(token);
  }
  return STATUS_SUCCESS;
}

NtStatus wireCommand(DeviceContext& context, IoRequest& request) {
  CommandHeader header;
  if (!readRecord(request.input, request.inputLength, header)) return STATUS_BUFFER_TOO_SMALL;
  uint8_t* out = request.output;
  const uint32_t outLength = request.outputLength;
  switch (header.command) {
    case WIRE_REPORT_READ:
      if (out == nullptr || outLength < kReportReplyBytes) return STATUS_BUFFER_TOO_SMALL;
      return context.reportPort->reportRead(out);
    case WIRE_REPORT_WRITE: {
      if (out == nullptr || outLength < kReportBytes) return STATUS_BUFFER_TOO_SMALL;
      uint8_t reply[kReportReplyBytes] = {};
      // The report to send is taken from the output buffer, not the input. At least kReportBytes
      // must be there; whatever is missing up to kReportReplyBytes stays zero, and anything beyond
      // is ignored.
      std::memcpy(reply, out, outLength < kReportReplyBytes ? outLength : kReportReplyBytes);
      return context.reportPort->reportWrite(reply);
    }
    case 3:
    case 4:
      return STATUS_SUCCESS;
    case WIRE_PIPE_STATUS:
      if (out == nullptr || outLength < 4) return STATUS_BUFFER_TOO_SMALL;
      storeU32(out, context.reportPort->pipeStatus() ? 1 : 0);
      return STATUS_SUCCESS;
    case WIRE_CONTROL_TRANSFER: {
      WireControlTransferRequest record;
      if (!readRecord(request.input, request.inputLength, record)) return STATUS_BUFFER_TOO_SMALL;
      // The length is signed, so a negative value is refused before the cast can turn it into a
      // huge unsigned one.
      if (record.length < 0 || uint32_t(record.length) > kWireControlMaxData) return STATUS_INVALID_PARAMETER;
      return context.reportPort->controlTransfer(record);
    }
    case WIRE_GET_ROUTING:
      if (out == nullptr || outLength < kRoutingTableBytes) return STATUS_BUFFER_TOO_SMALL;
      // The mixer may read the table meanwhile; cells move one word at a time.
      for (size_t i = 0; i < kRoutingCells; ++i)
        storeU32(out + 4 * i, std::atomic_ref<uint32_t>(context.routing.cells[i]).load(std::memory_order_relaxed));
      return STATUS_SUCCESS;
    case WIRE_SET_ROUTING:
      // The table follows the 4-byte command, so cell 2 sits at input byte 12. The whole length is
      // checked before the first store, so a short request leaves the routing untouched.
      if (request.inputLength < 4 + kRoutingTableBytes) return STATUS_BUFFER_TOO_SMALL;
      // Each cell is replaced on its own, so the mixer may briefly see new cells beside old ones,
      // but never a half-written cell.
      for (size_t i = 0; i < kRoutingCells; ++i)
        std::atomic_ref<uint32_t>(context.routing.cells[i]).store(loadU32(request.input + 4 + 4 * i),
                                                                  std::memory_order_relaxed);
      return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// A stored setting that cannot be written fails its request with the store's status,
// and nothing changes: what the status shows is what the next start reads.
NtStatus formatSet(DeviceContext& context, int32_t item, int32_t value) {
  Kernel& kernel = context.kernel;
  const std::string& key = context.driver.registryPath();
  // The check and the change of a setting are one step for each client: a second client's
  // change, a removal or a start waits for it.
  std::unique_lock<std::mutex> lock(context.stateLock, std::defer_lock);
  // These items need the state lock, which changeRate and stopStreams expect to be held already.
  // The remaining items are single atomic stores and go without it. The lock is released on every
  // return.
  if (item == ITEM_SAMPLE_RATE || item == ITEM_ASIO_BUFFER || item == ITEM_USB_BUFFER ||
      item == ITEM_STOP_STREAMS || item == ITEM_RESET_ASIO)
    lock.lock();
  switch (item) {
    case ITEM_SAMPLE_RATE:
      // An invalid or unchanged rate reports success and does nothing: asking for 48000 while
      // running at 48000 neither writes the setting nor interrupts the streams.
      if (!validRate(value) || value == context.sampleRate) return STATUS_SUCCESS;
      if (const NtStatus stored = kernel.setDword(key, kRateValue, uint32_t(value)); !ntSuccess(stored)) return stored;
      context.reportedRate = value;
      context.sampleRate = value;
      // The ASIO service is reset before its rate field changes, and left alone if it already has
      // this rate.
      if (value != context.asio.rate) {
        context.asio.reset();
        context.asio.rate = value;
      }
      // This returns no status, so once the rate is stored the client gets success whatever
      // happens on the device side.
      context.changeRate(value);
      return STATUS_SUCCESS;
    case ITEM_ASIO_BUFFER:
      if (!validAsioBuffer(value) || value == context.reportedAsioBuffer) return STATUS_SUCCESS;
      if (const NtStatus stored = kernel.setDword(key, kAsioBufferValue, uint32_t(value)); !ntSuccess(stored))
        return stored;
      context.reportedAsioBuffer = value;
      // The check above used the reported size; this one uses the service's own, so a reset
      // happens just when that one really changes.
      if (value != context.asio.bufferFrames) {
        context.asio.reset();
        context.asio.bufferFrames = value;
      }
      return STATUS_SUCCESS;
    case ITEM_USB_BUFFER:
      if (!validUsbBuffer(value) || value == context.msPerTransfer) return STATUS_SUCCESS;
      if (const NtStatus stored = kernel.setDword(key, kUsbBufferValue, uint32_t(value)); !ntSuccess(stored))
        return stored;
      context.reportedUsbBufferMs = value;
      // No stream is stopped or restarted here; the change consists of these two fields.
      context.msPerTransfer = value;
      return STATUS_SUCCESS;
    case ITEM_STOP_STREAMS:
      context.stopStreams();
      return STATUS_SUCCESS;
    case ITEM_RESET_ASIO:
      context.asio.reset();
      return STATUS_SUCCESS;
    case ITEM_VOICE_CUT:
      // Any nonzero value switches the effect on and is stored as 1, so 5 and -1 act alike.
      context.voiceCut = value != 0;
      return STATUS_SUCCESS;
    case ITEM_DODGE:
      context.dodge = value != 0;
      return STATUS_SUCCESS;
    case ITEM_MIC_VOLUME:
    case ITEM_MUSIC_VOLUME:
    case ITEM_REC_VOLUME: {
      // Both ends of the range are accepted. A level outside it is dropped with success, and the
      // previous level stays.
      if (value < 0 || value > kFullLevel) return STATUS_SUCCESS;
      std::atomic<int32_t>& level = item == ITEM_MIC_VOLUME     ? context.micVolume
                                    : item == ITEM_MUSIC_VOLUME ? context.musicVolume
                                                                : context.recVolume;
      level = value;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

NtStatus formatCommand(DeviceContext& context, IoRequest& request) {
  CommandHeader header;
  if (!readRecord(request.input, request.inputLength, header)) return STATUS_BUFFER_TOO_SMALL;
  if (header.command == FORMAT_SET) {
    FormatRequest record;
    if (!readRecord(request.input, request.inputLength, record)) return STATUS_BUFFER_TOO_SMALL;
    // A failure here can come just from storing a setting, since refused values report success.
    if (const NtStatus status = formatSet(context, record.item, record.value); !ntSuccess(status)) return status;
  } else if (header.command == FORMAT_GET) {
    // The item follows the 4-byte command, hence 8 bytes. Items other than ITEM_STATUS succeed
    // with the output left unwritten.
    if (request.inputLength < 8) return STATUS_BUFFER_TOO_SMALL;
    if (loadI32(request.input + 4) == ITEM_STATUS) {
      if (!writeRecord(request.output, request.outputLength, context.status())) return STATUS_BUFFER_TOO_SMALL;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

NtStatus dispatchControl(DeviceContext& context, IoRequest& request) {
  NtStatus status;
  switch (request.controlCode) {
    case IOCTL_ASIO_CHANNEL:
      status = asioCommand(context, request);
      break;
    case IOCTL_WIRE_CHANNEL:
      status = wireCommand(context, request);
      break;
    case IOCTL_FORMAT_CHANNEL:
      status = formatCommand(context, request);
      break;
    default:
      // Returns directly, skipping the completion below, because the class driver's handler has
      // taken over the request.
      return context.ksDevice.defaultDeviceControl(request);
  }
  // A pending request is completed later by whoever holds it; completing it here as well would
  // finish it twice. The status is kept in a local, so the request is not touched after
  // completion.
  if (status != STATUS_PENDING) request.complete(status, 0);
  return status;
}

NtStatus DeviceContext::deviceControl(IoRequest& request) { return dispatchControl(*this, request); }

}  // namespace norix::driver
