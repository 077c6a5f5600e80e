#include "device/hid_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/code_page.h"

namespace norix::hid {

namespace {

// The device's own texts are GBK whatever the PC's code page is.
constexpr char kDeviceCodePage[] = "CP936";

std::string deviceText(std::string_view utf8) { return codepage::convert(utf8, "UTF-8", kDeviceCodePage); }

// Copies a text into a zero-padded field, keeping the last byte a terminator.
template <size_t N>
void putField(std::array<uint8_t, N>& record, size_t offset, size_t size, std::string_view text) {
  // The whole field is cleared first, so a shorter text leaves no tail of a longer one. `offset +
  // size` must lie within the record and `size` must be at least 1; neither is checked.
  std::fill(record.begin() + offset, record.begin() + offset + size, uint8_t(0));
  // The limit counts bytes: a 20-byte version field holds at most 19 bytes of text.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(record.data() + offset, text.data(), n);
}

// The effect sounds a new device carries in its nine slots.
constexpr std::string_view kFactorySounds[kEffectSlots] = {"掌声", "欢呼", "笑声", "飞吻", "尴尬",
                                                           "鄙视", "干杯", "枪声", "开场"};

// A block as the device leaves the factory: every byte inside the range the panel writes.
std::array<uint8_t, kParaBlockBytes> makeFactoryBlock() {
  std::array<uint8_t, kParaBlockBytes> b{};
  const uint8_t reverb[6] = {8, 8, 3, 10, 10, 10};
  std::copy(std::begin(reverb), std::end(reverb), b.begin());
  b[6] = 1;                                     // EQ on
  std::fill(b.begin() + 7, b.begin() + 14, 24);  // EQ flat
  b[14] = 1;                                    // scene "流行"
  std::fill(b.begin() + 15, b.begin() + 20, 5);  // level controls
  b[20] = 5;                                    // special-effect volume
  b[21] = 4;                                    // EQ extra level
  b[25] = 10;                                   // electric-voice amount
  b[27] = 1;                                    // noise reduction mode 1
  b[30] = 1;                                    // prompt tone
  b[39] = 4;                                    // bass/treble flat
  b[40] = 4;
  b[42] = 1;
  b[kBatteryByte] = 190;
  b[53] = 1;
  for (int slot = 0; slot < kEffectSlots; ++slot) {
    const std::string name = deviceText(kFactorySounds[slot]);
    const size_t at = kEffectNamesByte + kEffectNameStride * size_t(slot);
    const size_t n = std::min(name.size(), kEffectNameMaxBytes);
    b[at] = uint8_t(n);
    std::memcpy(b.data() + at + 1, name.data(), n);
  }
  return b;
}

// Made once: its names go through the code-page converter.
const std::array<uint8_t, kParaBlockBytes>& factoryBlock() {
  static const std::array<uint8_t, kParaBlockBytes> block = makeFactoryBlock();
  return block;
}

}  // namespace

// The match is exact, and a model not listed here gets the larger limit.
uint32_t texiaoLimit(std::string_view model) {
  return model == "R7S" || model == "R6S" ? kTexiaoLimitR7S : kTexiaoLimitR700;
}

Identity defaultIdentity(std::string_view model, uint32_t serialSeed) {
  char serial[32];
  // A `string_view` need not end in a zero, hence the explicit length. Model "R7S" with seed 42
  // gives "VMR7S00000042"; a very long model is cut to fit the buffer.
  std::snprintf(serial, sizeof serial, "VM%.*s%08u", int(model.size()), model.data(), serialSeed);
  return Identity{"Velmo直播声卡", std::string(model), "1.0.6", "4.1.0", serial};
}

HidProtocol::HidProtocol(const Identity& identity)
    : block_(factoryBlock()), texiaoLimit_(texiaoLimit(identity.model)) {
  putField(info_, kInfoName, kInfoFieldBytes, deviceText(identity.name));
  putField(info_, kInfoModel, kInfoFieldBytes, identity.model);
  putField(info_, kInfoFirmware, kInfoFieldBytes, identity.firmware);
  putField(info_, kInfoHardware, kInfoFieldBytes, identity.hardware);
  putField(info_, kInfoSerial, kInfoFieldBytes, identity.serial);
  madeInfo_ = info_;
}

void HidProtocol::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  block_ = factoryBlock();
  staged_ = {};
  stagedMask_ = {};
  info_ = madeInfo_;
  update_ = {};
  flags_ = 0;
  activity_ = kIdle;
  progress_ = 0;
  updateStartMs_ = 0;
  stalled_ = false;
  stalledAtMs_ = 0;
  silentUntilMs_ = 0;
  texiaoSlot_ = 0;
  texiaoSize_ = 0;
  texiaoNextSequence_ = 0;
  texiaoBroken_ = false;
  texiaoName_ = {};
  texiaoData_.clear();
  sounds_ = {};
}

// Reads no member, so it does not depend on the lock.
StatusAnswer HidProtocol::status(const ReportHeader& in, uint8_t value) const {
  StatusAnswer out{};
  out.command = uint8_t(in.command | kAnswerBit);
  out.sequence = in.sequence;
  out.status = value;
  return out;
}

std::optional<Report> HidProtocol::handle(std::span<const uint8_t> bytes, uint64_t nowMs) {
  Report in{};
  // A short report is padded with zeros and anything past 8 bytes is ignored, so the layouts below
  // can be read whole.
  std::memcpy(in.data(), bytes.data(), std::min(bytes.size(), kReportBytes));
  ReportHeader header;
  std::memcpy(&header, in.data(), sizeof header);
  const uint8_t answerCommand = uint8_t(header.command | kAnswerBit);
  std::lock_guard<std::mutex> lock(mutex_);
  // Restarting: nothing listens on the pipe.
  if (nowMs < silentUntilMs_) return std::nullopt;
  // Nothing here runs on a timer: an update moves on when a report arrives. Doing it before the
  // dispatch lets this very command see the current progress, or the idle state of an update that
  // has just finished.
  advance(nowMs);

  // Serves all three records. For the 197-byte block, chunk 39 starts at 195 and carries two real
  // bytes and three zeros; a chunk wholly past the end is answered with zeros, not with an error.
  auto chunkAnswer = [&](const uint8_t* record, size_t size) {
    const ChunkRequest request = fromReport<ChunkRequest>(in);
    ChunkAnswer out{answerCommand, header.sequence, request.chunk, {}};
    for (size_t k = 0; k < kChunkBytes; ++k) {
      const size_t at = size_t(request.chunk) * kChunkBytes + k;
      out.bytes[k] = at < size ? record[at] : 0;
    }
    return toReport(out);
  };

  switch (header.command) {
    case kHello: {
      stagedMask_.fill(false);
      if (activity_ == kTexiaoDownload) {
        activity_ = kIdle;  // the host that started it is gone
        texiaoData_.clear();
      }
      flags_ |= kBatteryChanged | kChargeChanged;
      // The first byte of the offered hardware version serves as the mark that an offer stands.
      if (update_[kUpdateVersionBytes] != 0) flags_ |= kUpdateChanged;
      return toReport(HelloAnswer{answerCommand, header.sequence, kProtocolVersion, kOk, {}});
    }
    case kPoll: {
      PollReport out{answerCommand, header.sequence, flags_, block_[kBatteryByte], block_[kChargeByte], {}, uint8_t(activity_)};
      const uint16_t progress = uint16_t(progress_);
      out.progress[0] = uint8_t(progress);
      out.progress[1] = uint8_t(progress >> 8);
      // Cleared only after the answer has copied them, so each change is reported by one poll.
      flags_ = 0;
      return toReport(out);
    }
    case kReadPara:
      return chunkAnswer(block_.data(), block_.size());
    case kReadInfo:
      return chunkAnswer(info_.data(), info_.size());
    case kReadUpdate:
      return chunkAnswer(update_.data(), update_.size());
    case kWritePara: {
      const WriteParaRequest request = fromReport<WriteParaRequest>(in);
      const size_t offset = request.offset;
      const size_t count = request.count;
      // The sum is made in `size_t` and cannot wrap as a byte would. Offset 195 with count 2 just
      // fits, with count 3 it is refused, and a refused request stages nothing.
      if (count < 1 || count > sizeof request.bytes || offset + count > kParaBlockBytes)
        return toReport(status(header, kBadArgument));
      for (size_t k = 0; k < count; ++k) {
        staged_[offset + k] = request.bytes[k];
        stagedMask_[offset + k] = true;
      }
      return toReport(status(header, kOk));
    }
    case kCommitPara:
      commit(nowMs);
      return toReport(status(header, kOk));
    case kTexiaoBegin:
      return toReport(status(header, texiaoBegin(fromReport<TexiaoBeginRequest>(in))));
    case kTexiaoName: {
      if (activity_ != kTexiaoDownload) return toReport(status(header, kBusy));
      const TexiaoNameRequest request = fromReport<TexiaoNameRequest>(in);
      const size_t at = size_t(request.chunk) * kChunkBytes;
      // Chunks 0 and 1 fill bytes 0..4 and 5..9 of the name; chunk 2 would start at 10, past the
      // buffer.
      if (at >= kEffectNameMaxBytes) return toReport(status(header, kBadArgument));
      std::memcpy(texiaoName_.data() + at, request.bytes, kChunkBytes);
      return toReport(status(header, kOk));
    }
    case kTexiaoData: {
      // Unanswered, so a download streams; what went wrong is told at the end.
      if (activity_ != kTexiaoDownload) return std::nullopt;
      const TexiaoDataReport report = fromReport<TexiaoDataReport>(in);
      // A report lost or repeated on the way, or data past the announced size.
      const size_t room = texiaoSize_ - texiaoData_.size();
      // The mark stays until the next begin, so one bad report spoils the whole download even if
      // later ones are in order. The expected number wraps from 255 to 0 with the byte.
      if (report.sequence != texiaoNextSequence_ || room == 0) texiaoBroken_ = true;
      texiaoNextSequence_ = uint8_t(report.sequence + 1);
      // Capping at `room` keeps the data from outgrowing the announced size, so the subtraction
      // above cannot go below zero. For 8 bytes, the second report adds only its first two.
      texiaoData_.insert(texiaoData_.end(), report.bytes, report.bytes + std::min(room, kPayloadBytes));
      // The host counts a download's progress itself: no flag for it.
      progress_ = int(uint64_t(texiaoData_.size()) * (kProgressDone - 1) / texiaoSize_);
      return std::nullopt;
    }
    case kTexiaoEnd:
      return toReport(status(header, texiaoEnd(fromReport<TexiaoEndRequest>(in))));
    default:
      return toReport(status(header, kUnknownCommand));
  }
}

// The host knows what it wrote: its own change raises no parameter flag.
void HidProtocol::commit(uint64_t nowMs) {
  for (size_t i = 0; i < kParaBlockBytes; ++i) {
    if (!stagedMask_[i]) continue;
    const uint8_t value = staged_[i];
    // Dropped without an error: the host still gets kOk for the commit.
    if (i == kBatteryByte || i == kChargeByte) continue;
    if (i == kUpdateHandshakeByte) {
      // Byte 52 alone does not prove an offer, since `setParaByte` can set it to 1 as well; the
      // stored texts must be there too. A 2 that arrives during a download is dropped, and the
      // host has to stage it again.
      if (block_[i] == 1 && value == 2 && activity_ == kIdle && update_[kUpdateVersionBytes] != 0) {
        block_[i] = 2;
        activity_ = kUpdating;
        progress_ = 0;
        updateStartMs_ = nowMs;
        stalled_ = false;
        flags_ |= kProgressChanged;
      }
      continue;
    }
    block_[i] = value;
  }
  // Also forgets the bytes that were skipped, so they cannot take effect at a later commit.
  stagedMask_.fill(false);
}

void HidProtocol::advance(uint64_t nowMs) {
  if (activity_ != kUpdating || stalled_) return;
  // A time at or before the start counts as zero; the unsigned difference would otherwise wrap to
  // a huge value and finish the update at once.
  const uint64_t elapsed = nowMs > updateStartMs_ ? nowMs - updateStartMs_ : 0;
  // Rounds down: 2500 ms give 2500 * 999 / 5000 = 499, 4999 ms give 998, and 999 comes only at the
  // full 5000 ms.
  const int progress = int(std::min<uint64_t>(kProgressDone, elapsed * kProgressDone / kUpdateDurationMs));
  if (progress != progress_) {
    progress_ = progress;
    flags_ |= kProgressChanged;
  }
  if (progress_ >= kProgressDone) finishUpdate();
}

void HidProtocol::finishUpdate() {
  // The offered firmware is now the device's own.
  std::string firmware(reinterpret_cast<const char*>(update_.data()),
                       strnlen(reinterpret_cast<const char*>(update_.data()), kUpdateVersionBytes));
  // The text was converted when it was offered, so it is copied as it is. This has to come before
  // `update_` is cleared.
  putField(info_, kInfoFirmware, kInfoFieldBytes, firmware);
  update_.fill(0);
  block_[kUpdateHandshakeByte] = 0;
  activity_ = kIdle;
  flags_ |= kInfoChanged | kParaChanged | kUpdateChanged | kProgressChanged;
}

// A refused begin changes nothing, so a download already running goes on undisturbed.
uint8_t HidProtocol::texiaoBegin(const TexiaoBeginRequest& request) {
  if (activity_ != kIdle) return kBusy;
  const int slot = request.slot;
  const uint32_t size = uint32_t(request.size[0]) | uint32_t(request.size[1]) << 8 | uint32_t(request.size[2]) << 16;
  if (slot < 1 || slot > kEffectSlots || size == 0) return kBadArgument;
  // The limit itself is allowed: size bytes 00 00 06 make 0x60000, which an R7S accepts.
  if (size > texiaoLimit_) return kTooLarge;
  activity_ = kTexiaoDownload;
  texiaoSlot_ = slot;
  texiaoSize_ = size;
  texiaoNextSequence_ = 0;
  texiaoBroken_ = false;
  texiaoName_.fill(0);
  texiaoData_.clear();
  texiaoData_.reserve(size);
  progress_ = 0;
  return kOk;
}

uint8_t HidProtocol::texiaoEnd(const TexiaoEndRequest& request) {
  if (activity_ != kTexiaoDownload) return kBusy;
  const uint32_t expected = uint32_t(request.sum[0]) | uint32_t(request.sum[1]) << 8 | uint32_t(request.sum[2]) << 16 |
                            uint32_t(request.sum[3]) << 24;
  uint32_t sum = 0;
  for (uint8_t b : texiaoData_) sum += b;
  // The download is over whatever the checks say; after kBadData the host must start again with a
  // begin. The slot keeps its former sound and name in that case.
  activity_ = kIdle;
  if (texiaoBroken_ || texiaoData_.size() != texiaoSize_ || sum != expected) {
    texiaoData_.clear();
    return kBadData;
  }
  sounds_[size_t(texiaoSlot_ - 1)] = std::move(texiaoData_);
  // A moved-from vector has an unspecified content, so it is set to empty explicitly.
  texiaoData_ = {};
  const size_t at = kEffectNamesByte + kEffectNameStride * size_t(texiaoSlot_ - 1);
  // A name of all ten bytes has no terminating zero, so the search is bounded. Shorter names end
  // at the zeros the begin filled in.
  const size_t length = strnlen(reinterpret_cast<const char*>(texiaoName_.data()), kEffectNameMaxBytes);
  block_[at] = uint8_t(length);
  std::fill(block_.begin() + at + 1, block_.begin() + at + 1 + kEffectNameMaxBytes, uint8_t(0));
  std::memcpy(block_.data() + at + 1, texiaoName_.data(), length);
  progress_ = kProgressDone;
  flags_ |= kParaChanged;
  return kOk;
}

bool HidProtocol::setParaByte(size_t index, uint8_t value) {
  if (index >= kParaBlockBytes) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting the value already there succeeds but raises no flag, so the host hears of real changes
  // only.
  if (block_[index] == value) return true;
  block_[index] = value;
  flags_ |= index == kBatteryByte ? kBatteryChanged : index == kChargeByte ? kChargeChanged : kParaChanged;
  return true;
}

void HidProtocol::setBattery(uint8_t value) { setParaByte(kBatteryByte, value); }
void HidProtocol::setCharge(uint8_t value) { setParaByte(kChargeByte, value); }

bool HidProtocol::offerUpdate(std::string_view firmware, std::string_view hardware, std::string_view description) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activity_ == kUpdating) return false;
  putField(update_, 0, kUpdateVersionBytes, deviceText(firmware));
  putField(update_, kUpdateVersionBytes, kUpdateVersionBytes, deviceText(hardware));
  putField(update_, 2 * kUpdateVersionBytes, kUpdateDescriptionBytes, deviceText(description));
  block_[kUpdateHandshakeByte] = 1;
  flags_ |= kUpdateChanged | kParaChanged;
  return true;
}

bool HidProtocol::withdrawUpdate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activity_ == kUpdating) return false;
  update_.fill(0);
  block_[kUpdateHandshakeByte] = 0;
  flags_ |= kUpdateChanged | kParaChanged;
  return true;
}

bool HidProtocol::stallUpdate(bool stalled, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activity_ != kUpdating) return false;
  if (stalled == stalled_) return true;
  if (stalled) {
    advance(nowMs);  // progress up to the moment it stalls
    stalledAtMs_ = nowMs;
  } else if (nowMs > stalledAtMs_) {
    // The time it stood still does not count.
    updateStartMs_ += nowMs - stalledAtMs_;
  }
  stalled_ = stalled;
  return true;
}

bool HidProtocol::failUpdate(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activity_ != kUpdating) return false;
  // The old firmware is still in place; after the restart it offers the update again.
  activity_ = kIdle;
  stalled_ = false;
  progress_ = 0;
  block_[kUpdateHandshakeByte] = 1;
  stagedMask_.fill(false);
  silentUntilMs_ = nowMs + kRestartMs;
  // Assigned, not added: flags pending from before the restart are lost with it. The next kHello
  // raises battery and charge again.
  flags_ = kParaChanged | kUpdateChanged;
  return true;
}

// Returns a copy of the applied values; staged bytes do not show until they are committed.
std::array<uint8_t, kParaBlockBytes> HidProtocol::paraBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_;
}

std::array<uint8_t, kDeviceInfoBytes> HidProtocol::deviceInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

// Empty for a slot out of range and also for a slot that has had no download.
std::vector<uint8_t> HidProtocol::effectSound(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot < 1 || slot > kEffectSlots) return {};
  return sounds_[size_t(slot - 1)];
}

// The value last worked out, for an update or a download alike; asking does not move an update on.
int HidProtocol::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

Activity HidProtocol::activity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activity_;
}

}  // namespace norix::hid
