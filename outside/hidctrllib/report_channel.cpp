/*
 * Turns single HID reports into requests on the control device. Each call puts a command number at
 * the start of a zeroed request buffer, sends it with a reply buffer of the same size, and takes a
 * result of 0 as success. A channel is handed out only once the device has opened and its pipe
 * check has passed.
 */
#include "outside/hidctrllib/report_channel.h"

#include <cstring>

#include "common/control_records.h"
#include "common/wire_format.h"

namespace norix::hidctrl {

namespace {

struct WireBuffers {
  uint8_t request[kWireRequestBytes] = {};
  uint8_t reply[kWireRequestBytes] = {};
};

}  // namespace

WireReportChannel::WireReportChannel() = default;

std::unique_ptr<WireReportChannel> WireReportChannel::open() {
  std::unique_ptr<WireReportChannel> channel(new WireReportChannel());
  if (!channel->device_.open()) return nullptr;
  if (!channel->pipesPresent()) return nullptr;
  return channel;
}

bool WireReportChannel::pipesPresent() {
  auto buffers = std::make_unique<WireBuffers>();
  storeI32(buffers->request, WIRE_PIPE_STATUS);
  return device_.sendWireRequest(buffers->request, buffers->reply) == 0 && loadU32(buffers->reply) == 1;
}

bool WireReportChannel::write(const hid::Report& report) {
  WireBuffers buffers;
  storeI32(buffers.request, WIRE_REPORT_WRITE);
  // The driver sends the first 8 bytes of the reply buffer, not of the request.
  std::memcpy(buffers.reply, report.data(), report.size());
  return device_.sendWireRequest(buffers.request, buffers.reply) == 0;
}

bool WireReportChannel::read(hid::Report& report) {
  WireBuffers buffers;
  storeI32(buffers.request, WIRE_REPORT_READ);
  // A failed request returns before the copy, so the caller's report keeps its old contents.
  if (device_.sendWireRequest(buffers.request, buffers.reply) != 0) return false;
  std::memcpy(report.data(), buffers.reply, report.size());
  return true;
}

}  // namespace norix::hidctrl
