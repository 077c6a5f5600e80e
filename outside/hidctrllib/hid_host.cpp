/*
 * Turns requests into reports on channel_ and matches the answers to them. exchange() is the base:
 * status() and readRecord() are built on it, and the parameter and download calls on those, while
 * texiaoData() alone writes without waiting for an answer. Commands and data reports are numbered
 * by two separate counters, each wrapping from 255 to 0.
 */
#include "outside/hidctrllib/hid_host.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace norix::hidctrl {

using namespace norix::hid;

namespace {

// A command is sent at most this often before the device counts as silent.
constexpr int kSendAttempts = 2;
// Stale answers (of commands whose answer came too late) read past per attempt.
constexpr int kStaleAnswersSkipped = 8;

}  // namespace

// Both attempts carry the same sequence number, so a late answer to the first one also satisfies
// the second. A failed write gives up at once; a failed read only ends the attempt. Each attempt
// reads at most 9 reports: 8 stale ones and the answer.
bool HidHost::exchange(Report request, Report& answer) {
  request[offsetof(ReportHeader, sequence)] = sequence_++;
  const ReportHeader header = {request[0], request[1]};
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (!channel_.write(request)) return false;
    for (int read = 0; read <= kStaleAnswersSkipped; ++read) {
      if (!channel_.read(answer)) break;
      ReportHeader got;
      std::memcpy(&got, answer.data(), sizeof got);
      if (got.command == (header.command | kAnswerBit) && got.sequence == header.sequence) return true;
    }
  }
  return false;
}

bool HidHost::status(const Report& request, uint8_t& status) {
  Report answer;
  if (!exchange(request, answer)) return false;
  status = fromReport<StatusAnswer>(answer).status;
  return true;
}

template <size_t N>
bool HidHost::readRecord(uint8_t command, std::array<uint8_t, N>& record) {
  // Chunks are gathered in a local copy, so `record` keeps its old content when a later chunk
  // fails.
  std::array<uint8_t, N> read{};
  for (size_t chunk = 0; chunk < chunkCount(N); ++chunk) {
    Report answer;
    if (!exchange(toReport(ChunkRequest{command, 0, uint8_t(chunk), {}}), answer)) return false;
    const ChunkAnswer got = fromReport<ChunkAnswer>(answer);
    if (got.chunk != chunk) return false;
    const size_t at = chunk * kChunkBytes;
    std::memcpy(read.data() + at, got.bytes, std::min(kChunkBytes, N - at));
  }
  record = read;
  return true;
}

bool HidHost::hello() {
  Report answer;
  // Only the data counter starts over here; the command counter runs on.
  dataSequence_ = 0;
  return exchange(toReport(CommandRequest{kHello, 0, {}}), answer) &&
         fromReport<HelloAnswer>(answer).version == kProtocolVersion;
}

bool HidHost::poll(PollAnswer& out) {
  Report answer;
  if (!exchange(toReport(CommandRequest{kPoll, 0, {}}), answer)) return false;
  const PollReport got = fromReport<PollReport>(answer);
  out.flags = got.flags;
  out.battery = got.battery;
  out.charge = got.charge;
  // The low byte comes first and the 16 bits are signed: E8 03 gives 1000, FF FF gives -1.
  out.progress = int16_t(uint16_t(got.progress[0] | got.progress[1] << 8));
  out.activity = got.activity;
  return true;
}

bool HidHost::readPara(std::array<uint8_t, kParaBlockBytes>& block) { return readRecord(kReadPara, block); }
bool HidHost::readInfo(std::array<uint8_t, kDeviceInfoBytes>& info) { return readRecord(kReadInfo, info); }
bool HidHost::readUpdate(std::array<uint8_t, kUpdateTextBytes>& texts) { return readRecord(kReadUpdate, texts); }

// The commit goes out only after the device has accepted every run. A refused run or commit
// returns false just as a missing answer does, so the caller cannot tell them apart.
bool HidHost::writePara(const std::array<uint8_t, kParaBlockBytes>& wanted,
                        const std::array<uint8_t, kParaBlockBytes>& known) {
  bool any = false;
  for (size_t i = 0; i < kParaBlockBytes;) {
    if (wanted[i] == known[i]) {
      ++i;
      continue;
    }
    // A run from the first changed byte; unchanged bytes inside it carry the
    // value the device already has.
    WriteParaRequest request{kWritePara, 0, uint8_t(i), 0, {}};
    request.count = uint8_t(std::min(sizeof request.bytes, kParaBlockBytes - i));
    std::memcpy(request.bytes, wanted.data() + i, request.count);
    uint8_t result = kOk;
    if (!status(toReport(request), result) || result != kOk) return false;
    any = true;
    i += request.count;
  }
  if (!any) return true;
  uint8_t result = kOk;
  return status(toReport(CommandRequest{kCommitPara, 0, {}}), result) && result == kOk;
}

// False means no answer; a refusal returns true with the reason in `result`, so callers must check
// both. The size goes out as its low 24 bits, lowest byte first: 0x012345 is sent as 45 23 01. The
// name is filled up with zeros, and its chunks are sent even when it is shorter.
bool HidHost::texiaoBegin(int slot, uint32_t size, std::span<const uint8_t> ansiName, uint8_t& result) {
  const TexiaoBeginRequest begin{kTexiaoBegin, 0, uint8_t(slot), {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16)}, {}};
  if (!status(toReport(begin), result)) return false;
  if (result != kOk) return true;
  for (size_t chunk = 0; chunk * kChunkBytes < kEffectNameMaxBytes; ++chunk) {
    TexiaoNameRequest name{kTexiaoName, 0, uint8_t(chunk), {}};
    for (size_t k = 0; k < kChunkBytes; ++k) {
      const size_t at = chunk * kChunkBytes + k;
      name.bytes[k] = at < ansiName.size() ? ansiName[at] : 0;
    }
    if (!status(toReport(name), result)) return false;
    if (result != kOk) return true;
  }
  dataSequence_ = 0;
  return true;
}

bool HidHost::texiaoData(std::span<const uint8_t> bytes) {
  // With 6 payload bytes, a piece of 14 bytes makes three reports, the last holding 2 bytes and 4
  // zeros. That padding is harmless only at the end of the data.
  for (size_t at = 0; at < bytes.size(); at += kPayloadBytes) {
    TexiaoDataReport report{kTexiaoData, dataSequence_++, {}};
    std::memcpy(report.bytes, bytes.data() + at, std::min(kPayloadBytes, bytes.size() - at));
    if (!channel_.write(toReport(report))) return false;
  }
  return true;
}

bool HidHost::texiaoEnd(uint32_t sum, uint8_t& result) {
  const TexiaoEndRequest end{kTexiaoEnd, 0, {uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)}, {}};
  return status(toReport(end), result);
}

}  // namespace norix::hidctrl
