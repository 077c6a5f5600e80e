/*
 * Lets a test fill in a UsbRequest by hand, submit it to a VirtualDevice and read what the
 * completion recorded. Each Request passes its own address as the completion context, so the
 * device's answer lands in the object the test is holding. Control requests live on the stack and
 * report their status directly, while isochronous and interrupt transfers are kept in a deque
 * because they can stay with the device until its clock advances. Call configure first: it fills
 * in the pipe handles that the transfer calls put into their request blocks.
 */
#pragma once
// A minimal host for testing the virtual device on its own: raw request blocks,
// configuration by hand, and transfers whose completions are recorded.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "device/virtual_device.h"
#include "driver/platform/kernel.h"

namespace norix::device::testing {

using platform::PipeHandle;
using platform::UsbRequest;

// Must stay at one address from arm() until it completes or is cancelled, because the device's
// callback finds it through a raw pointer.
struct Request {
  UsbRequest usb{};
  // Counted rather than flagged, so that a request completed twice shows up.
  int completions = 0;
  bool raised = false;
  NtStatus status = STATUS_PENDING;
  std::vector<uint8_t> buffer;

  static void onComplete(UsbRequest& r, void* context) {
    Request& self = *static_cast<Request*>(context);
    ++self.completions;
    self.raised = platform::atRaisedLevel();
    self.status = r.urb.status;
  }
  void arm() {
    usb.completion = &Request::onComplete;
    usb.completionContext = this;
  }
};

class RawHost {
 public:
  explicit RawHost(VirtualDevice& device) : device_(device) {}
  // Takes back whatever is still with the device before the requests go.
  ~RawHost() {
    // The device is used here, so it has to outlive the host.
    for (Request& r : transfers) device_.cancel(r.usb);
  }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  // Submits and, for requests the device answers at once, returns their final status.
  NtStatus control(Request& r) {
    r.arm();
    const NtStatus submitted = device_.submit(r.usb);
    // A pending submit may already have completed inside the call, so the recorded status is
    // returned. If it has not, that still reads STATUS_PENDING.
    return submitted == STATUS_PENDING ? r.status : submitted;
  }

  NtStatus classRequest(uint16_t function, bool in, uint8_t request, uint16_t value, uint16_t index,
                        std::vector<uint8_t> data, uint32_t length) {
    Request r;
    r.buffer = std::move(data);
    // Short data is padded with zeros; a read passes no data and gets a zeroed buffer of the full
    // length.
    r.buffer.resize(length);
    r.usb.urb.function = function;
    r.usb.urb.transferFlags = in ? platform::USBD_TRANSFER_DIRECTION_IN : 0;
    r.usb.urb.request = request;
    r.usb.urb.value = value;
    r.usb.urb.index = index;
    r.usb.urb.buffer = length ? r.buffer.data() : nullptr;
    r.usb.urb.bufferLength = length;
    const NtStatus status = control(r);
    // Keeps only the bytes the device reported back, limited to the buffer's size so the copy
    // cannot run past its end.
    answered = std::vector<uint8_t>(r.buffer.begin(), r.buffer.begin() + std::min(r.usb.urb.bufferLength, length));
    return status;
  }

  NtStatus setRate20(uint32_t hz) {
    // The rate goes out low byte first in four bytes: 44100 is 0xAC44, sent as 44 AC 00 00.
    return classRequest(platform::URB_FUNCTION_CLASS_INTERFACE, false, 1, 0x0100, 0x2900,
                        {uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16), uint8_t(hz >> 24)}, 4);
  }
  NtStatus setRate10(uint8_t endpoint, uint32_t hz) {
    // Same byte order but three bytes, addressed to the endpoint: 44100 becomes 44 AC 00.
    return classRequest(platform::URB_FUNCTION_CLASS_ENDPOINT, false, 1, 0x0100, endpoint,
                        {uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16)}, 3);
  }

  // Selects the configuration with every interface at alternate setting 0, then
  // interfaces 1 and 2 at setting 1 and the HID interface at 0; records the pipes.
  NtStatus configure() {
    const DescriptorSet set = device_.descriptors();
    const ParsedConfiguration parsed = parseConfiguration(set.configuration.data(), set.configuration.size());
    std::vector<platform::UsbInterfaceInfo> interfaces;
    for (const ParsedInterface& i : parsed.interfaces)
      if (i.alternate == 0) {
        platform::UsbInterfaceInfo info{};
        info.interfaceNumber = i.number;
        interfaces.push_back(info);
      }
    Request r;
    r.usb.urb.function = platform::URB_FUNCTION_SELECT_CONFIGURATION;
    r.usb.urb.configurationDescriptor = set.configuration.data();
    r.usb.urb.configurationDescriptorLength = uint32_t(set.configuration.size());
    r.usb.urb.interfaces = interfaces.data();
    r.usb.urb.interfaceCount = uint32_t(interfaces.size());
    NtStatus status = control(r);
    // A configuration with one interface ends here with success and leaves the pipe handles as
    // they were.
    if (status != STATUS_SUCCESS || interfaces.size() < 2) return status;
    for (auto [number, alternate] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{4, 0}}) {
      // Models differ in their interfaces, so a setting the descriptor lacks is skipped, not
      // treated as an error.
      if (parsed.find(uint8_t(number), uint8_t(alternate)) == nullptr) continue;
      status = selectInterface(uint8_t(number), uint8_t(alternate));
      if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
  }

  NtStatus selectInterface(uint8_t number, uint8_t alternate) {
    platform::UsbInterfaceInfo info{};
    info.interfaceNumber = number;
    info.alternateSetting = alternate;
    Request r;
    r.usb.urb.function = platform::URB_FUNCTION_SELECT_INTERFACE;
    r.usb.urb.interfaces = &info;
    r.usb.urb.interfaceCount = 1;
    const NtStatus status = control(r);
    for (uint32_t p = 0; p < info.numberOfPipes; ++p) {
      const platform::UsbPipeInfo& pipe = info.pipes[p];
      // The top bit of a USB endpoint address marks the device-to-host direction.
      const bool in = pipe.endpointAddress & 0x80;
      // One handle is kept per type and direction, so a later interface with the same kind of pipe
      // replaces it.
      if (pipe.type == platform::PipeType::Isochronous) (in ? inputPipe : outputPipe) = pipe.handle;
      if (pipe.type == platform::PipeType::Interrupt) (in ? reportIn : reportOut) = pipe.handle;
    }
    return status;
  }

  // An isochronous transfer of `packets` packets of `packetBytes` each (output: filled with `data`).
  Request& iso(bool in, uint32_t packets, uint32_t packetBytes, const std::vector<uint8_t>& data = {}) {
    transfers.emplace_back();
    Request& r = transfers.back();
    r.buffer = data;
    // Output without data becomes zeros, which is silence.
    r.buffer.resize(size_t(packets) * packetBytes);
    r.usb.urb.function = platform::URB_FUNCTION_ISOCH_TRANSFER;
    r.usb.urb.pipe = in ? inputPipe : outputPipe;
    r.usb.urb.transferFlags = in ? platform::USBD_TRANSFER_DIRECTION_IN | platform::USBD_SHORT_TRANSFER_OK : 0;
    r.usb.urb.buffer = r.buffer.data();
    r.usb.urb.bufferLength = packets * packetBytes;
    r.usb.urb.numberOfPackets = packets;
    for (uint32_t i = 0; i < packets; ++i) r.usb.urb.packets[i].offset = i * packetBytes;
    r.arm();
    // A refused transfer shows only in lastSubmit; its own status stays STATUS_PENDING.
    lastSubmit = device_.submit(r.usb);
    return r;
  }

  Request& interrupt(bool in, std::vector<uint8_t> data, uint32_t length) {
    transfers.emplace_back();
    Request& r = transfers.back();
    r.buffer = std::move(data);
    r.buffer.resize(length);
    r.usb.urb.function = platform::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.usb.urb.pipe = in ? reportIn : reportOut;
    r.usb.urb.transferFlags = (in ? platform::USBD_TRANSFER_DIRECTION_IN : 0) | platform::USBD_SHORT_TRANSFER_OK;
    r.usb.urb.buffer = r.buffer.data();
    r.usb.urb.bufferLength = length;
    r.arm();
    // A read with a report already queued, or a write, can complete before this returns.
    lastSubmit = device_.submit(r.usb);
    return r;
  }

  // Zero means no such pipe has been selected.
  PipeHandle inputPipe = 0, outputPipe = 0, reportIn = 0, reportOut = 0;
  std::deque<Request> transfers;  // stable addresses
  NtStatus lastSubmit = 0;
  std::vector<uint8_t> answered;

 private:
  VirtualDevice& device_;
};

}  // namespace norix::device::testing
