// Device request pass-through: control transfers and 8-byte reports through the
// wire channel, against the virtual device, in normal and firmware-download state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/report_port.h"
#include "driver/tests/driver_fixture.h"

namespace norix::driver {
namespace {

using testing::DriverFixture;
using Bytes = std::vector<uint8_t>;

// Packs the arguments into a wire record and lays it over a zeroed buffer of
// kWireControlRequestBytes. The length is sent exactly as given and never derived from data, so a
// case can offer nine bytes and ask for four of them.
Bytes controlRequest(uint8_t kind, uint8_t request, uint16_t value, uint16_t index, int32_t length, bool deviceToHost,
                     const Bytes& data = {}) {
  WireControlTransferRequest record{};
  record.command = WIRE_CONTROL_TRANSFER;
  record.requestKind = kind;
  record.request = request;
  record.value = value;
  record.index = index;
  record.length = length;
  record.direction = deviceToHost ? 1 : 0;
  // An empty vector may hand memcpy a null pointer, hence the check. Data larger than the record's
  // own array is cut to fit, while the length field keeps the caller's value.
  if (!data.empty()) std::memcpy(record.data, data.data(), std::min(data.size(), sizeof record.data));
  Bytes in(kWireControlRequestBytes, 0);
  writeRecord(in.data(), in.size(), record);
  return in;
}

// The fill goes in first and the command word then overwrites the first four bytes, so size must
// be at least 4. A distinctive fill makes it visible when the driver takes bytes from the request
// buffer by mistake.
Bytes command(int32_t word, size_t size, uint8_t fill = 0) {
  Bytes in(size, fill);
  storeI32(in.data(), word);
  return in;
}

struct ControlCase {
  const char* name;
  const char* model;
  uint8_t kind;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  Bytes data;  // host to device when `deviceToHost` is false
  // For host-to-device cases that reach the device this must not exceed data.size(), because the
  // test slices that many bytes off the front of data for its comparison.
  int32_t length;
  bool deviceToHost;
  NtStatus expected;
  // False means the driver must refuse the request before anything goes on the bus; requestType is
  // then not looked at.
  bool reachesDevice;
  uint8_t requestType;  // as the device saw it
};

class ControlTransfer : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlTransfer, BecomesOneSetupAndLeavesTheReplyAlone) {
  const ControlCase& c = GetParam();
  DriverFixture fx(c.model);
  // Drops what is already recorded, so that log[0] below can only be the request this case sends.
  fx.clearControlRecord();
  // The 0xA5 pattern shows a write anywhere in the reply, including one made by a device-to-host
  // transfer that succeeded.
  Bytes reply(kWireControlRequestBytes, 0xA5);
  const NtStatus status =
      fx.send(IOCTL_WIRE_CHANNEL, controlRequest(c.kind, c.request, c.value, c.index, c.length, c.deviceToHost, c.data), reply);
  EXPECT_EQ(status, c.expected) << c.name;
  EXPECT_EQ(reply, Bytes(kWireControlRequestBytes, 0xA5)) << c.name << ": device data is not passed back";

  const std::vector<device::ControlRecord> log = fx.device().controlRequests();
  // This has to be an ASSERT: log[0] is read next and would be out of bounds on an empty log.
  ASSERT_EQ(log.size(), c.reachesDevice ? 1u : 0u) << c.name;
  if (!c.reachesDevice) return;
  const device::ControlRecord& seen = log[0];
  EXPECT_EQ(seen.function, c.kind);
  // The type byte is derived from kind and direction. Kind 0x1B gives 0x21 towards the device and
  // 0xA1 towards the host, where the top bit is the USB direction bit; kind 0x1C gives 0xA2
  // because the recipient is an endpoint.
  EXPECT_EQ(seen.requestType, c.requestType) << c.name;
  EXPECT_EQ(seen.request, c.request);
  EXPECT_EQ(seen.value, c.value);
  EXPECT_EQ(seen.index, c.index);
  EXPECT_EQ(seen.length, uint32_t(c.length));
  EXPECT_EQ(seen.dataStage, c.length != 0) << c.name;
  if (!c.deviceToHost) {
    // With nine data bytes and a length of 4 the device must have seen exactly {1, 2, 3, 4}.
    EXPECT_EQ(seen.data, Bytes(c.data.begin(), c.data.begin() + c.length)) << c.name;
  }
}

// The two kinds of failure differ in what the device sees. Rows ending in STATUS_DEVICE_DATA_ERROR
// still expect one recorded setup, since it is the device that turned the request down; rows
// ending in STATUS_INVALID_PARAMETER expect an empty log.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlTransfer,
    ::testing::Values(
        ControlCase{"download_finish_has_no_data_stage", "firmware", 0x1B, 1, 0, 0, {}, 0, false, STATUS_SUCCESS, true, 0x21},
        ControlCase{"download_block_carries_its_bytes", "firmware", 0x1B, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, false,
                    STATUS_SUCCESS, true, 0x21},
        ControlCase{"only_length_bytes_of_the_data_go", "firmware", 0x1B, 1, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, false,
                    STATUS_SUCCESS, true, 0x21},
        ControlCase{"six_byte_status_read_succeeds", "r700", 0x1B, 3, 0, 3, {}, 6, true, STATUS_SUCCESS, true, 0xA1},
        ControlCase{"status_read_in_the_download_state", "firmware", 0x1B, 3, 0, 0, {}, 6, true, STATUS_SUCCESS, true,
                    0xA1},
        ControlCase{"endpoint_class_request_passes_its_kind", "fullspeed", 0x1C, 0x81, 0x0100, 0x82, {}, 3, true,
                    STATUS_SUCCESS, true, 0xA2},
        ControlCase{"a_stall_is_the_request_status", "r700", 0x1B, 0x55, 0, 3, {}, 2, true, STATUS_DEVICE_DATA_ERROR, true,
                    0xA1},
        ControlCase{"vendor_request_to_the_device", "r700", 0x17, 0x10, 0, 0, {}, 0, false, STATUS_DEVICE_DATA_ERROR, true,
                    0x40},
        ControlCase{"select_configuration_kind_is_refused", "r700", 0x00, 0, 0, 0, {}, 0, false, STATUS_INVALID_PARAMETER,
                    false, 0},
        ControlCase{"isochronous_kind_is_refused", "r700", 0x0A, 0, 0, 0, {}, 8, true, STATUS_INVALID_PARAMETER, false,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlTransfer, TheFinishedDownloadBringsTheDeviceBackAsANewAudioDevice) {
  DriverFixture fx("firmware");
  Bytes reply(kWireControlRequestBytes, 0);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, controlRequest(0x1B, 1, 0, 0, 4, false, {0xDE, 0xAD, 0xBE, 0xEF}), reply),
            STATUS_SUCCESS);
  // The zero-length request ends the download. It follows the data block, and the image is
  // compared only after it.
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, controlRequest(0x1B, 1, 1, 0, 0, false), reply), STATUS_SUCCESS);
  EXPECT_EQ(fx.device().firmwareImage(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  // Read after the download has ended but before pump(), so the test also pins down that the new
  // generation appears during pump() and not earlier.
  const uint32_t generation = fx.device().generation();
  fx.device().pump();
  EXPECT_EQ(fx.device().mode(), device::DeviceMode::Normal);
  EXPECT_EQ(fx.device().generation(), generation + 1);
}

// Calls the port directly instead of going through the wire channel, so the raised level applies
// to controlTransfer() itself.
TEST(ControlTransfer, FromCompletionContextIsRefusedWithoutSending) {
  DriverFixture fx("r700");
  fx.clearControlRecord();
  WireControlTransferRequest record{};
  record.command = WIRE_CONTROL_TRANSFER;
  record.requestKind = 0x1B;
  record.request = 3;
  record.index = 3;
  record.length = 6;
  record.direction = 1;
  {
    // The level is raised for the lifetime of this object. The inner braces end it before the
    // request count is read.
    platform::RaisedLevelScope completionContext;
    EXPECT_EQ(fx.context().reportPort->controlTransfer(record), STATUS_ACCESS_DENIED);
  }
  EXPECT_EQ(fx.controlRequestCount(), 0u);
}

TEST(ControlTransfer, AnUnallocatableBufferFailsWithInsufficientResources) {
  DriverFixture fx("r700");
  fx.clearControlRecord();
  Bytes reply(kWireControlRequestBytes, 0);
  fx.kernel().failAllocationsFrom(0);
  const NtStatus status = fx.send(IOCTL_WIRE_CHANNEL, controlRequest(0x1B, 3, 0, 3, 6, true), reply);
  // Allocation works again before the expectations and the fixture's teardown run, so the injected
  // failure touches nothing but the one request.
  fx.kernel().failAllocationsFrom(-1);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(fx.controlRequestCount(), 0u);
}

// --- reports ---------------------------------------------------------------------------------

TEST(Reports, WriteSendsTheReplyBuffersFirstEightBytes) {
  DriverFixture fx("r700");
  // The payload of a write comes from the reply buffer. Filling the request with 0xEE would expose
  // a driver that took it from there.
  Bytes request = command(WIRE_REPORT_WRITE, kWireRequestBytes, 0xEE);
  Bytes reply(kWireRequestBytes, 0);
  // Ascending values show both the order and the number of bytes sent: of 1 to 64, just 1 to 8 may
  // arrive.
  for (int i = 0; i < 64; ++i) reply[i] = uint8_t(i + 1);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, request, reply), STATUS_SUCCESS);
  const std::vector<Bytes> written = fx.device().writtenReports();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Reports, ReadFillsEightBytesThenZerosAndNothingBeyondSixtyFour) {
  DriverFixture fx("r700");
  const Bytes report{9, 8, 7, 6, 5, 4, 3, 2};
  fx.device().queueInputReport(report);
  Bytes reply(kWireRequestBytes, 0xCC);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(WIRE_REPORT_READ, kWireRequestBytes), reply), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), report);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 64), Bytes(56, 0));
  // Byte 64 is the first one past the report area and must keep its 0xCC marker, so a read that
  // cleared the whole reply would fail here.
  EXPECT_EQ(reply[64], 0xCC);
}

// With nothing to say the device leaves the read pending: the driver waits out its
// timeout (virtual time here), cancels the read and fails, so no stale read is left
// on the pipe to swallow the next report.
TEST(Reports, ReadWithNothingQueuedTimesOutAndLeavesNoReadBehind) {
  DriverFixture fx("r700");
  // Has to come before the first read; the timeout then advances a virtual clock and the test does
  // not really wait.
  fx.useVirtualTimeouts();
  Bytes reply(kWireRequestBytes, 0xCC);
  const int64_t before = fx.virtualTime100ns();
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(WIRE_REPORT_READ, kWireRequestBytes), reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fx.virtualTime100ns() - before, kReportReadTimeout100ns);
  EXPECT_EQ(reply, Bytes(kWireRequestBytes, 0xCC));
  // Queued after the timeout. A read left on the pipe would take this report, and the second
  // request would then time out as well.
  const Bytes report{1, 3, 5, 7, 9, 11, 13, 15};
  fx.device().queueInputReport(report);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(WIRE_REPORT_READ, kWireRequestBytes), reply), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), report);
}

struct ReportFailureCase {
  const char* name;
  Bytes queued;  // what the device has to say; empty: the endpoint is stalled
  bool write;
};

class ReportFailure : public ::testing::TestWithParam<ReportFailureCase> {};

TEST_P(ReportFailure, AnythingButEightBytesIsUnsuccessful) {
  const ReportFailureCase& c = GetParam();
  DriverFixture fx("r700");
  // An empty queue stands for a stall, and the write flag picks the endpoint that stalls. The
  // short report takes the other branch and reaches the driver as a transfer of 5 bytes where 8
  // are required.
  if (c.queued.empty())
    fx.device().stallEndpoint(c.write ? device::kReportOutEndpoint : device::kReportInEndpoint);
  else
    fx.device().queueInputReport(c.queued);
  Bytes reply(kWireRequestBytes, 0xCC);
  const int32_t word = c.write ? WIRE_REPORT_WRITE : WIRE_REPORT_READ;
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(word, kWireRequestBytes), reply), STATUS_UNSUCCESSFUL) << c.name;
  // The untouched-reply check is for reads, where the reply is the destination; for a write it is
  // the source of the report.
  if (!c.write) {
    EXPECT_EQ(reply, Bytes(kWireRequestBytes, 0xCC)) << c.name << ": a failed read leaves the reply";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReportFailure,
                         ::testing::Values(ReportFailureCase{"short_report", {1, 2, 3, 4, 5}, false},
                                           ReportFailureCase{"stalled_read", {}, false},
                                           ReportFailureCase{"stalled_write", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PipeCase {
  const char* name;
  const char* model;
  bool hid;
  uint32_t pipeStatus;
  // Expected from both a report read and a report write. STATUS_SUCCESS means that neither is
  // tried.
  NtStatus reports;
};

class PipeStatus : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeStatus, FollowsTheInterruptPipesOfTheSelectedInterfaces) {
  const PipeCase& c = GetParam();
  device::DeviceOptions options;
  options.hid = c.hid;
  DriverFixture fx(c.model, {}, {}, {}, options);
  Bytes reply(kWireRequestBytes, 0xCC);
  // The query itself succeeds whether or not there are interrupt pipes; their absence shows in the
  // returned word, not in the status.
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(WIRE_PIPE_STATUS, kWireRequestBytes), reply), STATUS_SUCCESS);
  EXPECT_EQ(loadU32(reply.data()), c.pipeStatus) << c.name;
  // No report is queued in this test, so a read on a working pipe would run into its timeout. The
  // working case therefore ends here.
  if (c.reports == STATUS_SUCCESS) return;
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(WIRE_REPORT_READ, kWireRequestBytes), reply), c.reports) << c.name;
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, command(WIRE_REPORT_WRITE, kWireRequestBytes), reply), c.reports) << c.name;
}

// The last row has the HID option on and still expects 0: what counts is the interfaces selected
// in the current state, not what the device could offer.
INSTANTIATE_TEST_SUITE_P(
    Table, PipeStatus,
    ::testing::Values(PipeCase{"with_hid", "r700", true, 1, STATUS_SUCCESS},
                      PipeCase{"without_hid", "r700", false, 0, STATUS_INSUFFICIENT_RESOURCES},
                      PipeCase{"download_state_selects_interface_0_only", "firmware", true, 0,
                               STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norix::driver
