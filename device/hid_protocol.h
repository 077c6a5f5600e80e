#pragma once
// The report protocol of the device's HID interface: how the control library
// on the PC reads and writes the effect parameter block, reads the device
// information and a firmware offer, follows a firmware update and downloads an
// effect sound, all in 8-byte interrupt reports. `HidProtocol` is the device's
// side (its firmware); the library (outside/hidctrllib) is the other side.
//
// Every report is: byte 0 command, byte 1 sequence, bytes 2..7 payload. The
// host writes a command to the interrupt-out pipe; the device answers every
// command except kTexiaoData with exactly one report on the interrupt-in pipe:
// byte 0 the command | 0x80, byte 1 the command's sequence, then the answer's
// payload. The device never speaks unasked: what it has to say (parameters
// turned on the device, battery, an update offer, progress) waits as flags
// until the host polls. A host that lost an answer recognises a late one by
// its sequence byte.
//
// | command          | payload (host)                    | answer payload                               |
// |------------------|-----------------------------------|----------------------------------------------|
// | kHello       01  | -                                 | protocol version, status                     |
// | kPoll        02  | -                                 | flags, battery, charge, progress (16-bit LE), activity |
// | kReadPara    03  | chunk                             | chunk, 5 bytes of the parameter block        |
// | kWritePara   04  | offset, count 1..4, count bytes   | status                                       |
// | kCommitPara  05  | -                                 | status                                       |
// | kReadInfo    06  | chunk                             | chunk, 5 bytes of the device information     |
// | kReadUpdate  07  | chunk                             | chunk, 5 bytes of the update texts           |
// | kTexiaoBegin 08  | slot 1..9, size (24-bit LE)       | status                                       |
// | kTexiaoName  09  | chunk 0..1, 5 name bytes          | status                                       |
// | kTexiaoData  0A  | 6 data bytes (sequence counts the data reports from 0) | none                    |
// | kTexiaoEnd   0B  | byte sum of the data (32-bit LE)  | status                                       |
//
// Chunk c of a record covers its bytes 5c .. 5c + 4 (zeros past its end).
// kHello starts a session: staged writes are dropped and the battery, charge
// and offer flags are raised, so a new host hears them once. kWritePara stages
// bytes; kCommitPara applies every byte staged since the last commit at once.
// Bytes 49 (battery) and 50 (charge) belong to the device and are not taken
// from the host; byte 52 (update handshake) is taken only as the step 1 -> 2
// that starts an offered update. The update texts are the offered firmware
// version (20 bytes), hardware version (20) and description (1024), in this
// order. An effect sound is the slot's name (at most 10 bytes, ANSI) and its
// data; at a good kTexiaoEnd the name goes into the slot's bytes of the block.
//
// Calling context: any ordinary thread; the object serialises its callers. The
// virtual device calls `handle` for each written report; the admin commands of
// the driver host call the device-panel operations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace norix::hid {

inline constexpr size_t kReportBytes = 8;
inline constexpr size_t kPayloadBytes = 6;
inline constexpr size_t kChunkBytes = 5;
inline constexpr uint8_t kAnswerBit = 0x80;
inline constexpr uint8_t kProtocolVersion = 1;

inline constexpr size_t kParaBlockBytes = 197;
inline constexpr size_t kDeviceInfoBytes = 250;
inline constexpr size_t kInfoFieldBytes = 50;
inline constexpr size_t kUpdateVersionBytes = 20;
inline constexpr size_t kUpdateDescriptionBytes = 1024;
inline constexpr size_t kUpdateTextBytes = 2 * kUpdateVersionBytes + kUpdateDescriptionBytes;

constexpr size_t chunkCount(size_t bytes) { return (bytes + kChunkBytes - 1) / kChunkBytes; }
static_assert(chunkCount(kUpdateTextBytes) <= 256, "chunk numbers are one byte");

// Bytes of the parameter block the protocol gives a meaning.
inline constexpr size_t kBatteryByte = 49;
inline constexpr size_t kChargeByte = 50;
inline constexpr size_t kUpdateHandshakeByte = 52;
inline constexpr size_t kEffectNamesByte = 65;  // slot i (0..8): length at 65 + 11 i, text from 66 + 11 i
inline constexpr size_t kEffectNameStride = 11;
inline constexpr size_t kEffectNameMaxBytes = 10;
inline constexpr int kEffectSlots = 9;

// Offsets of the device information fields.
inline constexpr size_t kInfoName = 0;
inline constexpr size_t kInfoModel = 50;
inline constexpr size_t kInfoFirmware = 100;
inline constexpr size_t kInfoHardware = 150;
inline constexpr size_t kInfoSerial = 200;

enum Command : uint8_t {
  kHello = 0x01,
  kPoll = 0x02,
  kReadPara = 0x03,
  kWritePara = 0x04,
  kCommitPara = 0x05,
  kReadInfo = 0x06,
  kReadUpdate = 0x07,
  kTexiaoBegin = 0x08,
  kTexiaoName = 0x09,
  kTexiaoData = 0x0A,
  kTexiaoEnd = 0x0B,
};

enum Status : uint8_t {
  kOk = 0,
  kBadArgument = 1,
  kBusy = 2,
  kTooLarge = 3,
  kBadData = 4,  // a data report missing, extra or out of order, or a wrong sum
  kUnknownCommand = 5,
};

// Poll flags: what changed since the last poll.
enum PollFlag : uint8_t {
  kParaChanged = 0x01,
  kInfoChanged = 0x02,
  kUpdateChanged = 0x04,  // an offer appeared or went
  kBatteryChanged = 0x08,
  kChargeChanged = 0x10,
  kProgressChanged = 0x20,
};

enum Activity : uint8_t { kIdle = 0, kUpdating = 1, kTexiaoDownload = 2 };

// Progress values of a firmware update: 0 when it starts, 999 when done.
inline constexpr int kProgressDone = 999;
// How long the device takes to flash an offered update, in ms.
inline constexpr uint64_t kUpdateDurationMs = 5000;
// How long the device stays silent while it restarts after a failed update, in
// ms: longer than a host waits for two answers, so the host loses it.
inline constexpr uint64_t kRestartMs = 2000;

using Report = std::array<uint8_t, kReportBytes>;

// --- the report layouts ----------------------------------------------------------------
// Every one is 8 bytes: command, sequence, payload. Multi-byte values are little-endian.

struct ReportHeader {
  uint8_t command;
  uint8_t sequence;
};
static_assert(sizeof(ReportHeader) == 2);

// kHello, kPoll, kCommitPara: no payload.
struct CommandRequest {
  uint8_t command;
  uint8_t sequence;
  uint8_t reserved[6];
};
// kReadPara, kReadInfo, kReadUpdate.
struct ChunkRequest {
  uint8_t command;
  uint8_t sequence;
  uint8_t chunk;
  uint8_t reserved[5];
};
// Their answers: chunk c holds record bytes 5c .. 5c + 4.
struct ChunkAnswer {
  uint8_t command;
  uint8_t sequence;
  uint8_t chunk;
  uint8_t bytes[kChunkBytes];
};
struct WriteParaRequest {
  uint8_t command;
  uint8_t sequence;
  uint8_t offset;
  uint8_t count;  // 1..4
  uint8_t bytes[4];
};
// The answer of kWritePara, kCommitPara, kTexiaoBegin, kTexiaoName, kTexiaoEnd and unknown commands.
struct StatusAnswer {
  uint8_t command;
  uint8_t sequence;
  uint8_t status;
  uint8_t reserved[5];
};
struct HelloAnswer {
  uint8_t command;
  uint8_t sequence;
  uint8_t version;
  uint8_t status;
  uint8_t reserved[4];
};
struct PollReport {
  uint8_t command;
  uint8_t sequence;
  uint8_t flags;     // PollFlag
  uint8_t battery;   // block byte 49
  uint8_t charge;    // block byte 50
  uint8_t progress[2];
  uint8_t activity;  // Activity
};
struct TexiaoBeginRequest {
  uint8_t command;
  uint8_t sequence;
  uint8_t slot;
  uint8_t size[3];
  uint8_t reserved[2];
};
struct TexiaoNameRequest {
  uint8_t command;
  uint8_t sequence;
  uint8_t chunk;  // 0 or 1
  uint8_t bytes[kChunkBytes];
};
// The sequence byte of data reports counts them from 0 after kTexiaoBegin.
struct TexiaoDataReport {
  uint8_t command;
  uint8_t sequence;
  uint8_t bytes[kPayloadBytes];
};
struct TexiaoEndRequest {
  uint8_t command;
  uint8_t sequence;
  uint8_t sum[4];
  uint8_t reserved[2];
};

static_assert(sizeof(CommandRequest) == kReportBytes);
static_assert(sizeof(ChunkRequest) == kReportBytes && offsetof(ChunkRequest, chunk) == 2);
static_assert(sizeof(ChunkAnswer) == kReportBytes && offsetof(ChunkAnswer, bytes) == 3);
static_assert(sizeof(WriteParaRequest) == kReportBytes && offsetof(WriteParaRequest, count) == 3 &&
              offsetof(WriteParaRequest, bytes) == 4);
static_assert(sizeof(StatusAnswer) == kReportBytes && offsetof(StatusAnswer, status) == 2);
static_assert(sizeof(HelloAnswer) == kReportBytes && offsetof(HelloAnswer, status) == 3);
static_assert(sizeof(PollReport) == kReportBytes && offsetof(PollReport, progress) == 5 &&
              offsetof(PollReport, activity) == 7);
static_assert(sizeof(TexiaoBeginRequest) == kReportBytes && offsetof(TexiaoBeginRequest, size) == 3);
static_assert(sizeof(TexiaoNameRequest) == kReportBytes && offsetof(TexiaoNameRequest, bytes) == 3);
static_assert(sizeof(TexiaoDataReport) == kReportBytes && offsetof(TexiaoDataReport, bytes) == 2);
static_assert(sizeof(TexiaoEndRequest) == kReportBytes && offsetof(TexiaoEndRequest, sum) == 2);

// The one pair of conversions between a report and its layout.
template <typename Layout>
Report toReport(const Layout& layout) {
  static_assert(sizeof(Layout) == kReportBytes && std::is_trivially_copyable_v<Layout>);
  Report report;
  std::memcpy(report.data(), &layout, kReportBytes);
  return report;
}
template <typename Layout>
Layout fromReport(const Report& report) {
  static_assert(sizeof(Layout) == kReportBytes && std::is_trivially_copyable_v<Layout>);
  Layout layout;
  std::memcpy(&layout, report.data(), kReportBytes);
  return layout;
}

// Effect-sound size limits by model, in bytes.
inline constexpr uint32_t kTexiaoLimitR700 = 0x70000;
inline constexpr uint32_t kTexiaoLimitR7S = 0x60000;
uint32_t texiaoLimit(std::string_view model);

// What the device says about itself. Versions are "a.b.c" texts.
struct Identity {
  std::string name;
  std::string model;  // "R700", "R7S", "R6S"
  std::string firmware;
  std::string hardware;
  std::string serial;
};
// The identity of the virtual device of a model: its name, firmware 1.0.6 and
// hardware 4.1.0, and a serial number derived from `serialSeed`.
Identity defaultIdentity(std::string_view model, uint32_t serialSeed);

class HidProtocol {
 public:
  explicit HidProtocol(const Identity& identity);

  // One report written by the host, seen at `nowMs` (any monotonic clock).
  // The answer, when the command has one.
  std::optional<Report> handle(std::span<const uint8_t> report, uint64_t nowMs);

  // --- the device's own panel (the driver host's admin commands) -----------------------
  // A byte of the block changed on the device, as a knob would. Bytes 49 and 50
  // raise the battery and charge flags instead of the parameter flag.
  bool setParaByte(size_t index, uint8_t value);
  void setBattery(uint8_t value);
  void setCharge(uint8_t value);
  // Offers a firmware update: the texts are stored and byte 52 becomes 1.
  // false (and nothing changes) while an update runs.
  bool offerUpdate(std::string_view firmware, std::string_view hardware, std::string_view description);
  // Drops an offer that has not started; false (and nothing changes) while an update runs.
  bool withdrawUpdate();
  // Holds a running update where it is (the flash stalls: no progress) or lets
  // it go on from there. false when no update runs.
  bool stallUpdate(bool stalled, uint64_t nowMs);
  // Makes a running update fail: the device restarts, silent for kRestartMs,
  // and comes back with its old firmware and the offer standing (byte 52 = 1).
  // false when no update runs.
  bool failUpdate(uint64_t nowMs);
  // Back to the state the protocol was made in (its identity's, from the factory): what
  // a firmware reset of the device's memory does; staged writes, offers, a running
  // update or download, effect sounds and a restart's silence are all gone.
  void reset();

  // --- observation -----------------------------------------------------------------------
  std::array<uint8_t, kParaBlockBytes> paraBlock() const;
  std::array<uint8_t, kDeviceInfoBytes> deviceInfo() const;
  std::vector<uint8_t> effectSound(int slot) const;  // slot 1..9
  int progress() const;
  Activity activity() const;

 private:
  StatusAnswer status(const ReportHeader& in, uint8_t value) const;
  void advance(uint64_t nowMs);  // moves a running update on
  void commit(uint64_t nowMs);
  uint8_t texiaoBegin(const TexiaoBeginRequest& request);
  uint8_t texiaoEnd(const TexiaoEndRequest& request);
  void finishUpdate();

  mutable std::mutex mutex_;
  // The device information as made from the identity, for reset().
  std::array<uint8_t, kDeviceInfoBytes> madeInfo_{};
  // The state: reset() sets back every member from here to sounds_ (a new one, too).
  std::array<uint8_t, kParaBlockBytes> block_{};
  std::array<uint8_t, kParaBlockBytes> staged_{};
  std::array<bool, kParaBlockBytes> stagedMask_{};
  std::array<uint8_t, kDeviceInfoBytes> info_{};
  std::array<uint8_t, kUpdateTextBytes> update_{};
  uint8_t flags_ = 0;

  Activity activity_ = kIdle;
  int progress_ = 0;
  uint64_t updateStartMs_ = 0;
  bool stalled_ = false;
  uint64_t stalledAtMs_ = 0;
  // The device answers nothing before this time (a restart).
  uint64_t silentUntilMs_ = 0;

  // Effect-sound download in progress.
  int texiaoSlot_ = 0;
  uint32_t texiaoSize_ = 0;
  uint8_t texiaoNextSequence_ = 0;
  bool texiaoBroken_ = false;
  std::array<uint8_t, kEffectNameMaxBytes> texiaoName_{};
  std::vector<uint8_t> texiaoData_;
  std::array<std::vector<uint8_t>, kEffectSlots> sounds_;
  uint32_t texiaoLimit_;
};

}  // namespace norix::hid
