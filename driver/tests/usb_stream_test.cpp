// The isochronous streams against the virtual device: transfer layout, rate
// requests, mirrored output, resubmission, failures and hostile completions.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/virtual_device.h"
#include "driver/tests/mirror_sink.h"
#include "driver/usb_device.h"
#include "driver/usb_stream.h"
#include "host/linux_kernel.h"

namespace norix::driver {
namespace {

using device::ClockMode;
using device::DeviceOptions;
using device::VirtualDevice;
using platform::USBD_SHORT_TRANSFER_OK;
using platform::USBD_START_ISO_TRANSFER_ASAP;
using platform::USBD_TRANSFER_DIRECTION_IN;

// The device's bus, except that a cancellation takes effect only when the test releases it:
// a host controller may give a cancelled transfer back late, after the driver started again.
class LateCancelBus final : public platform::UsbBus {
 public:
  explicit LateCancelBus(VirtualDevice& device) : device_(device) {}
  // Takes no lock, so a completion that runs inside a cancellation can resubmit its request
  // without blocking on mutex_.
  NtStatus submit(platform::UsbRequest& request) override { return device_.submit(request); }
  // While holding, the request is merely noted and the caller returns as if the cancellation were
  // under way. The request stays pending on the device until release().
  void cancel(platform::UsbRequest& request) override {
    std::lock_guard lock(mutex_);
    if (holding_)
      held_.push_back(&request);
    else
      device_.cancel(request);
  }
  // Turning this off affects later cancellations only. Those already held stay held until
  // release() is called.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
  }
  // The held cancellations reach the device now; their completions run here.
  void release() {
    std::vector<platform::UsbRequest*> held;
    {
      std::lock_guard lock(mutex_);
      // The list is taken under the lock but worked off outside it, because the completions run
      // during device_.cancel() and may call back into this bus. The swap also leaves held_ empty,
      // so a second release() cancels nothing twice.
      held.swap(held_);
    }
    for (platform::UsbRequest* request : held) device_.cancel(*request);
  }

 private:
  VirtualDevice& device_;
  std::mutex mutex_;
  bool holding_ = false;
  // Borrowed pointers: each request must stay alive until release() has passed it on.
  std::vector<platform::UsbRequest*> held_;
};

// One device on the bus with the driver's USB side on top and a mirroring sink.
class StreamRig {
 public:
  // Brings the driver up in the order it depends on: device, bus, packets, sink, USB side,
  // descriptor, configuration, rate, streams. Nothing is streaming afterwards; a test calls
  // start() when it is ready. The model name must be a known one, since the lookup result is
  // dereferenced at once.
  StreamRig(std::string_view modelName, int32_t ms = 4, uint32_t rate = 48000, DeviceOptions options = {})
      : model_(*device::findModel(modelName)), msPerTransfer(ms) {
    // With a manual clock the driver's delays are added up instead of slept, which makes the tests
    // fast and the waits measurable. A real-time rig does not install this hook.
    if (options.clock == ClockMode::Manual)
      kernel.delayHook = [this](int64_t interval) { slept100ns += interval; };
    device = std::make_unique<VirtualDevice>(model_, options);
    bus = std::make_unique<LateCancelBus>(*device);
    // Each output packet gets a mix buffer and starts on the free list. The packet owns its
    // storage, and data is a plain pointer into it.
    for (OutPacket& packet : packets_) {
      packet.storage = platform::PoolBlock(kernel, kMixBufferBytes);
      packet.data = packet.storage.data();
      freePackets.push(&packet);
    }
    sink = std::make_unique<testing::MirrorSink>(model_.inputFrameBytes(), model_.outputFrameBytes(), filledPackets,
                                                 freePackets);
    usb = std::make_unique<UsbDevice>(kernel, *bus, *sink, filledPackets, freePackets, msPerTransfer);
    // The sink and the USB side need each other. The sink is built first because UsbDevice takes
    // it in its constructor, and it learns of the device here.
    sink->attach(*usb);
    uint8_t descriptor[kDeviceDescriptorBytes];
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(usb->readDeviceDescriptor(descriptor), STATUS_SUCCESS);
    EXPECT_EQ(usb->configure(), STATUS_SUCCESS);
    usb->setRate(rate);
    usb->createStreams();
  }

  ~StreamRig() {
    usb.reset();  // streams stop and are freed before the device goes
    device.reset();
  }

  void start() { usb->startStreams(); }

 private:
  const device::Model& model_;

 public:
  // Declared ahead of the packets and the USB side, which use it, so it is destroyed after them.
  host::LinuxKernel kernel{nullptr};
  // Sum of the driver's delays in units of 100 ns. Tests set it to zero just before the step they
  // measure, since bringing the device up may add to it.
  int64_t slept100ns = 0;
  std::unique_ptr<VirtualDevice> device;
  std::unique_ptr<LateCancelBus> bus;
  OutPacketList filledPackets;
  OutPacketList freePackets;
  // The USB side keeps reading this value, so a test can change it while streams run; transfers
  // submitted later pick the new value up.
  std::atomic<int32_t> msPerTransfer;
  std::unique_ptr<testing::MirrorSink> sink;
  std::unique_ptr<UsbDevice> usb;

 private:
  // As the last member this array is destroyed first. That is sound because the destructor body
  // has already reset usb, and with it the streams that use these packets.
  OutPacket packets_[kOutPacketsAtAdd];
};

// --- transfer layout -------------------------------------------------------------

struct LayoutCase {
  const char* name;
  const char* model;
  int32_t ms;
  uint32_t packets;
  uint32_t packetBytes;
  const char* why;
};

class InputLayout : public ::testing::TestWithParam<LayoutCase> {};

// The device runs on the manual clock, so no transfer completes by itself and the list of pending
// transfers is exactly what the start submitted.
TEST_P(InputLayout, FiveTransfersOfMsTimesPacketRatePackets) {
  const LayoutCase& c = GetParam();
  StreamRig rig(c.model, c.ms);
  rig.start();
  const std::vector<device::TransferView> pending = rig.device->pendingInput();
  ASSERT_EQ(pending.size(), size_t(kInputSlots)) << c.why;
  for (const device::TransferView& t : pending) {
    EXPECT_EQ(t.numberOfPackets, c.packets) << c.why;
    EXPECT_EQ(t.bufferLength, c.packets * c.packetBytes) << c.why;
    EXPECT_EQ(t.transferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
    // Packets lie back to back without gaps. For 32 packets of 192 bytes the last offset is 31 *
    // 192 = 5952, and its slot ends at 6144, the buffer length.
    for (uint32_t i = 0; i < t.numberOfPackets; ++i) EXPECT_EQ(t.offsets[i], i * c.packetBytes) << c.why;
  }
  EXPECT_TRUE(rig.device->pendingOutput().empty()) << "nothing is sent before the first block";
}

// The packet count is milliseconds times packets per millisecond: 4 * 8 = 32 for r700, 8 * 1 = 8
// for fullspeed. The r700-4ch model also has one packet per millisecond, so 4 ms give 4 packets.
INSTANTIATE_TEST_SUITE_P(
    Table, InputLayout,
    ::testing::Values(LayoutCase{"r700_4ms", "r700", 4, 32, 192, "high speed, 4 ms: 32 packets of 192 bytes, 6144 in all"},
                      LayoutCase{"fullspeed_8ms", "fullspeed", 8, 8, 192, "full speed, 8 ms: one packet per ms"},
                      LayoutCase{"r700_8ms", "r700", 8, 64, 192, "8 ms at high speed reaches the 64-packet limit"},
                      LayoutCase{"r700_4ch_4ms", "r700-4ch", 4, 4, 384, "384-byte input endpoint: packet-size class 4"},
                      LayoutCase{"xmos8_1ms", "xmos8", 1, 8, 384, "32-bit layout with 384-byte packets"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputLayout, OutOfRangeMillisecondsAreClampedToTheTransferLimit) {
  // The first argument is the milliseconds, limited to 1 to 8 before multiplying: 0 counts as 1
  // and gives 1 * 8 = 8, and 9 counts as 8 and gives 8 * 8 = 64.
  EXPECT_EQ(packetsPerTransfer(0, 8), 8u);
  EXPECT_EQ(packetsPerTransfer(9, 8), 64u);
  EXPECT_EQ(packetsPerTransfer(8, 1), 8u);
}

// --- sample-rate requests ------------------------------------------------------------

struct RateRequest {
  uint16_t function;
  uint16_t index;
  // The rate in little-endian order, four bytes for USB Audio 2.0 and three for 1.0.
  std::vector<uint8_t> data;
};

struct RateCase {
  const char* model;
  uint32_t hz;
  // In the order the device must receive them; the test compares position by position.
  std::vector<RateRequest> requests;
  uint32_t deviceInputRate;  // what the device clocks its input at afterwards
  const char* why;
};

class RateRequests : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateRequests, GoWhereTheDeviceClassWantsThem) {
  const RateCase& c = GetParam();
  // The rig comes up at 44100, so a request for 48000 has to move the clock, and a refused one can
  // be seen to leave it at 44100.
  StreamRig rig(c.model, 4, 44100);
  // Bringing the rig up has already set a rate; without this the log would hold those requests
  // too.
  rig.device->clearControlRequests();
  rig.usb->setRate(c.hz);
  const std::vector<device::ControlRecord> log = rig.device->controlRequests();
  // Stops the test on a count mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(log.size(), c.requests.size()) << c.why;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].function, c.requests[i].function) << c.why;
    EXPECT_EQ(log[i].index, c.requests[i].index) << c.why;
    EXPECT_EQ(log[i].data, c.requests[i].data) << c.why;
    EXPECT_EQ(log[i].request, 1) << "SET_CUR";
    EXPECT_EQ(log[i].value, 0x0100) << "sampling-frequency control";
    EXPECT_FALSE(log[i].deviceToHost);
  }
  EXPECT_EQ(rig.device->inputRate(), c.deviceInputRate) << c.why;
}

constexpr uint16_t kInterface = platform::URB_FUNCTION_CLASS_INTERFACE;
constexpr uint16_t kEndpoint = platform::URB_FUNCTION_CLASS_ENDPOINT;

// The bytes 80 BB 00 read little-endian are 0xBB80, which is 48000, and 68 BF 00 is 49000. Index
// 0x2900 holds the clock entity in its high byte and interface 0 in its low byte. The r700-4ch
// rows expect the device's input clock at the nominal rate although the wire value differs. Its
// 44100 row repeats the current rate and still expects both requests, so an unchanged rate is sent
// again.
INSTANTIATE_TEST_SUITE_P(
    Table, RateRequests,
    ::testing::Values(
        RateCase{"r700", 48000, {{kInterface, 0x2900, {0x80, 0xBB, 0x00, 0x00}}}, 48000,
                 "USB Audio 2.0: one 4-byte request to clock entity 0x29"},
        RateCase{"fullspeed",
                 48000,
                 {{kEndpoint, 0x01, {0x80, 0xBB, 0x00}}, {kEndpoint, 0x82, {0x80, 0xBB, 0x00}}},
                 48000,
                 "USB Audio 1.0: 3-byte requests to the output, then the input endpoint"},
        RateCase{"r700-4ch",
                 48000,
                 {{kEndpoint, 0x01, {0x80, 0xBB, 0x00}}, {kEndpoint, 0x82, {0x68, 0xBF, 0x00}}},
                 48000,
                 "384-byte input: output gets 48000, input 49000"},
        RateCase{"r700-4ch",
                 44100,
                 {{kEndpoint, 0x01, {0x44, 0xAC, 0x00}}, {kEndpoint, 0x82, {0x10, 0xA4, 0x00}}},
                 44100,
                 "384-byte input: 44100 goes to the input as 42000"},
        RateCase{"fullspeed",
                 96000,
                 {{kEndpoint, 0x01, {0x00, 0x77, 0x01}}, {kEndpoint, 0x82, {0x00, 0x77, 0x01}}},
                 44100,
                 "a rate the device cannot clock is stalled and the clock stays"}));

TEST(RateRequests, UsbAudio10WaitsForTheClockToSettleAndRaisedLevelIsRefused) {
  StreamRig rig("fullspeed");
  // Forgets the delays of the set-up, which already included a rate change.
  rig.slept100ns = 0;
  rig.usb->setRate(44100);
  EXPECT_EQ(rig.slept100ns, kRateSettleDelay100ns);
  rig.device->clearControlRequests();
  {
    platform::RaisedLevelScope raised;
    // Setting a rate needs control transfers, so at raised level the call must fail before it
    // sends the first of them.
    EXPECT_EQ(rig.usb->setRate(48000), STATUS_ACCESS_DENIED);
  }
  EXPECT_TRUE(rig.device->controlRequests().empty()) << "nothing is sent at raised level";
}

// --- mirrored output ---------------------------------------------------------------------

struct MirrorCase {
  const char* model;
  int32_t ms;
  // Needs one entry per packet of the transfer: four for 4 ms at one packet per millisecond, eight
  // for 1 ms at eight.
  std::vector<uint32_t> frames;  // per input packet
  const char* why;
};

class MirroredOutput : public ::testing::TestWithParam<MirrorCase> {};

// Follows one input transfer from the device through the sink and back out. Each packet keeps its
// frame count on the way, while its byte count changes with the frame size of the direction.
TEST_P(MirroredOutput, OneBlockPerTransferAndOutputPacketsOfTheSameFrames) {
  const MirrorCase& c = GetParam();
  const device::Model& model = *device::findModel(c.model);
  StreamRig rig(c.model, c.ms, 44100);
  rig.start();
  ASSERT_TRUE(rig.device->completeNextInput(c.frames));

  uint32_t total = 0;
  for (uint32_t f : c.frames) total += f;
  EXPECT_EQ(rig.sink->blocks.load(), 1u);
  EXPECT_EQ(rig.sink->lastFrames, total) << c.why;
  // For r700-4ch the 177 frames arrive as 177 * 8 = 1416 bytes and leave as 177 * 4 = 708.
  EXPECT_EQ(rig.sink->lastBytes, total * model.inputFrameBytes());
  EXPECT_EQ(rig.sink->lastPacketCount, c.frames.size());
  for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(rig.sink->lastLengths[i], c.frames[i] * model.inputFrameBytes());

  const std::vector<device::TransferView> out = rig.device->pendingOutput();
  // Must be an ASSERT, since out[1] is read next. Index 0 is the silence and index 1 the mirrored
  // block.
  ASSERT_EQ(out.size(), 2u) << "after the first block both output slots are in flight, silence first";
  EXPECT_EQ(out[1].frames, c.frames) << c.why;
  EXPECT_EQ(out[1].bufferLength, total * model.outputFrameBytes());
  // Both output transfers are still pending at this point, so the device does its comparison when
  // a transfer arrives and not when it has been played.
  EXPECT_EQ(rig.device->counters().outputTransfersMirrored, 1u);
  EXPECT_EQ(rig.device->counters().mismatchedOutputPackets, 0u);
}

// The frames of the last row add up to 40. Its zero in the fourth packet must come back as an
// empty packet in the same place and not be dropped, which would shift the packets after it.
INSTANTIATE_TEST_SUITE_P(Table, MirroredOutput,
                         ::testing::Values(MirrorCase{"fullspeed", 4, {44, 45, 44, 44}, "177 frames at 44100 Hz"},
                                           MirrorCase{"r700-4ch", 4, {44, 45, 44, 44}, "8-byte frames in, 4-byte frames out"},
                                           MirrorCase{"xmos6", 1, {6, 5, 6, 0, 6, 6, 5, 6}, "an empty packet stays empty"}));

TEST(MirroredOutput, DeviceRatePatternAt44100GivesTheThirdTransfer44_45_44_44) {
  StreamRig rig("fullspeed", 4, 44100);
  rig.start();
  // At 44.1 frames per millisecond the device sends 44 per packet and an extra one in each tenth.
  // Two transfers use up packets 1 to 8, so the third holds packets 9 to 12 with the 45 in second
  // place: 44 + 45 + 44 + 44 = 177.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.device->completeNextInput());
  EXPECT_EQ(rig.sink->lastFrames, 177u);
  EXPECT_EQ(rig.device->counters().mismatchedOutputPackets, 0u);
}

struct SilenceCase {
  const char* model;
  int32_t ms;
  uint32_t packets;
  uint32_t packetBytes;
};

class SilenceTransfers : public ::testing::TestWithParam<SilenceCase> {};

// Silence goes in front of the first block, not behind it: behind it, it would play between
// the first and the second block.
TEST_P(SilenceTransfers, GoInFrontOfTheFirstBlock) {
  const SilenceCase& c = GetParam();
  StreamRig rig(c.model, c.ms);
  rig.start();
  ASSERT_TRUE(rig.device->completeNextInput());
  const std::vector<device::TransferView> out = rig.device->pendingOutput();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].numberOfPackets, c.packets);
  // Compares the whole list, so one silence packet of a different size is enough to fail.
  EXPECT_EQ(out[0].packetBytes, std::vector<uint32_t>(c.packets, c.packetBytes));
  // Output carries neither the direction-in flag nor the short-transfer flag that the input
  // transfers have.
  EXPECT_EQ(out[0].transferFlags, USBD_START_ISO_TRANSFER_ASAP);
  EXPECT_EQ(out[1].numberOfPackets, c.packets) << "the block mirrors the input transfer";
  // The driver's counters and the device's are kept separately. Checking both shows that what the
  // driver counted as sent is also what arrived.
  EXPECT_EQ(rig.usb->output->outputTransfersSent.load(), 1u);
  EXPECT_EQ(rig.usb->output->silenceTransfersSent.load(), 1u);
  EXPECT_EQ(rig.device->counters().silenceTransfersReceived, 1u);
  EXPECT_EQ(rig.device->counters().outputTransfersMirrored, 1u);
}

// Both r700 rows expect 144 bytes per packet: a shorter transfer has fewer silence packets, not
// smaller ones.
INSTANTIATE_TEST_SUITE_P(Table, SilenceTransfers,
                         ::testing::Values(SilenceCase{"r700", 4, 32, 144}, SilenceCase{"fullspeed", 4, 4, 192},
                                           SilenceCase{"r700", 1, 8, 144}));

TEST(OutputCompletion, RefillsFromTheOldestBlockElseSilence) {
  StreamRig rig("r700", 1);
  rig.start();
  ASSERT_TRUE(rig.device->completeNextInput());  // silence out, block 1 out
  ASSERT_TRUE(rig.device->completeNextInput());  // block 2 queued: both slots busy
  // The list holds blocks that are mixed but not yet sent. With two output slots, a block that
  // finds both busy has to wait here for a completion.
  EXPECT_EQ(rig.filledPackets.count(), 1u);
  ASSERT_TRUE(rig.device->completeNextOutput());  // silence played: block 2 goes out
  EXPECT_EQ(rig.filledPackets.count(), 0u);
  EXPECT_EQ(rig.usb->output->outputTransfersSent.load(), 2u);
  // Block 1 played and no block waits: silence keeps the device fed, as it does whenever a
  // completed slot finds nothing queued, so the output stays one transfer ahead of the mixer.
  ASSERT_TRUE(rig.device->completeNextOutput());
  EXPECT_EQ(rig.usb->output->silenceTransfersSent.load(), 2u);
  EXPECT_EQ(rig.device->pendingOutput().size(), 2u);
  ASSERT_TRUE(rig.device->completeNextInput());  // block 3 waits for a slot
  EXPECT_EQ(rig.filledPackets.count(), 1u);
  ASSERT_TRUE(rig.device->completeNextOutput());  // block 2 played: block 3 goes, not silence
  EXPECT_EQ(rig.filledPackets.count(), 0u);
  EXPECT_EQ(rig.usb->output->outputTransfersSent.load(), 3u);
  EXPECT_EQ(rig.usb->output->silenceTransfersSent.load(), 2u);
  // In flight now are the second silence transfer and block 3, in that order.
  EXPECT_EQ(rig.device->pendingOutput().size(), 2u);
  EXPECT_EQ(rig.device->counters().outputTransfersMirrored, 3u);
  EXPECT_EQ(rig.device->counters().mismatchedOutputTransfers, 0u);
}

TEST(OutputCompletion, AFailedTransferIsNotResubmittedAndTheNextBlockRestartsOutput) {
  StreamRig rig("r700", 1);
  rig.start();
  ASSERT_TRUE(rig.device->completeNextInput());
  // Two failures cover the two transfers in flight, the silence and the first block. They are
  // armed before the completions because they take effect on completion.
  rig.device->failNextOutputTransfers(2, STATUS_DEVICE_DATA_ERROR);
  ASSERT_TRUE(rig.device->completeNextOutput());
  EXPECT_EQ(rig.device->pendingOutput().size(), 1u);
  ASSERT_TRUE(rig.device->completeNextOutput());
  EXPECT_TRUE(rig.device->pendingOutput().empty());
  // A failed slot goes idle instead of sending silence, so after both failures no output
  // completion is left that could refill anything. Output depends on the next input block to get
  // going again.
  EXPECT_EQ(rig.usb->output->transfersFailed.load(), 2u);
  ASSERT_TRUE(rig.device->completeNextInput());
  EXPECT_EQ(rig.device->pendingOutput().size(), 2u) << "the next block restarts both slots";
}

// --- resubmission ------------------------------------------------------------------------

TEST(Resubmission, ChangedMillisecondsPerTransferTakeEffectOnTheNextCycle) {
  StreamRig rig("r700", 4);
  rig.start();
  // The oldest transfer completes and is resubmitted with the old length, which puts it behind the
  // other four.
  ASSERT_TRUE(rig.device->completeNextInput());
  rig.msPerTransfer = 1;
  ASSERT_TRUE(rig.device->completeNextInput());
  const std::vector<device::TransferView> pending = rig.device->pendingInput();
  // The order is three transfers from the start, then the first resubmission, then the second. The
  // length is read at each submission, so only the last one has 1 * 8 = 8 packets.
  ASSERT_EQ(pending.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pending[i].numberOfPackets, 32u) << "issued before the change";
  EXPECT_EQ(pending[3].numberOfPackets, 32u) << "resubmitted before the change";
  EXPECT_EQ(pending[4].numberOfPackets, 8u) << "resubmitted after the change";
  EXPECT_EQ(pending[4].bufferLength, 8u * 192u);
}

// --- input completions and their status --------------------------------------------------------

struct CompletionCase {
  const char* name;
  NtStatus status;
  // Reported alike for each of the 8 packets of a 1 ms transfer.
  uint32_t bytesPerPacket;
  bool mixed;       // the sink got a block
  bool continues;   // the slot was submitted again
};

class InputCompletion : public ::testing::TestWithParam<CompletionCase> {};

// Mixing and cycling are separate decisions. Data is mixed unless the status is an error or there
// are no bytes, whereas the slot is submitted again only on success.
TEST_P(InputCompletion, StatusDecidesMixingAndCycling) {
  const CompletionCase& c = GetParam();
  StreamRig rig("r700", 1);
  rig.start();
  device::RawInputCompletion raw;
  raw.status = c.status;
  raw.reportedLengths.assign(8, c.bytesPerPacket);
  ASSERT_TRUE(rig.device->completeNextInputRaw(raw));
  EXPECT_EQ(rig.sink->blocks.load(), c.mixed ? 1u : 0u) << c.name;
  EXPECT_EQ(rig.device->pendingInput().size(), c.continues ? 5u : 4u) << c.name;
  EXPECT_EQ(rig.usb->input->inFlight(), c.continues ? 5 : 4) << c.name;
  // A slot that goes on leaves the stored status at success; one that ends its cycle leaves its
  // own status there for the driver to report.
  EXPECT_EQ(rig.usb->lastInputStatus(), c.continues ? STATUS_SUCCESS : c.status) << c.name;
}

// STATUS_BUFFER_OVERFLOW is a warning and not an error, so its bytes still reach the sink although
// the slot stops. The row without data is the reverse: no block, but the slot cycles on.
INSTANTIATE_TEST_SUITE_P(
    Table, InputCompletion,
    ::testing::Values(CompletionCase{"success", STATUS_SUCCESS, 24, true, true},
                      CompletionCase{"success_without_data", STATUS_SUCCESS, 0, false, true},
                      CompletionCase{"warning_with_data", STATUS_BUFFER_OVERFLOW, 24, true, false},
                      CompletionCase{"error", STATUS_DEVICE_DATA_ERROR, 24, false, false},
                      CompletionCase{"cancelled", STATUS_CANCELLED, 24, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputFailure, AFailingSlotStopsAndTheOthersKeepCycling) {
  StreamRig rig("r700", 4);
  rig.start();
  rig.device->failNextInputTransfers(1, STATUS_DEVICE_DATA_ERROR);
  ASSERT_TRUE(rig.device->completeNextInput());
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_DEVICE_DATA_ERROR);
  // Twelve completions take the four remaining slots round three times, so a second slot dropping
  // out would show.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig.device->completeNextInput());
  EXPECT_EQ(rig.device->pendingInput().size(), 4u);
  EXPECT_EQ(rig.sink->blocks.load(), 12u);
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_DEVICE_DATA_ERROR) << "successes do not overwrite it";
}

TEST(InputFailure, AllFiveFailingStopsMixingUntilTheNextStart) {
  StreamRig rig("r700", 4);
  rig.start();
  rig.device->failNextInputTransfers(5, STATUS_DEVICE_DATA_ERROR);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.device->completeNextInput());
  // With all slots idle there is nothing to complete, and the device reports that by returning
  // false.
  EXPECT_FALSE(rig.device->completeNextInput()) << "no transfer left";
  EXPECT_EQ(rig.usb->input->inFlight(), 0);
  EXPECT_EQ(rig.sink->blocks.load(), 0u);
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_DEVICE_DATA_ERROR);

  // Failed slots do not come back by themselves. A stop followed by a start submits all five
  // again.
  rig.usb->stopStreams();
  rig.usb->startStreams();
  EXPECT_EQ(rig.device->pendingInput().size(), 5u);
  ASSERT_TRUE(rig.device->completeNextInput());
  EXPECT_EQ(rig.sink->blocks.load(), 1u);
}

TEST(Stop, CancelsEverySlotWaitsAndEndsWithTheCancellationStatus) {
  StreamRig rig("r700", 4);
  rig.start();
  // One completed input puts output in flight too, so the stop below has both streams to cancel.
  ASSERT_TRUE(rig.device->completeNextInput());
  rig.slept100ns = 0;
  rig.usb->stopStreams();
  EXPECT_TRUE(rig.device->pendingInput().empty());
  EXPECT_TRUE(rig.device->pendingOutput().empty());
  EXPECT_EQ(rig.usb->input->inFlight(), 0);
  EXPECT_EQ(rig.usb->output->inFlight(), 0);
  // Cancellation is recorded like any other end of a slot, so an orderly stop also leaves a status
  // that is not success.
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_CANCELLED);
  EXPECT_EQ(rig.slept100ns, 2 * kStreamStopWait100ns) << "200 ms after each stream";
  rig.slept100ns = 0;
  rig.usb->stopStreams();
  EXPECT_EQ(rig.slept100ns, 0) << "stopped streams are not waited for again";
}

// Cancelled transfers that come back only after the next start rejoin the new run: every
// restart ends with all five slots cycling.
TEST(Restart, ACancelledTransferComingBackLateKeepsItsSlotCycling) {
  StreamRig rig("r700", 4);
  rig.start();
  ASSERT_TRUE(rig.device->completeNextInput());
  // Several rounds, because a slot lost in one restart would be missing in the next as well and
  // the loss would add up.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rig.bus->hold(true);
    // Returns although the bus still has every transfer. The wait for them is virtual here, so it
    // runs out at once.
    rig.usb->stopStreams();
    rig.usb->startStreams();  // every slot still belongs to the bus: none is rebuilt
    // Goes back to direct cancellation first, so that later stops, including the one in the rig's
    // destructor, are not held up.
    rig.bus->hold(false);
    rig.bus->release();  // the five cancellations come back now, with the stream running
    EXPECT_EQ(rig.device->pendingInput().size(), 5u);
    EXPECT_EQ(rig.usb->input->inFlight(), 5);
    const uint32_t blocks = rig.sink->blocks.load();
    // Ten completions take each of the five slots round twice, which shows that they resubmit and
    // are not merely pending once.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.device->completeNextInput());
    EXPECT_EQ(rig.sink->blocks.load(), blocks + 10);
    EXPECT_EQ(rig.device->pendingInput().size(), 5u) << "all five slots cycle on";
  }
  // A failure that is not a stop's cancellation still ends its slot's cycle.
  rig.device->failNextInputTransfers(1, STATUS_DEVICE_DATA_ERROR);
  ASSERT_TRUE(rig.device->completeNextInput());
  EXPECT_EQ(rig.device->pendingInput().size(), 4u);
}

// Starts racing stops and each other from several threads never lose a slot.
TEST(Restart, StartsAndStopsFromSeveralThreadsEndWithFiveSlotsCycling) {
  StreamRig rig("r700", 4);
  rig.start();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // Threads with odd and even numbers do opposite things in the same iteration, which keeps
        // starts running against stops as well as against each other.
        if ((i + t) % 2 == 0)
          rig.usb->input->stop();
        else
          rig.usb->input->start();
      }
    });
  go = true;
  for (std::thread& t : threads) t.join();
  // The last call of a thread may have been a stop: thread 1 ends with one, thread 0 with a start.
  // This start makes the expected end state independent of who finished last.
  rig.usb->input->start();
  EXPECT_EQ(rig.device->pendingInput().size(), 5u);
  EXPECT_EQ(rig.usb->input->inFlight(), 5);
}

TEST(Unplug, PendingTransfersEndAndLaterStartsEndAtOnce) {
  StreamRig rig("r700", 4);
  rig.start();
  ASSERT_TRUE(rig.device->completeNextInput());
  // Pending transfers end inside this call with the disconnect status; the test completes none of
  // them itself.
  rig.device->unplug();
  EXPECT_EQ(rig.usb->input->inFlight(), 0);
  EXPECT_EQ(rig.usb->output->inFlight(), 0);
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_DEVICE_NOT_CONNECTED);
  // The stream has to be stopped before it can be started again, even though its transfers are
  // already gone.
  rig.usb->stopStreams();
  rig.usb->startStreams();
  EXPECT_EQ(rig.usb->input->inFlight(), 0) << "refused submissions end their cycle instead of counting as in flight";
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_DEVICE_NOT_CONNECTED);
}

TEST(Unplug, ADeviceThatLostItsStreamsIsFreedWithoutWaitingForever) {
  StreamRig rig("r700", 4);
  rig.start();
  rig.device->unplug();
  // Called without a stop first. Nothing is in flight after the unplug, so freeing the streams has
  // no completion to wait for.
  rig.usb->destroyStreams();
  EXPECT_EQ(rig.usb->input, nullptr);
  // With no input stream there is no status to report, and the answer falls back to success in
  // place of the disconnect status.
  EXPECT_EQ(rig.usb->lastInputStatus(), STATUS_SUCCESS);
}

// --- a hostile device ---------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  std::vector<uint32_t> lengths;          // reported per packet
  // Left empty, this and the next field keep what the device would normally report.
  std::optional<uint32_t> packets;        // reported packet count
  std::optional<uint32_t> bufferLength;   // reported total
  uint32_t expectBytes;                   // what the sink sees
  // Counts a wrong length once per packet, but a wrong packet count or total once for the
  // transfer.
  uint32_t expectMalformed;
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, IsClampedAndCounted) {
  const HostileCase& c = GetParam();
  StreamRig rig("r700", 1);  // 8 packets of 192 bytes
  rig.start();
  device::RawInputCompletion raw;
  raw.reportedLengths = c.lengths;
  raw.reportedPackets = c.packets;
  raw.reportedBufferLength = c.bufferLength;
  raw.content = {0x5A};
  ASSERT_TRUE(rig.device->completeNextInputRaw(raw));
  EXPECT_EQ(rig.sink->lastBytes, c.expectBytes) << c.name;
  EXPECT_EQ(rig.sink->lastPacketCount, c.expectBytes ? 8u : 0u) << c.name;
  EXPECT_EQ(rig.usb->input->malformedPackets.load(), c.expectMalformed) << c.name;
  // The sink checks for itself that each packet lies within the buffer it was given, independently
  // of the clamping in the stream.
  EXPECT_EQ(rig.sink->outOfRange.load(), 0u);
  EXPECT_EQ(rig.device->pendingInput().size(), 5u) << "a clamped transfer still cycles";
}

// A length above the slot size is cut to 192, so the first row gives 7 * 24 + 192 = 360 bytes and
// one malformed packet. In the second all eight are cut: 8 * 192 = 1536. The last two lie about
// the transfer and not its packets, so the eight good packets of 24 bytes are kept, 192 in all.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileInput,
    ::testing::Values(
        HostileCase{"packet_longer_than_its_slot", {24, 1000, 24, 24, 24, 24, 24, 24}, {}, {}, 7 * 24 + 192, 1},
        HostileCase{"every_length_maximal", std::vector<uint32_t>(8, 0xFFFFFFFF), {}, {}, 8 * 192, 8},
        HostileCase{"more_packets_reported", std::vector<uint32_t>(8, 24), 200, {}, 8 * 24, 1},
        HostileCase{"more_bytes_reported_than_asked", std::vector<uint32_t>(8, 24), {}, 0xFFFFFFF0, 8 * 24, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- real time -------------------------------------------------------------------------------

// In real time the device's clock sleeps from one completing transfer to the next and catches
// the packets in between up on waking; an output transfer with another behind it completes at
// the next wake. Whatever the transfer length, every packet is mirrored and the device never
// runs dry.
struct RealTimeCase {
  int32_t ms;
  // Measured on the device's own clock in ticks, not on the host's.
  uint32_t seconds;
};

class RealTime : public ::testing::TestWithParam<RealTimeCase> {};

TEST_P(RealTime, DeviceTimeMirrorsEveryPacketAndNeverStarves) {
  const RealTimeCase& c = GetParam();
  DeviceOptions options;
  options.clock = ClockMode::RealTime;
  StreamRig rig("r700", c.ms, 48000, options);
  rig.device->setSourceAll(device::Source::sine(997, -6));
  // Shared, so that the test can still ask how many frames were played once the device has the
  // sink.
  auto ring = std::make_shared<device::RingSink>(1 << 20, 2);
  rig.device->setSink(ring);
  rig.start();
  const uint64_t target = uint64_t(c.seconds) * rig.device->ticksPerSecond();
  // A limit of six times the nominal duration, 60 seconds for the 10-second row, so that a device
  // clock that has stopped cannot hang the test. The steady clock is not affected by changes to
  // the system time.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(6 * c.seconds);
  while (rig.device->counters().ticks < target && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The streams stop before the counters are read, so that the checks describe a finished run.
  rig.usb->stopStreams();

  const device::DeviceCounters counters = rig.device->counters();
  ::testing::Test::RecordProperty("mirrored", int(counters.outputTransfersMirrored));
  ::testing::Test::RecordProperty("silence", int(counters.silenceTransfersReceived));
  ::testing::Test::RecordProperty("unmirrored", int(counters.unmirroredInputTransfers));
  ::testing::Test::RecordProperty("clockSlips", int(counters.clockSlips));
  // The loop above ends on either condition; this tells a completed run from one that gave up.
  ASSERT_GE(counters.ticks, target);
  EXPECT_EQ(counters.mismatchedOutputPackets, 0u);
  EXPECT_EQ(counters.mismatchedOutputTransfers, 0u);
  EXPECT_EQ(counters.partialOutputFrames, 0u);
  EXPECT_EQ(counters.starvedPackets, 0u);
  // Allows a tenth less than the nominal count: at 1 ms for 10 seconds 9000 of 10000 transfers, at
  // 4 ms for 3 seconds 675 of 750, and at 8 ms 337 of 375.
  EXPECT_GE(counters.outputTransfersMirrored, 900u * c.seconds / uint32_t(c.ms))
      << "about one mirrored transfer per transfer length";
  EXPECT_EQ(rig.usb->input->malformedPackets.load(), 0u);
  // At 48000 Hz the 10-second run plays about 480000 frames, so the bound of 400000 leaves room
  // for start-up and stop.
  EXPECT_GT(ring->framesWritten(), 40000u * c.seconds) << "the device played the mirrored sine";
}

INSTANTIATE_TEST_SUITE_P(Table, RealTime,
                         ::testing::Values(RealTimeCase{1, 10}, RealTimeCase{4, 3}, RealTimeCase{8, 3}),
                         [](const ::testing::TestParamInfo<RealTimeCase>& info) {
                           return std::to_string(info.param.ms) + "ms";
                         });

}  // namespace
}  // namespace norix::driver
