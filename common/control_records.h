#pragma once
// The control channel of the kernel driver: request codes, commands, items and
// every request and reply record. One definition shared by the driver, its host,
// the ASIO driver and both programs.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace norix {

static_assert(std::endian::native == std::endian::little,
              "records are copied as they lie in memory; the wire is little-endian");

// Device type 0x22, any access, method neither (3): buffers are the caller's own.
inline constexpr uint32_t IOCTL_ASIO_CHANNEL = 0x222007;
inline constexpr uint32_t IOCTL_WIRE_CHANNEL = 0x22200B;
inline constexpr uint32_t IOCTL_FORMAT_CHANNEL = 0x22200F;

constexpr uint32_t controlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return deviceType << 16 | access << 14 | function << 2 | method;
}
static_assert(controlCode(0x22, 0x801, 3, 0) == IOCTL_ASIO_CHANNEL);
static_assert(controlCode(0x22, 0x802, 3, 0) == IOCTL_WIRE_CHANNEL);
static_assert(controlCode(0x22, 0x803, 3, 0) == IOCTL_FORMAT_CHANNEL);

// Reference string of the control filter and the driver's service name.
inline constexpr const char kControlReference[] = "xmosctl";
inline constexpr const char kServiceName[] = "vlr700prosrv";

// Buffer sizes the clients use for each channel.
inline constexpr size_t kAsioSmallRequestBytes = 256;
inline constexpr size_t kAsioStatusRequestBytes = 16;
inline constexpr size_t kAsioDataRequestBytes = 61440;
inline constexpr size_t kWireRequestBytes = 4096;
inline constexpr size_t kWireControlRequestBytes = 256;
inline constexpr size_t kFormatRequestBytes = 128;

enum AsioCommand : int32_t {
  ASIO_OPEN = 1,
  ASIO_CLOSE = 2,
  ASIO_READ = 3,
  ASIO_WRITE = 4,
  ASIO_WATCH = 5,
  ASIO_START = 6,
};

enum WireCommand : int32_t {
  WIRE_REPORT_READ = 1,
  WIRE_REPORT_WRITE = 2,
  WIRE_PIPE_STATUS = 5,
  WIRE_CONTROL_TRANSFER = 6,
  WIRE_GET_ROUTING = 7,
  WIRE_SET_ROUTING = 8,
};

enum FormatCommand : int32_t {
  FORMAT_SET = 3,
  FORMAT_GET = 4,
};

enum FormatItem : int32_t {
  ITEM_SAMPLE_RATE = 1,
  ITEM_ASIO_BUFFER = 2,
  ITEM_USB_BUFFER = 3,
  ITEM_STATUS = 4,
  ITEM_STOP_STREAMS = 5,
  ITEM_RESET_ASIO = 6,
  ITEM_VOICE_CUT = 7,
  ITEM_DODGE = 8,
  ITEM_MIC_VOLUME = 9,
  ITEM_MUSIC_VOLUME = 10,
  ITEM_REC_VOLUME = 11,
};

// The values the driver takes for the format items; others leave the setting as it is.
// The clients check against the same ranges before they send.
constexpr bool validRate(int32_t hz) { return hz == 44100 || hz == 48000 || hz == 96000; }
constexpr bool validUsbBuffer(int32_t ms) { return ms >= 1 && ms <= 8; }
constexpr bool validAsioBuffer(int32_t frames) {
  return frames == 32 || frames == 64 || frames == 128 || frames == 256 || frames == 512;
}
// The mic, music and rec levels, in percent.
inline constexpr int32_t kMaxLevel = 100;
constexpr bool validLevel(int32_t percent) { return percent >= 0 && percent <= kMaxLevel; }

// ASIO frames always carry 8 channels.
inline constexpr int32_t kAsioChannels = 8;
// One ASIO_READ returns at most this many audio bytes.
inline constexpr uint32_t kAsioReadMaxBytes = 30720;
// Audio bytes one ASIO_WRITE may carry: the 61440-byte request less its 12-byte header.
inline constexpr uint32_t kAsioWriteMaxBytes = 61440 - 12;
// ASIO playback the client writes ahead, in silence, in front of its first block after a start,
// for ASIO blocks of `blockFrames` and USB transfers of `transferFrames` at `rate` Hz. The client
// hands the host whole blocks only, so after the read of a transfer up to a block less than
// everything captured so far has come back as output; the mixer's next take wants a whole
// transfer of it. The shortfall is the captured count modulo the block: with transfers of one
// length it takes the multiples of gcd(transfer, block) below the block, so the lead is the block
// less that gcd (none when the block divides the transfer). At rates that are not a whole number
// of frames per millisecond (44100 Hz) the transfers differ by a frame, and any residue and that
// frame may meet: a whole block.
constexpr uint32_t asioPlaybackLeadFrames(uint32_t transferFrames, uint32_t blockFrames, uint32_t rate) {
  if (blockFrames == 0) return 0;
  if (rate % 1000 != 0 || transferFrames == 0) return blockFrames;
  return blockFrames - std::gcd(transferFrames, blockFrames);
}
// A client that keeps up has, in front of each take, between one transfer and the transfer and
// its lead queued. The driver lets no more than that and this many frames (transfers of one
// length differ by a frame per millisecond at 44100 Hz) wait in front of a take; older playback
// goes, so that a write that missed its transfer does not add a transfer of latency for good.
inline constexpr uint32_t kAsioLeadSlackFrames = 8;
constexpr uint32_t asioPlaybackQueueLimitFrames(uint32_t transferFrames, uint32_t blockFrames, uint32_t rate) {
  return transferFrames + asioPlaybackLeadFrames(transferFrames, blockFrames, rate) + kAsioLeadSlackFrames;
}
// Data stage of a passed-through control transfer.
inline constexpr uint32_t kWireControlMaxData = 64;
// Bytes of one HID interrupt report.
inline constexpr uint32_t kReportBytes = 8;
// Bytes of the reply area a report read fills (8 report bytes, then zeros).
inline constexpr uint32_t kReportReplyBytes = 64;

// Driver version code reported in status word 8 (1.0.9).
inline constexpr uint32_t kDriverVersionCode = 109;

// --- records -----------------------------------------------------------------

// Every request starts with its command word.
struct CommandHeader {
  int32_t command;
};
static_assert(sizeof(CommandHeader) == 4);

// Every ASIO command but ASIO_OPEN: word 1 is the connection token.
struct AsioTokenRequest {
  int32_t command;
  uint32_t token;
};
static_assert(sizeof(AsioTokenRequest) == 8);
static_assert(offsetof(AsioTokenRequest, token) == 4);

struct AsioOpenReply {
  uint32_t token;
  int32_t sampleRate;
  int32_t bitsPerSample;
  int32_t channels;
  int32_t bufferFrames;
};
static_assert(sizeof(AsioOpenReply) == 20);
static_assert(offsetof(AsioOpenReply, bufferFrames) == 16);

// ASIO_WRITE: the audio bytes follow this header.
struct AsioWriteHeader {
  int32_t command;
  uint32_t token;
  int32_t byteCount;
};
static_assert(sizeof(AsioWriteHeader) == 12);
static_assert(offsetof(AsioWriteHeader, byteCount) == 8);

// ASIO_READ reply: the audio bytes follow the count.
struct AsioReadReplyHeader {
  int32_t byteCount;
};
static_assert(sizeof(AsioReadReplyHeader) == 4);

struct WireControlTransferRequest {
  int32_t command;
  uint8_t requestKind;  // USB request-block function code, e.g. 0x1B class request to an interface
  uint8_t reserved0[3];
  uint8_t request;
  uint8_t reserved1[3];
  uint16_t value;
  uint8_t reserved2[2];
  uint16_t index;
  uint8_t reserved3[2];
  int32_t length;     // data stage in bytes, at most kWireControlMaxData
  uint8_t direction;  // non-zero: device to host
  uint8_t reserved4[7];
  uint8_t data[kWireControlMaxData];  // host-to-device data
};
static_assert(sizeof(WireControlTransferRequest) == 96);
static_assert(offsetof(WireControlTransferRequest, requestKind) == 4);
static_assert(offsetof(WireControlTransferRequest, request) == 8);
static_assert(offsetof(WireControlTransferRequest, value) == 12);
static_assert(offsetof(WireControlTransferRequest, index) == 16);
static_assert(offsetof(WireControlTransferRequest, length) == 20);
static_assert(offsetof(WireControlTransferRequest, direction) == 24);
static_assert(offsetof(WireControlTransferRequest, data) == 32);

struct FormatRequest {
  int32_t command;
  int32_t item;
  int32_t value;
};
static_assert(sizeof(FormatRequest) == 12);
static_assert(offsetof(FormatRequest, item) == 4);
static_assert(offsetof(FormatRequest, value) == 8);

// The 16-word reply of ITEM_STATUS.
struct StatusRecord {
  enum Word : int {
    kVendorId = 0,
    kProductId = 1,
    kUsbRelease = 2,
    kSampleRate = 3,
    kUsbBufferMs = 4,
    kAsioBufferFrames = 5,
    kStreamsStopped = 6,
    kAsioState = 7,
    kVersionCode = 8,
    kVoiceCut = 9,
    kInputTransfers = 10,
    kLastInputStatus = 11,
    kDodge = 12,
    kMicVolume = 13,
    kMusicVolume = 14,
    kRecVolume = 15,
    kWordCount = 16,
  };
  uint32_t words[kWordCount];
};
static_assert(sizeof(StatusRecord) == 64);

// --- checked access ------------------------------------------------------------

// Reads a record from the front of a buffer; false when the buffer is shorter.
template <typename Record>
bool readRecord(const uint8_t* buffer, size_t length, Record& out) {
  static_assert(std::is_trivially_copyable_v<Record>);
  if (buffer == nullptr || length < sizeof(Record)) return false;
  std::memcpy(&out, buffer, sizeof(Record));
  return true;
}

// Writes a record to the front of a buffer; false (and nothing written) when it is shorter.
template <typename Record>
bool writeRecord(uint8_t* buffer, size_t length, const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  if (buffer == nullptr || length < sizeof(Record)) return false;
  std::memcpy(buffer, &record, sizeof(Record));
  return true;
}

}  // namespace norix
