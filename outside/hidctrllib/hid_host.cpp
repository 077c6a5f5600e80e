#include "outside/hidctrllib/hid_host.h"

#include <algorithm>
#include <cstring>

namespace norix::hidctrl {

using namespace norix::hid;

namespace {

// A command is sent at most this often before the device counts as silent.
constexpr int kSendAttempts = 2;
// Stale answers (of commands whose answer came too late) read past per attempt.
constexpr int kStaleAnswersSkipped = 8;

}  // namespace

bool HidHost::exchange(Report request, Report& answer) {
  request[1] = sequence_++;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (!channel_.write(request)) return false;
    for (int read = 0; read <= kStaleAnswersSkipped; ++read) {
      if (!channel_.read(answer)) break;
      if (answer[0] == (request[0] | kAnswerBit) && answer[1] == request[1]) return true;
    }
  }
  return false;
}

template <size_t N>
bool HidHost::readRecord(uint8_t command, std::array<uint8_t, N>& record) {
  std::array<uint8_t, N> read{};
  for (size_t chunk = 0; chunk < chunkCount(N); ++chunk) {
    Report answer;
    if (!exchange({command, 0, uint8_t(chunk)}, answer) || answer[2] != chunk) return false;
    const size_t at = chunk * kChunkBytes;
    std::memcpy(read.data() + at, answer.data() + 3, std::min(kChunkBytes, N - at));
  }
  record = read;
  return true;
}

bool HidHost::hello() {
  Report answer;
  dataSequence_ = 0;
  return exchange({kHello}, answer) && answer[2] == kProtocolVersion;
}

bool HidHost::poll(PollAnswer& out) {
  Report answer;
  if (!exchange({kPoll}, answer)) return false;
  out.flags = answer[2];
  out.battery = answer[3];
  out.charge = answer[4];
  out.progress = int16_t(uint16_t(answer[5] | answer[6] << 8));
  out.activity = answer[7];
  return true;
}

bool HidHost::readPara(std::array<uint8_t, kParaBlockBytes>& block) { return readRecord(kReadPara, block); }
bool HidHost::readInfo(std::array<uint8_t, kDeviceInfoBytes>& info) { return readRecord(kReadInfo, info); }
bool HidHost::readUpdate(std::array<uint8_t, kUpdateTextBytes>& texts) { return readRecord(kReadUpdate, texts); }

bool HidHost::writePara(const std::array<uint8_t, kParaBlockBytes>& wanted,
                        const std::array<uint8_t, kParaBlockBytes>& known) {
  bool any = false;
  for (size_t i = 0; i < kParaBlockBytes;) {
    if (wanted[i] == known[i]) {
      ++i;
      continue;
    }
    // A run of up to four bytes from the first changed one; unchanged bytes
    // inside it carry the value the device already has.
    const size_t count = std::min<size_t>(4, kParaBlockBytes - i);
    Report request{kWritePara, 0, uint8_t(i), uint8_t(count)};
    std::memcpy(request.data() + 4, wanted.data() + i, count);
    Report answer;
    if (!exchange(request, answer) || answer[2] != kOk) return false;
    any = true;
    i += count;
  }
  if (!any) return true;
  Report answer;
  return exchange({kCommitPara}, answer) && answer[2] == kOk;
}

bool HidHost::texiaoBegin(int slot, uint32_t size, std::span<const uint8_t> ansiName, uint8_t& status) {
  Report answer;
  if (!exchange({kTexiaoBegin, 0, uint8_t(slot), uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16)}, answer))
    return false;
  status = answer[2];
  if (status != kOk) return true;
  for (size_t chunk = 0; chunk * kChunkBytes < kEffectNameMaxBytes; ++chunk) {
    Report request{kTexiaoName, 0, uint8_t(chunk)};
    for (size_t k = 0; k < kChunkBytes; ++k) {
      const size_t at = chunk * kChunkBytes + k;
      request[3 + k] = at < ansiName.size() ? ansiName[at] : 0;
    }
    if (!exchange(request, answer)) return false;
    if (answer[2] != kOk) {
      status = answer[2];
      return true;
    }
  }
  dataSequence_ = 0;
  return true;
}

bool HidHost::texiaoData(std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += kPayloadBytes) {
    Report report{kTexiaoData, dataSequence_++};
    std::memcpy(report.data() + 2, bytes.data() + at, std::min(kPayloadBytes, bytes.size() - at));
    if (!channel_.write(report)) return false;
  }
  return true;
}

bool HidHost::texiaoEnd(uint32_t sum, uint8_t& status) {
  Report answer;
  if (!exchange({kTexiaoEnd, 0, uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)}, answer))
    return false;
  status = answer[2];
  return true;
}

}  // namespace norix::hidctrl
