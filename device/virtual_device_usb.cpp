// Enumeration, pipes and the control requests of the virtual device: descriptors,
// configuration and interface selection, the audio class's sample-rate requests, firmware download.
#include <algorithm>
#include <cstring>

#include "device/virtual_device_impl.h"

namespace norix::device {

// Returns enumeration, rates and sessions to their starting values. Queued requests are not
// touched here; completeAll is what ends those.
void VirtualDevice::Impl::resetDeviceState() {
  configured = false;
  // -1 marks an interface with no setting selected, and selectInterface refuses such an interface.
  std::fill(std::begin(currentAlternate), std::end(currentAlternate), -1);
  for (Pipe& p : pipes) p = Pipe{};
  std::fill(std::begin(stalled), std::end(stalled), false);
  // The rates are in Hz and drive the streams; the codes are what audio10Request reports back.
  // They differ on the input side when the model uses shifted codes.
  inputRate = outputRate = inputRateCode = outputRateCode = options.initialRate;
  if (model.shiftedInputRateCodes) inputRateCode = shiftedCode(options.initialRate);
  accumulator = 0;
  inputSession = outputSession = false;
  inputRecords.clear();
  dfuState = mode == DeviceMode::Firmware ? kDfuIdle : kDfuAppIdle;
  for (uint32_t c = 0; c < kMaxChannels; ++c) generators[c].setRate(inputRate);
}

// The configuration is parsed from the very bytes the host reads, so the pipes opened later match
// the published endpoints. It has to run again when the model, mode, hid or usbRelease changes,
// and the parse must follow the build.
void VirtualDevice::Impl::build() {
  descriptors = buildDescriptors(model, mode, hid, usbRelease);
  parsed = parseConfiguration(descriptors.configuration.data(), descriptors.configuration.size());
}

// Empties the queues into `out` without delivering anything. A transfer waiting in a done queue
// already had a result, which `status` replaces.
void VirtualDevice::Impl::completeAll(NtStatus status, Completions& out) {
  auto drain = [&](auto& queue) {
    while (!queue.empty()) {
      UsbRequest* r = queue.front().request;
      r->urb.status = status;
      out.add(r);
      queue.popFront();
    }
  };
  drain(inPending);
  drain(inDone);
  drain(outPending);
  drain(outDone);
  drain(lateControl);
  while (!reads.empty()) {
    reads.front()->urb.status = status;
    reads.front()->urb.bufferLength = 0;
    out.add(reads.front());
    reads.popFront();
  }
}

// The low byte of a handle picks the slot, and the whole handle must then match. A handle from
// before a reopen finds the same slot but fails the comparison, so it yields nullptr.
Pipe* VirtualDevice::Impl::findPipe(PipeHandle handle) {
  Pipe& p = pipes[addressSlot(uint8_t(handle & 0xFF))];
  return p.open && p.handle == handle ? &p : nullptr;
}

PipeHandle VirtualDevice::Impl::openPipe(const ParsedEndpoint& ep, uint8_t interfaceNumber, Completions& out) {
  Pipe& p = pipes[addressSlot(ep.address)];
  // Must come before the new handle is stored: closePipe cancels by the old handle, and transfers
  // still carrying it could not be found afterwards.
  if (p.open) closePipe(p, out);
  p.open = true;
  p.address = ep.address;
  // The low two bits of the endpoint attributes hold the transfer type.
  p.type = PipeType(ep.attributes & 0x03);
  p.maxPacket = ep.maxPacket;
  p.interval = ep.interval;
  p.interfaceNumber = interfaceNumber;
  ++pipeOpens;
  // Generation, open counter and address share one value: generation 1, fifth open, address 0x81
  // gives 0x01000581. The counter makes a reopened endpoint's handle differ from its last one,
  // until its 16 bits wrap.
  p.handle = (generation & 0xFF) << 24 | (pipeOpens & 0xFFFF) << 8 | ep.address;
  // A new isochronous input stream starts its packet sizes without a fraction left over from the
  // last one.
  if (p.type == PipeType::Isochronous && (ep.address & 0x80)) accumulator = 0;
  return p.handle;
}

// Ends every transfer on the pipe with STATUS_CANCELLED.
void VirtualDevice::Impl::cancelOnPipe(PipeHandle handle, Completions& out) {
  auto sweep = [&](auto& queue) {
    for (size_t i = 0; i < queue.size();) {
      // After an erase the next entry has moved into slot i, so the index advances only when the
      // entry stays.
      UsbRequest* r = queue[i].request;
      if (r->urb.pipe == handle) {
        r->urb.status = STATUS_CANCELLED;
        out.add(r);
        queue.erase(i);
      } else {
        ++i;
      }
    }
  };
  sweep(inPending);
  sweep(inDone);
  sweep(outPending);
  sweep(outDone);
  for (size_t i = 0; i < reads.size();) {
    if (reads[i]->urb.pipe == handle) {
      reads[i]->urb.status = STATUS_CANCELLED;
      reads[i]->urb.bufferLength = 0;
      out.add(reads[i]);
      reads.erase(i);
    } else {
      ++i;
    }
  }
  // Ending a session has effects elsewhere: tickLocked stops counting missed input packets, and
  // the next output submission sets up the loopback delay afresh.
  if (inPending.empty() && inDone.empty()) inputSession = false;
  if (outPending.empty()) outputSession = false;
}

// The handle stays in the slot, but findPipe refuses it once `open` is false.
void VirtualDevice::Impl::closePipe(Pipe& p, Completions& out) {
  cancelOnPipe(p.handle, out);
  p.open = false;
}

void VirtualDevice::Impl::closeInterfacePipes(uint8_t number, Completions& out) {
  for (Pipe& p : pipes)
    if (p.open && p.interfaceNumber == number) closePipe(p, out);
}

// Shared by both select requests: writes the setting's details into the host's structure and opens
// a pipe for each endpoint reported. A setting without endpoints reports zero pipes. The caller
// closes the interface's earlier pipes first, since openPipe closes just the one at the same
// address.
void VirtualDevice::Impl::fillInterface(UsbInterfaceInfo& info, const ParsedInterface& pi, Completions& out) {
  info.interfaceClass = pi.interfaceClass;
  info.interfaceSubClass = pi.subClass;
  info.interfaceProtocol = pi.protocol;
  const size_t count = std::min<size_t>(pi.endpoints.size(), kMaxPipesPerInterface);
  info.numberOfPipes = uint8_t(count);
  for (size_t j = 0; j < count; ++j) {
    const ParsedEndpoint& ep = pi.endpoints[j];
    UsbPipeInfo& pipe = info.pipes[j];
    pipe.endpointAddress = ep.address;
    pipe.type = PipeType(ep.attributes & 0x03);
    pipe.maximumPacketSize = ep.maxPacket;
    pipe.interval = ep.interval;
    pipe.handle = openPipe(ep, pi.number, out);
    // The requested maximum transfer size and pipe flags are kept as asked.
  }
  currentAlternate[pi.number] = pi.alternate;
  // Runs last, so the hook sees the structure with its handles filled in.
  if (selectHook) selectHook(info);
}

// bufferLength is the host's room on entry and the bytes returned on exit. A short buffer is a
// success with truncated data: a 9-byte read of the configuration gets its first 9 bytes. The
// record keeps what was sent, not the full answer.
NtStatus VirtualDevice::Impl::copyOut(Urb& u, const uint8_t* bytes, size_t length, ControlRecord& rec) {
  if (u.bufferLength > 0 && u.buffer == nullptr) return STATUS_INVALID_PARAMETER;
  const uint32_t n = uint32_t(std::min<size_t>(u.bufferLength, length));
  if (n > 0) std::memcpy(u.buffer, bytes, n);
  u.bufferLength = n;
  rec.data.assign(bytes, bytes + n);
  return STATUS_SUCCESS;
}

NtStatus VirtualDevice::Impl::getDescriptor(Urb& u, ControlRecord& rec) {
  rec.descriptorType = u.descriptorType;
  rec.descriptorIndex = u.descriptorIndex;
  rec.deviceToHost = true;
  rec.requestType = kDirectionIn;
  rec.request = 0x06;
  // Type in the high byte, index in the low one: string descriptor 2 gives 0x0302.
  rec.value = uint16_t(u.descriptorType << 8 | u.descriptorIndex);
  rec.index = u.languageId;
  // Taken before copyOut replaces bufferLength with the returned count, so the record shows what
  // was asked for.
  rec.length = u.bufferLength;
  switch (u.descriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      return copyOut(u, descriptors.device.data(), descriptors.device.size(), rec);
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      if (u.descriptorIndex != 0) return STATUS_DEVICE_DATA_ERROR;
      return copyOut(u, descriptors.configuration.data(), descriptors.configuration.size(), rec);
    // Type 3 is the string descriptor; an index with no string is refused.
    case 3: {
      const std::vector<uint8_t> s = stringDescriptor(descriptors, u.descriptorIndex);
      if (s.empty()) return STATUS_DEVICE_DATA_ERROR;
      return copyOut(u, s.data(), s.size(), rec);
    }
    default:
      return STATUS_DEVICE_DATA_ERROR;
  }
}

NtStatus VirtualDevice::Impl::selectConfiguration(Urb& u, ControlRecord& rec, Completions& out) {
  rec.interfaceCount = u.interfaceCount;
  // Closed before the request is checked, so transfers on the open pipes end as cancelled even if
  // the selection is then refused.
  for (Pipe& p : pipes)
    if (p.open) closePipe(p, out);
  std::fill(std::begin(currentAlternate), std::end(currentAlternate), -1);
  // A null descriptor is the request to leave the configured state.
  if (u.configurationDescriptor == nullptr) {
    configured = false;
    return STATUS_SUCCESS;
  }
  if (u.interfaceCount > kMaxConfigInterfaces || (u.interfaceCount > 0 && u.interfaces == nullptr))
    return STATUS_INVALID_PARAMETER;
  for (uint32_t i = 0; i < u.interfaceCount; ++i) {
    UsbInterfaceInfo& info = u.interfaces[i];
    const ParsedInterface* pi = parsed.find(info.interfaceNumber, info.alternateSetting);
    if (pi == nullptr) return STATUS_INVALID_PARAMETER;
    // The record holds the wishes for the first pipe of the first interface listed.
    if (i == 0) {
      rec.requestedMaxTransfer = info.pipes[0].maximumTransferSize;
      rec.requestedPipeFlags = info.pipes[0].pipeFlags;
    }
    fillInterface(info, *pi, out);
  }
  configured = true;
  return STATUS_SUCCESS;
}

NtStatus VirtualDevice::Impl::selectInterface(Urb& u, ControlRecord& rec, Completions& out) {
  if (u.interfaces == nullptr) return STATUS_INVALID_PARAMETER;
  UsbInterfaceInfo& info = u.interfaces[0];
  rec.interfaceNumber = info.interfaceNumber;
  rec.alternateSetting = info.alternateSetting;
  rec.requestedMaxTransfer = info.pipes[0].maximumTransferSize;
  rec.requestedPipeFlags = info.pipes[0].pipeFlags;
  rec.value = info.alternateSetting;
  rec.index = info.interfaceNumber;
  // A negative entry means the interface was not part of the selected configuration.
  if (!configured || currentAlternate[info.interfaceNumber] < 0) return STATUS_INVALID_PARAMETER;
  // Looked up before any pipe is closed: an unknown alternate setting leaves the running streams
  // alone.
  const ParsedInterface* pi = parsed.find(info.interfaceNumber, info.alternateSetting);
  if (pi == nullptr) return STATUS_INVALID_PARAMETER;
  // The new setting may lack endpoints the old one had, and openPipe would not close those.
  closeInterfacePipes(info.interfaceNumber, out);
  fillInterface(info, *pi, out);
  return STATUS_SUCCESS;
}

void VirtualDevice::Impl::setInputRate(uint32_t hz, uint32_t code) {
  inputRate = hz;
  inputRateCode = code;
  // nextFrames carries its remainder here. At 44100 Hz and 1000 ticks per second it gives 44
  // frames and keeps 100, so each tenth tick gives 45; a new rate starts that pattern over.
  accumulator = 0;
  for (ChannelGenerator& g : generators) g.setRate(hz);
}

// One clock serves both directions, so setting the rate changes output and input together. The
// rate travels as four bytes, low byte first.
NtStatus VirtualDevice::Impl::audio20Request(Urb& u, bool in, ControlRecord& rec) {
  if (u.value != kSamplingFrequencyControl) return STATUS_DEVICE_DATA_ERROR;
  if (u.request == kCur && !in) {
    if (u.bufferLength != 4 || u.buffer == nullptr) return STATUS_DEVICE_DATA_ERROR;
    const uint32_t hz = le32(static_cast<const uint8_t*>(u.buffer));
    if (!model.supportsRate(hz)) return STATUS_DEVICE_DATA_ERROR;
    outputRate = outputRateCode = hz;
    if (sink) sink->rateChanged(hz);
    setInputRate(hz, hz);
    return STATUS_SUCCESS;
  }
  if (u.request == kCur && in) {
    const uint8_t v[4] = {uint8_t(inputRate), uint8_t(inputRate >> 8), uint8_t(inputRate >> 16), uint8_t(inputRate >> 24)};
    return copyOut(u, v, sizeof v, rec);
  }
  if (u.request == kRange && in) {
    // The first two bytes are held for the count, known only after the loop. Rates of 44100 and
    // 48000 give 2 + 2 * 12 = 26 bytes.
    std::vector<uint8_t> v{0, 0};
    uint16_t ranges = 0;
    for (uint32_t hz : model.rates) {
      if (hz == 0) continue;
      ++ranges;
      // Minimum, maximum and step: equal ends with step 0 describe a single fixed rate.
      for (uint32_t field : {hz, hz, 0u})
        for (int b = 0; b < 4; ++b) v.push_back(uint8_t(field >> (8 * b)));
    }
    v[0] = uint8_t(ranges);
    v[1] = uint8_t(ranges >> 8);
    return copyOut(u, v.data(), v.size(), rec);
  }
  return STATUS_DEVICE_DATA_ERROR;
}

// Here the rate belongs to an endpoint, named by the low byte of the index, so output and input
// are set separately. It travels as three bytes, low byte first: 44100 is 44 AC 00 in hex.
NtStatus VirtualDevice::Impl::audio10Request(Urb& u, bool in, ControlRecord& rec) {
  if (u.value != kSamplingFrequencyControl) return STATUS_DEVICE_DATA_ERROR;
  const uint8_t endpoint = uint8_t(u.index);
  if (endpoint != kOutputEndpoint && endpoint != kInputEndpoint) return STATUS_DEVICE_DATA_ERROR;
  if (u.request == kCur && !in) {
    if (u.bufferLength != 3 || u.buffer == nullptr) return STATUS_DEVICE_DATA_ERROR;
    const uint8_t* p = static_cast<const uint8_t*>(u.buffer);
    const uint32_t code = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    if (endpoint == kOutputEndpoint) {
      if (!model.supportsRate(code)) return STATUS_DEVICE_DATA_ERROR;
      outputRate = outputRateCode = code;
      if (sink) sink->rateChanged(code);
      return STATUS_SUCCESS;
    }
    // The support check works on Hz, while the code is stored as received so that a later read
    // returns what the host wrote.
    const uint32_t hz = model.shiftedInputRateCodes ? unshiftedRate(code) : code;
    if (!model.supportsRate(hz)) return STATUS_DEVICE_DATA_ERROR;
    setInputRate(hz, code);
    return STATUS_SUCCESS;
  }
  if (u.request == kGetCurAudio10 && in) {
    const uint32_t code = endpoint == kOutputEndpoint ? outputRateCode : inputRateCode;
    const uint8_t v[3] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16)};
    return copyOut(u, v, sizeof v, rec);
  }
  return STATUS_DEVICE_DATA_ERROR;
}

NtStatus VirtualDevice::Impl::dfuStatus(Urb& u, ControlRecord& rec) {
  // Status 0 (no error), a three-byte poll timeout with the low byte first, the state, and a
  // string index of 0. Reading it does not advance the state.
  const uint8_t v[kDfuStatusBytes] = {0, uint8_t(kDfuPollTimeoutMs), 0, 0, dfuState, 0};
  return copyOut(u, v, sizeof v, rec);
}

// Detach is accepted in normal mode alone; download, clear and abort in firmware mode alone.
// Status and state can be read in both.
NtStatus VirtualDevice::Impl::dfuRequest(Urb& u, bool in, ControlRecord& rec) {
  const bool runtime = mode == DeviceMode::Normal;
  switch (u.request) {
    case kDfuDetach:
      if (!runtime || in) return STATUS_DEVICE_DATA_ERROR;
      // The mode is merely noted here; schedule() hands it out and clears it.
      scheduledMode = DeviceMode::Firmware;
      return STATUS_SUCCESS;
    case kDfuDownload:
      if (runtime || in) return STATUS_DEVICE_DATA_ERROR;
      if (u.bufferLength == 0) {
        // The zero-length download ends it: manifest, then come back as the audio device.
        dfuState = kDfuManifest;
        scheduledMode = DeviceMode::Normal;
        return STATUS_SUCCESS;
      }
      // The limit applies to the sum of the blocks so far, and an image of exactly that size still
      // fits.
      if (u.buffer == nullptr || firmware.size() + u.bufferLength > kMaxFirmwareBytes) return STATUS_DEVICE_DATA_ERROR;
      firmware.insert(firmware.end(), static_cast<const uint8_t*>(u.buffer),
                      static_cast<const uint8_t*>(u.buffer) + u.bufferLength);
      dfuState = kDfuDownloadIdle;
      return STATUS_SUCCESS;
    case kDfuGetStatus:
      if (!in) return STATUS_DEVICE_DATA_ERROR;
      return dfuStatus(u, rec);
    case kDfuGetState: {
      if (!in) return STATUS_DEVICE_DATA_ERROR;
      const uint8_t v[1] = {dfuState};
      return copyOut(u, v, 1, rec);
    }
    case kDfuClearStatus:
    case kDfuAbort:
      if (runtime || in) return STATUS_DEVICE_DATA_ERROR;
      dfuState = kDfuIdle;
      return STATUS_SUCCESS;
    default:
      return STATUS_DEVICE_DATA_ERROR;
  }
}

// Fills the record before deciding anything, so refused requests are recorded too, then routes by
// mode, recipient and index.
NtStatus VirtualDevice::Impl::classOrVendorRequest(Urb& u, ControlRecord& rec) {
  const bool in = (u.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  uint8_t type = 0;
  uint8_t recipient = 0;
  switch (u.function) {
    case URB_FUNCTION_VENDOR_DEVICE: type = kTypeVendor; recipient = 0; break;
    case URB_FUNCTION_VENDOR_INTERFACE: type = kTypeVendor; recipient = 1; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: type = kTypeVendor; recipient = 2; break;
    case URB_FUNCTION_VENDOR_OTHER: type = kTypeVendor; recipient = 3; break;
    case URB_FUNCTION_CLASS_DEVICE: type = kTypeClass; recipient = 0; break;
    case URB_FUNCTION_CLASS_INTERFACE: type = kTypeClass; recipient = 1; break;
    case URB_FUNCTION_CLASS_ENDPOINT: type = kTypeClass; recipient = 2; break;
    default: type = kTypeClass; recipient = 3; break;
  }
  // These are the bits of the USB setup packet's request type: a class request to an interface,
  // device to host, is 0xA1.
  rec.requestType = uint8_t((in ? kDirectionIn : 0) | type | recipient | u.requestTypeReservedBits);
  rec.deviceToHost = in;
  rec.request = u.request;
  rec.value = u.value;
  rec.index = u.index;
  rec.length = u.bufferLength;
  rec.dataStage = u.bufferLength != 0 && u.buffer != nullptr;
  if (u.bufferLength > 0 && u.buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // Data from the host is copied now; data for the host is added by copyOut once an answer exists.
  if (!in && rec.dataStage) {
    const uint8_t* p = static_cast<const uint8_t*>(u.buffer);
    rec.data.assign(p, p + u.bufferLength);
  }
  if (type == kTypeVendor) return STATUS_DEVICE_DATA_ERROR;

  // Checked ahead of the audio routes, so sample-rate requests are refused in firmware mode.
  if (mode == DeviceMode::Firmware) {
    if (u.function == URB_FUNCTION_CLASS_INTERFACE && (u.index & 0xFF) == 0) return dfuRequest(u, in, rec);
    return STATUS_DEVICE_DATA_ERROR;
  }
  if (u.function == URB_FUNCTION_CLASS_INTERFACE) {
    const uint8_t interfaceNumber = uint8_t(u.index & 0xFF);
    // The index carries the interface in its low byte and the addressed entity in its high byte.
    if (highSpeed && interfaceNumber == 0 && (u.index >> 8) == kClockSourceId) return audio20Request(u, in, rec);
    if (hid && interfaceNumber == kFirmwareUpdateInterface) return dfuRequest(u, in, rec);
    return STATUS_DEVICE_DATA_ERROR;
  }
  if (u.function == URB_FUNCTION_CLASS_ENDPOINT && !highSpeed) return audio10Request(u, in, rec);
  return STATUS_DEVICE_DATA_ERROR;
}

NtStatus VirtualDevice::Impl::resetPipe(Urb& u, ControlRecord& rec) {
  rec.pipe = u.pipe;
  Pipe* p = findPipe(u.pipe);
  if (p == nullptr) return STATUS_INVALID_PARAMETER;
  // The stall is kept by endpoint address, not by handle, and openPipe does not clear it.
  // Transfers queued on the pipe stay queued.
  stalled[addressSlot(p->address)] = false;
  return STATUS_SUCCESS;
}

}  // namespace norix::device
