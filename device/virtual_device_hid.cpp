// Interrupt transfers of the virtual device: HID reports written and read.
#include <algorithm>
#include <cstring>

#include "device/virtual_device_impl.h"

namespace norix::device {

// Pairs HID reports with the interrupt reads that wait for them. A read takes the oldest queued
// report at once or waits in a bounded queue, and a new report answers waiting reads in order.
// Answering consumes the report, so it needs a non-empty report queue. Reads answered by a later
// report are gathered in readsAnswered and delivered once the lock is released.
void VirtualDevice::Impl::answerRead(UsbRequest& r) {
  Urb& u = r.urb;
  const std::vector<uint8_t>& report = inputReports.front();
  const uint32_t n = uint32_t(std::min<size_t>(u.bufferLength, report.size()));
  if (n > 0) std::memcpy(u.buffer, report.data(), n);
  u.bufferLength = n;
  u.status = STATUS_SUCCESS;
  inputReports.erase(inputReports.begin());
}

// STATUS_PENDING when the request waits for a report; any other value is its final status.
NtStatus VirtualDevice::Impl::submitInterrupt(UsbRequest& r, bool& refused) {
  Urb& u = r.urb;
  const Pipe* pipe = findPipe(u.pipe);
  const bool in = (u.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  // The direction flag must agree with the top bit of the endpoint address. An empty transfer may
  // come without a buffer.
  if (pipe == nullptr || pipe->type != PipeType::Interrupt || in != ((pipe->address & 0x80) != 0) ||
      (u.bufferLength > 0 && u.buffer == nullptr)) {
    refused = true;
    ++counters.refusedSubmissions;
    return STATUS_INVALID_PARAMETER;
  }
  // A stall is a final status, not a refusal: `refused` and its counter stay as they are.
  if (stalled[addressSlot(pipe->address)]) {
    u.bufferLength = 0;
    return STATUS_DEVICE_DATA_ERROR;
  }
  if (!in) {
    const uint8_t* p = static_cast<const uint8_t*>(u.buffer);
    if (reportResponder) {
      std::vector<uint8_t> answer;
      reportResponder(std::span<const uint8_t>(p, std::min(u.bufferLength, kMaxReportBytes)), answer);
      // With a responder set, its answer takes the place of the echo and the written report is not
      // recorded.
      if (!answer.empty() && inputReports.size() < kReportQueueCapacity) inputReports.push_back(std::move(answer));
      answerQueuedReads();
      return STATUS_SUCCESS;
    }
    // Longer writes are cut: 100 bytes are kept as the first 64.
    std::vector<uint8_t> report(p, p + std::min(u.bufferLength, kMaxReportBytes));
    if (options.echoReports && inputReports.size() < kReportQueueCapacity) inputReports.push_back(report);
    writtenReports.push_back(std::move(report));
    answerQueuedReads();
    return STATUS_SUCCESS;
  }
  if (!inputReports.empty()) {
    answerRead(r);
    return STATUS_SUCCESS;
  }
  if (reads.full()) {
    refused = true;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The queue holds only the pointer, so the request must outlive its wait.
  reads.push() = &r;
  return STATUS_PENDING;
}

void VirtualDevice::Impl::answerQueuedReads() {
  while (!reads.empty() && !inputReports.empty()) {
    UsbRequest* r = reads.front();
    reads.popFront();
    answerRead(*r);
    readsAnswered.add(r);
  }
}
void VirtualDevice::setReportResponder(ReportResponder responder) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reportResponder = std::move(responder);
}

void VirtualDevice::queueInputReport(std::span<const uint8_t> report) {
  Impl& d = *impl_;
  Completions reads;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // A report that finds the queue full is dropped.
    if (d.inputReports.size() < kReportQueueCapacity) d.inputReports.emplace_back(report.begin(), report.end());
    d.answerQueuedReads();
    reads = d.readsAnswered;
    d.readsAnswered.count = 0;
  }
  reads.deliver();
}

std::vector<std::vector<uint8_t>> VirtualDevice::writtenReports() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->writtenReports;
}

}  // namespace norix::device
