// A hostile device against the driver's real USB code: arbitrary descriptors and
// selection answers, then arbitrary packet lengths, counts, contents and
// statuses for a few hundred transfers, with stops, restarts and a removal in
// between. Nothing the device says may make the driver touch memory outside its
// buffers or hand the sink more than a transfer can hold.
//
// Input layout (every field optional: a short input ends the run early):
//   u8 model, u8 flags, [18 device-descriptor bytes], [u16 length + configuration],
//   [select-hook bytes], [control-hook u16], u8 ms, u8 rate, then actions of one
//   opcode byte and its operands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/control_records.h"
#include "device/virtual_device.h"
#include "driver/report_port.h"
#include "driver/tests/mirror_sink.h"
#include "driver/usb_device.h"
#include "driver/usb_stream.h"
#include "host/linux_kernel.h"

namespace {

using namespace norix;

// Hands out the input front to back and yields zeros once it has run out, so callers need not
// check for the end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !empty()) out.push_back(u8());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum Flags : uint8_t {
  kRawDevice = 1 << 0,
  kRawConfiguration = 1 << 1,
  kNoHid = 1 << 2,
  kSelectHook = 1 << 3,
  kControlHook = 1 << 4,
  kUsb10 = 1 << 5,
};

constexpr NtStatus kStatuses[] = {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW,
                                  STATUS_CANCELLED, STATUS_DEVICE_DATA_ERROR, STATUS_DEVICE_NOT_CONNECTED,
                                  STATUS_PENDING};
constexpr uint32_t kRates[] = {44100, 48000, 96000, 88200};
constexpr int kMaxActions = 400;

host::LinuxKernel& kernel() {
  static host::LinuxKernel* k = [] {
    auto* made = new host::LinuxKernel(nullptr);
    made->delayHook = [](int64_t) {};  // stop waits cost nothing here
    return made;
  }();
  return *k;
}

// The low two bits of the first byte choose the range: one byte, two bytes, four bytes, or the top
// 256 values of uint32_t. With kind 3 and a next byte of 0x10 the result is 0xFFFFFFEF, which
// wraps a 32-bit sum once 0x11 or more is added.
uint32_t hostileLength(Reader& in) {
  const uint8_t kind = in.u8();
  switch (kind & 3) {
    case 0: return in.u8();
    case 1: return in.u16();
    case 2: return in.u32();
    default: return 0xFFFFFFFFu - in.u8();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const auto all = device::models();
  const device::Model& model = all[in.u8() % all.size()];
  const uint8_t flags = in.u8();

  device::DeviceOptions options;
  if (flags & kNoHid) options.hid = false;
  if (flags & kUsb10) options.usbRelease = 0x0100;
  device::VirtualDevice dev(model, options);

  device::DescriptorSet set = dev.descriptors();
  if (flags & kRawDevice) set.device = in.bytes(18);
  if (flags & kRawConfiguration) set.configuration = in.bytes(in.u16() % 2048);
  if (flags & (kRawDevice | kRawConfiguration)) dev.setDescriptors(set.device, set.configuration);
  if (flags & kSelectHook) {
    const uint8_t pipes = in.u8();
    // Bounded because the hook indexes pipes with it; the pipe count stays unbounded, and 0xFF
    // there leaves the device's own count in place.
    const uint8_t index = in.u8() % platform::kMaxPipesPerInterface;
    const uint16_t maxPacket = in.u16();
    const uint8_t address = in.u8();
    // The values are captured by copy, so the hook gives the same answer however often it runs and
    // takes no input bytes meant for later actions.
    dev.setSelectHook([=](platform::UsbInterfaceInfo& info) {
      if (pipes != 0xFF) info.numberOfPipes = pipes;
      info.pipes[index].maximumPacketSize = maxPacket;
      if (address != 0) info.pipes[index].endpointAddress = address;
    });
  }
  if (flags & kControlHook) {
    const uint16_t extra = in.u16();
    dev.setControlCompletionHook([=](platform::Urb& urb) {
      // Raises the length reported for a completed descriptor read by up to 65535 bytes, without
      // supplying those bytes.
      if (urb.function == platform::URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) urb.bufferLength += extra;
    });
  }

  // The signed remainder gives -9 to 9: byte 0xFF becomes -1, and 0x80 becomes -8.
  std::atomic<int32_t> ms{int32_t(int8_t(in.u8()) % 10)};
  driver::OutPacketList filled, free;
  driver::OutPacket packets[driver::kOutPacketsAtAdd];
  for (driver::OutPacket& p : packets) {
    p.storage = platform::PoolBlock(kernel(), driver::kMixBufferBytes);
    p.data = p.storage.data();
    free.push(&p);
  }
  driver::testing::MirrorSink sink(model.inputFrameBytes(), model.outputFrameBytes(), filled, free);
  {
    // usb and port live in an inner block so that they are destroyed while the device, sink,
    // packets and packet lists set up above still exist.
    driver::UsbDevice usb(kernel(), dev, sink, filled, free, ms);
    sink.attach(usb);
    driver::ReportPort port(kernel(), dev);
    uint8_t descriptor[driver::kDeviceDescriptorBytes];
    // A failed read skips configure(), yet the calls below still run, so the driver is also
    // exercised with nothing configured.
    if (ntSuccess(usb.readDeviceDescriptor(descriptor))) usb.configure();
    usb.setRate(kRates[in.u8() % 4]);
    usb.createStreams();
    if (!usb.controlOnly) usb.startStreams();
    port.setPipes(usb.interruptInPipe, usb.interruptOutPipe);

    for (int action = 0; action < kMaxActions && !in.empty(); ++action) {
      // Opcodes 0 to 2 share the raw input completion and 4 and 5 the output one, which makes
      // those actions likelier; 11 falls to the default.
      switch (in.u8() % 12) {
        case 0:
        case 1:
        case 2: {
          device::RawInputCompletion raw;
          const uint8_t count = in.u8() % (platform::kMaxIsoPackets + 1);
          for (uint8_t i = 0; i < count; ++i) raw.reportedLengths.push_back(hostileLength(in));
          // Bit 0 and bit 1 each say whether a reported total follows, and the remaining bits pick
          // the status: 0x0D reads a packet count, leaves the buffer length alone and completes
          // with STATUS_BUFFER_OVERFLOW (13 >> 2 is 3).
          const uint8_t shape = in.u8();
          if (shape & 1) raw.reportedPackets = in.u32();
          if (shape & 2) raw.reportedBufferLength = in.u32();
          raw.status = kStatuses[(shape >> 2) % std::size(kStatuses)];
          raw.content = in.bytes(in.u8() % 8);
          dev.completeNextInputRaw(raw);
          break;
        }
        case 3:
          dev.completeNextInput();
          break;
        case 4:
        case 5:
          dev.completeNextOutput();
          break;
        case 6:
          ms = int32_t(int8_t(in.u8()) % 12);
          break;
        case 7: {
          // One byte carries the whole fault: bit 0 the direction, bits 1 to 3 the status, bits 5
          // to 7 the count. 0x69 makes the next 3 output transfers complete with STATUS_CANCELLED.
          const uint8_t n = in.u8();
          const NtStatus status = kStatuses[(n >> 1) % std::size(kStatuses)];
          if (n & 1)
            dev.failNextOutputTransfers(n >> 5, status);
          else
            dev.failNextInputTransfers(n >> 5, status);
          break;
        }
        case 8:
          if (in.u8() & 1) {
            usb.stopStreams();
          } else if (!usb.controlOnly) {
            usb.startStreams();
          }
          break;
        case 9:
          dev.advance(in.u8());
          break;
        case 10: {
          WireControlTransferRequest record{};
          record.requestKind = in.u8();
          record.request = in.u8();
          record.value = in.u16();
          record.index = in.u16();
          // Ranges from -8 to 71; zero and negative lengths bring no body.
          record.length = int32_t(in.u8() % 80) - 8;
          record.direction = in.u8() & 1;
          const std::vector<uint8_t> body = in.bytes(record.length > 0 ? size_t(record.length) : 0);
          // The copy is bounded by both the bytes read and record.data, while record.length keeps
          // its requested value even when the input ran short.
          if (!body.empty()) std::memcpy(record.data, body.data(), body.size() < sizeof record.data ? body.size() : sizeof record.data);
          port.controlTransfer(record);
          uint8_t reply[kReportReplyBytes] = {};
          const std::vector<uint8_t> report = in.bytes(in.u8() % 12);
          dev.queueInputReport(report);
          if (port.pipeStatus()) {
            port.reportRead(reply);
            port.reportWrite(reply);
          }
          break;
        }
        default:
          // Removal needs one exact operand byte, so a random opcode seldom ends the device early.
          // The loop goes on afterwards and exercises the driver on a removed device.
          if (in.u8() == 0xA5) dev.unplug();
          break;
      }
    }
    usb.stopStreams();
  }
  // What the sink was handed never exceeded what one transfer can carry.
  if (sink.outOfRange.load() != 0) std::abort();
  return 0;
}
