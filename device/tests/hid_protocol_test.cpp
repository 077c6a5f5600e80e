// The device side of the HID report protocol: what a host reads and writes in
// 8-byte reports, which bytes the device keeps for itself, and the two long
// operations (a firmware update and an effect-sound download).
#include "device/hid_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/code_page.h"

namespace norix::hid {
namespace {

// The host side as the control library drives it, with its own sequence numbers.
struct Host {
  // Held by reference, so the protocol must outlive its host. The tests also call the device
  // directly for changes that do not come in a report, such as a battery level or an offered
  // update.
  HidProtocol& device;
  // Counts up with each report sent and wraps to 0 after 255. send() writes it into byte 1, so
  // whatever a caller puts there is replaced.
  uint8_t sequence = 0;
  // The device gets its time from this field and not from a system clock. It stands still until a
  // test moves it, which makes the progress values below exact.
  uint64_t nowMs = 1000;

  // Pads a short command with zeros, numbers it and checks the first two bytes of the answer
  // before returning it. The list must not be longer than a report, because the copy has no bound
  // of its own. Commands that go unanswered, such as effect-sound data, have to be given to the
  // device directly.
  Report send(std::initializer_list<uint8_t> bytes) {
    Report out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    out[1] = sequence++;
    const auto answer = device.handle(out, nowMs);
    EXPECT_TRUE(answer) << "command " << int(out[0]) << " went unanswered";
    // A failed EXPECT does not end the test, so a report of zeros stands in for the absent answer
    // and is not dereferenced.
    if (!answer) return {};
    EXPECT_EQ((*answer)[0], out[0] | kAnswerBit);
    EXPECT_EQ((*answer)[1], out[1]) << "the answer names its command's sequence";
    return *answer;
  }
  // Reads a record chunk by chunk: byte 2 names the chunk in the command and in the answer, and
  // the data starts at byte 3. The bound on N drops the padding of a last chunk that is not full.
  // At five bytes a chunk, chunk 39 of the 197-byte block brings bytes 195 and 196, and the rest
  // of that answer is ignored.
  template <size_t N>
  std::array<uint8_t, N> readRecord(uint8_t command) {
    std::array<uint8_t, N> record{};
    for (size_t chunk = 0; chunk < chunkCount(N); ++chunk) {
      const Report a = send({command, 0, uint8_t(chunk)});
      EXPECT_EQ(a[2], chunk);
      for (size_t k = 0; k < kChunkBytes && chunk * kChunkBytes + k < N; ++k) record[chunk * kChunkBytes + k] = a[3 + k];
    }
    return record;
  }
  // Stages bytes for a later commit() and returns the answer's status. Byte 2 is the offset, byte
  // 3 the count, and the data starts at byte 4, so at most four bytes fit in one report.
  uint8_t write(size_t offset, std::initializer_list<uint8_t> bytes) {
    Report r{kWritePara, 0, uint8_t(offset), uint8_t(bytes.size())};
    std::copy(bytes.begin(), bytes.end(), r.begin() + 4);
    return send({r[0], 0, r[2], r[3], r[4], r[5], r[6], r[7]})[2];
  }
  uint8_t commit() { return send({kCommitPara})[2]; }
  Report poll() { return send({kPoll}); }
};

// Stops at the first zero or at the field's width, so a text that fills its field without a
// terminator does not run into the next one. The result is UTF-8, to compare with the literals in
// this file.
std::string field(const std::array<uint8_t, kDeviceInfoBytes>& info, size_t offset) {
  return codepage::convert(std::string(reinterpret_cast<const char*>(info.data() + offset),
                                       strnlen(reinterpret_cast<const char*>(info.data() + offset), kInfoFieldBytes)),
                           "CP936", "UTF-8");
}

TEST(HidProtocol, RecordsReadInChunksMatchTheDevice) {
  // The number given here comes back in the serial checked below: 42 is padded to eight digits
  // after the model, giving VMR7S00000042.
  HidProtocol device(defaultIdentity("R7S", 42));
  Host host{device};
  const auto info = host.readRecord<kDeviceInfoBytes>(kReadInfo);
  EXPECT_EQ(info, device.deviceInfo());
  EXPECT_EQ(field(info, kInfoName), "Velmo直播声卡") << "the name travels as GBK";
  EXPECT_EQ(field(info, kInfoModel), "R7S");
  EXPECT_EQ(field(info, kInfoFirmware), "1.0.6");
  EXPECT_EQ(field(info, kInfoHardware), "4.1.0");
  EXPECT_EQ(field(info, kInfoSerial), "VMR7S00000042");
  EXPECT_EQ((host.readRecord<kParaBlockBytes>(kReadPara)), device.paraBlock());

  // At five bytes a chunk, chunk 200 would start at byte 1000 of a 197-byte block. The device
  // still answers and echoes the chunk number.
  const Report past = host.send({kReadPara, 0, 200});
  EXPECT_EQ(past[2], 200);
  for (int k = 3; k < 8; ++k) EXPECT_EQ(past[k], 0) << "a chunk past the record's end reads as zeros";
  EXPECT_EQ(host.send({0x7F})[2], kUnknownCommand);
}

TEST(HidProtocol, WritesApplyAtCommitExceptTheDevicesOwnBytes) {
  HidProtocol device(defaultIdentity("R700", 1));
  Host host{device};
  const auto before = device.paraBlock();

  EXPECT_EQ(host.write(0, {1, 2, 3, 4}), kOk);
  // Offset 193 with four bytes ends exactly at byte 196, the highest offset at which a full write
  // is accepted.
  EXPECT_EQ(host.write(193, {9, 9, 9, 9}), kOk) << "the last four bytes";
  EXPECT_EQ(device.paraBlock(), before) << "staged, not applied";
  // Covers the battery byte and the charge byte after it. The write is accepted like any other;
  // the commit is what leaves these bytes alone, so kOk here does not mean the value will be
  // applied.
  EXPECT_EQ(host.write(kBatteryByte, {7, 7}), kOk);
  EXPECT_EQ(host.write(kUpdateHandshakeByte, {2}), kOk);
  EXPECT_EQ(host.commit(), kOk);

  auto expected = before;
  for (size_t i = 0; i < 4; ++i) expected[i] = uint8_t(i + 1);
  for (size_t i = 193; i < 197; ++i) expected[i] = 9;
  EXPECT_EQ(device.paraBlock(), expected) << "battery, charge and the handshake (without an offer) stay the device's";
  // Masked to one flag, because this check says nothing about the battery and charge flags a poll
  // may also carry.
  EXPECT_EQ(host.poll()[2] & kParaChanged, 0) << "the host's own change is not reported back to it";

  // The commit after the hello still answers kOk although nothing is staged any more, so the proof
  // is byte 20 keeping its old value.
  EXPECT_EQ(host.write(20, {5}), kOk);
  host.send({kHello});
  EXPECT_EQ(host.commit(), kOk);
  EXPECT_EQ(device.paraBlock()[20], expected[20]) << "a new session drops what the old one staged";
}

TEST(HidProtocol, RefusesWritesOutsideTheBlock) {
  HidProtocol device(defaultIdentity("R700", 1));
  Host host{device};
  const struct {
    uint8_t offset;
    uint8_t count;
    const char* why;
  } cases[] = {
      {0, 0, "no bytes"},
      {0, 5, "more than a report holds"},
      {194, 4, "runs past byte 196"},
      {197, 1, "starts past the block"},
  };
  // Sent as a raw report because write() takes the count from its list and could not claim 0 or 5
  // bytes while carrying four. In the third case 194 + 4 is 198, one past the block's 197 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(host.send({kWritePara, 0, c.offset, c.count, 1, 1, 1, 1})[2], kBadArgument) << c.why;
  }
  // Committing shows that a refused write staged nothing. The case at offset 194 would otherwise
  // have put a 1 into byte 196, which is compared with that of a new device.
  host.commit();
  EXPECT_EQ(device.paraBlock()[196], HidProtocol(defaultIdentity("R700", 1)).paraBlock()[196]);
}

TEST(HidProtocol, PollReportsEachChangeOnce) {
  HidProtocol device(defaultIdentity("R700", 1));
  Host host{device};
  EXPECT_EQ(host.poll()[2], 0) << "nothing happened yet";
  host.send({kHello});
  EXPECT_EQ(host.poll()[2], kBatteryChanged | kChargeChanged) << "a new session hears battery and charge";

  device.setParaByte(4, 17);
  device.setBattery(201);
  device.setCharge(2);
  const Report a = host.poll();
  EXPECT_EQ(a[2], kParaChanged | kBatteryChanged | kChargeChanged);
  EXPECT_EQ(a[3], 201);
  EXPECT_EQ(a[4], 2);
  EXPECT_EQ(host.poll()[2], 0) << "flags clear once reported";
  device.setParaByte(4, 17);
  EXPECT_EQ(host.poll()[2], 0) << "setting the value it has changes nothing";
  // The block's size is one past its last index, and the setter reports the refusal by returning
  // false.
  EXPECT_FALSE(device.setParaByte(kParaBlockBytes, 1));
}

TEST(HidProtocol, OfferedUpdateRunsToDoneAfterTheHandshake) {
  HidProtocol device(defaultIdentity("R700", 1));
  Host host{device};
  device.offerUpdate("1.1.0", "4.1.0", "修复问题\r\n更稳定");
  EXPECT_EQ(device.paraBlock()[kUpdateHandshakeByte], 1);
  // The offer also sets the handshake byte to 1, and that byte belongs to the parameter block,
  // hence the second flag.
  EXPECT_EQ(host.poll()[2], kUpdateChanged | kParaChanged);
  host.send({kHello});
  EXPECT_NE(host.poll()[2] & kUpdateChanged, 0) << "a new session hears of a standing offer";

  // The record holds two version texts of kUpdateVersionBytes each, followed by the notes in GBK.
  // Reading them as C strings relies on the zero after each text.
  const auto texts = host.readRecord<kUpdateTextBytes>(kReadUpdate);
  EXPECT_STREQ(reinterpret_cast<const char*>(texts.data()), "1.1.0");
  EXPECT_STREQ(reinterpret_cast<const char*>(texts.data() + kUpdateVersionBytes), "4.1.0");
  EXPECT_EQ(codepage::convert(reinterpret_cast<const char*>(texts.data() + 2 * kUpdateVersionBytes), "CP936", "UTF-8"),
            "修复问题\r\n更稳定");

  // With an offer standing, the device accepts a 2 in the handshake byte, which it ignored without
  // one. The commit starts the update, and its time counts from there.
  host.write(kUpdateHandshakeByte, {2});
  host.commit();
  EXPECT_EQ(device.activity(), kUpdating);
  EXPECT_EQ(device.paraBlock()[kUpdateHandshakeByte], 2);

  const struct {
    uint64_t atMs;
    int progress;
    uint8_t activity;
  } steps[] = {
      {0, 0, kUpdating},
      {kUpdateDurationMs / 2, kProgressDone / 2, kUpdating},
      {kUpdateDurationMs, kProgressDone, kIdle},
  };
  // Host time has not moved since the commit, so this is the moment the update began.
  const uint64_t start = host.nowMs;
  for (const auto& s : steps) {
    host.nowMs = start + s.atMs;
    const Report a = host.poll();
    EXPECT_NE(a[2] & kProgressChanged, 0) << s.atMs;
    // Progress is a 16-bit number, low byte in 5 and high byte in 6; byte 7 is the activity.
    EXPECT_EQ(a[5] | a[6] << 8, s.progress) << s.atMs;
    EXPECT_EQ(a[7], s.activity) << s.atMs;
  }
  EXPECT_EQ(field(device.deviceInfo(), kInfoFirmware), "1.1.0") << "the device now runs the offered firmware";
  EXPECT_EQ(device.paraBlock()[kUpdateHandshakeByte], 0);
  EXPECT_EQ((host.readRecord<kUpdateTextBytes>(kReadUpdate))[kUpdateVersionBytes], 0) << "the offer is gone";
}

// The admin socket's faults of a running update: a stall holds the progress
// and does not count the time it stood still; a failure restarts the device,
// which is silent for a while and then offers the same update again.
TEST(HidProtocol, RunningUpdateStallsAndFails) {
  HidProtocol device(defaultIdentity("R700", 1));
  Host host{device};
  EXPECT_FALSE(device.stallUpdate(true, host.nowMs)) << "no update runs";
  EXPECT_FALSE(device.failUpdate(host.nowMs));
  device.offerUpdate("1.1.0", "4.1.0", "x");
  host.write(kUpdateHandshakeByte, {2});
  host.commit();
  const uint64_t start = host.nowMs;
  // Moves the host's time to an offset from the update's start and polls. The time stays there
  // afterwards, and the failure further down is timed from it.
  auto progressAt = [&](uint64_t atMs) {
    host.nowMs = start + atMs;
    const Report a = host.poll();
    return a[5] | a[6] << 8;
  };
  EXPECT_EQ(progressAt(kUpdateDurationMs / 4), kProgressDone / 4);
  EXPECT_FALSE(device.offerUpdate("1.2.0", "4.2.0", "y")) << "a running update takes no new offer, and says so";
  EXPECT_FALSE(device.withdrawUpdate()) << "nor is it withdrawn";
  ASSERT_TRUE(device.stallUpdate(true, start + kUpdateDurationMs / 4));
  EXPECT_EQ(progressAt(kUpdateDurationMs * 3), kProgressDone / 4) << "stalled: long past the duration, no progress";
  EXPECT_EQ(device.activity(), kUpdating);
  // The stall lasted from a quarter of the duration to three times it, and none of that counts. A
  // further quarter after the release therefore brings progress from a quarter to a half.
  ASSERT_TRUE(device.stallUpdate(false, start + kUpdateDurationMs * 3));
  EXPECT_EQ(progressAt(kUpdateDurationMs * 3 + kUpdateDurationMs / 4), kProgressDone / 2)
      << "going on from where it stood";

  ASSERT_TRUE(device.failUpdate(host.nowMs));
  EXPECT_EQ(device.activity(), kIdle);
  // Given to the device directly because send() would report the missing answer as a failure. One
  // millisecond before kRestartMs the device is still silent; at kRestartMs it answers the hello.
  Report poll{kPoll, 99};
  EXPECT_FALSE(device.handle(poll, host.nowMs + kRestartMs - 1)) << "restarting: no answer";
  host.nowMs += kRestartMs;
  host.send({kHello});
  const Report a = host.poll();
  EXPECT_NE(a[2] & kUpdateChanged, 0) << "back, and the offer stands";
  EXPECT_EQ(a[5] | a[6] << 8, 0);
  EXPECT_EQ(device.paraBlock()[kUpdateHandshakeByte], 1) << "the update can start again";
  EXPECT_EQ(field(device.deviceInfo(), kInfoFirmware), "1.0.6") << "the old firmware";
  EXPECT_STREQ(reinterpret_cast<const char*>(host.readRecord<kUpdateTextBytes>(kReadUpdate).data()), "1.1.0");
}

// One scripted transfer for runDownload(). The defaults describe a correct one; a test spoils it
// by announcing another size, dropping or adding a report, or shifting the byte sum.
struct Download {
  std::vector<uint8_t> data;
  uint32_t announced;
  int skipReport = -1;  // a report lost on the way
  int extraReports = 0;
  uint32_t sumDelta = 0;
};

// Plays the host's part in order: begin, name, data, end. A refused begin ends it at once with
// that status; otherwise the result is the status of the end command, where the device judges what
// arrived. The size goes out low byte first, so 1000 (0x3E8) is sent as E8 03 00.
uint8_t runDownload(Host& host, int slot, const std::string& ansiName, const Download& d) {
  const uint8_t begin = host.send({kTexiaoBegin, 0, uint8_t(slot), uint8_t(d.announced), uint8_t(d.announced >> 8),
                                   uint8_t(d.announced >> 16)})[2];
  if (begin != kOk) return begin;
  for (uint8_t chunk = 0; chunk < 2; ++chunk) {
    Report r{kTexiaoName, 0, chunk};
    for (size_t k = 0; k < kChunkBytes; ++k) {
      const size_t at = chunk * kChunkBytes + k;
      r[3 + k] = at < ansiName.size() ? uint8_t(ansiName[at]) : 0;
    }
    EXPECT_EQ(host.send({r[0], 0, r[2], r[3], r[4], r[5], r[6], r[7]})[2], kOk);
  }
  uint32_t sum = d.sumDelta;
  for (uint8_t b : d.data) sum += b;
  // Rounds up so that a partly filled last report is sent too: 1000 bytes at six a report make 167
  // reports, the last with four bytes of data and padding. Extra reports carry zeros.
  const size_t reports = (d.data.size() + kPayloadBytes - 1) / kPayloadBytes + size_t(d.extraReports);
  for (size_t i = 0; i < reports; ++i) {
    // Byte 1 is the report's own index here, cut to eight bits, and not the host's sequence. That
    // is why data reports bypass send(), which would overwrite it.
    Report r{kTexiaoData, uint8_t(i)};
    for (size_t k = 0; k < kPayloadBytes; ++k) {
      const size_t at = i * kPayloadBytes + k;
      r[2 + k] = at < d.data.size() ? d.data[at] : 0;
    }
    if (int(i) == d.skipReport) continue;
    EXPECT_FALSE(host.device.handle(r, host.nowMs)) << "data reports stream unanswered";
  }
  return host.send({kTexiaoEnd, 0, uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)})[2];
}

TEST(HidProtocol, EffectSoundDownloadStoresDataAndName) {
  HidProtocol device(defaultIdentity("R700", 1));
  Host host{device};
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  const std::string name = codepage::convert("新掌声", "UTF-8", "CP936");
  ASSERT_EQ(runDownload(host, 3, name, {data, uint32_t(data.size())}), kOk);
  // Exactly 1000 bytes are stored: the padding of the last report is cut off by the announced
  // size.
  EXPECT_EQ(device.effectSound(3), data);
  const auto block = device.paraBlock();
  // Slots count from 1, so slot 3 has the third entry, two strides in. An entry is a length byte,
  // the name and a zero.
  const size_t at = kEffectNamesByte + 2 * kEffectNameStride;
  EXPECT_EQ(block[at], name.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + at + 1), name.size()), name);
  EXPECT_EQ(block[at + 1 + name.size()], 0);
  const Report a = host.poll();
  EXPECT_EQ(a[2] & kParaChanged, kParaChanged) << "the new name is a change of the block";
  EXPECT_EQ(a[5] | a[6] << 8, kProgressDone);
}

TEST(HidProtocol, EffectSoundDownloadFailures) {
  std::vector<uint8_t> data(600, 0x5A);
  const uint32_t size = uint32_t(data.size());
  const struct {
    const char* model;
    int slot;
    Download download;
    uint8_t expected;
    const char* why;
  } cases[] = {
      {"R700", 0, {data, size}, kBadArgument, "slot 0"},
      {"R700", 10, {data, size}, kBadArgument, "slot 10"},
      {"R700", 1, {{}, 0}, kBadArgument, "nothing to send"},
      {"R7S", 1, {data, kTexiaoLimitR7S + 1}, kTooLarge, "past the R7S limit"},
      {"R700", 1, {data, size, 20}, kBadData, "a data report lost"},
      {"R700", 1, {data, size, -1, 1}, kBadData, "a data report too many"},
      {"R700", 1, {data, size + 1}, kBadData, "fewer bytes than announced"},
      {"R700", 1, {data, size, -1, 0, 1}, kBadData, "wrong byte sum"},
  };
  for (const auto& c : cases) {
    // A new device for each case keeps one failure from affecting the next. The unchanged block
    // shows that the name sent before the failure was not kept.
    HidProtocol device(defaultIdentity(c.model, 1));
    Host host{device};
    const auto before = device.paraBlock();
    EXPECT_EQ(runDownload(host, c.slot, "x", c.download), c.expected) << c.why;
    EXPECT_EQ(device.paraBlock(), before) << c.why;
    EXPECT_EQ(device.activity(), kIdle) << c.why;
  }
  HidProtocol r700(defaultIdentity("R700", 1));
  Host host{r700};
  // The size is low byte first, so 0, 0, 7 is 0x070000. This download is left open on purpose: the
  // next begin must find it running.
  EXPECT_EQ(host.send({kTexiaoBegin, 0, 1, 0, 0, 0x07})[2], kOk) << "the R700 takes 0x70000 bytes";
  EXPECT_EQ(host.send({kTexiaoBegin, 0, 1, 1, 0, 0})[2], kBusy) << "one download at a time";
}

// A reset protocol is the protocol as made: whatever a host and the device's panel did
// before (staged and committed writes, battery and charge, an offer and a failed update
// with its restart's silence, a stored effect sound and a download left half done), every
// record reads as a new one's and every report is answered as a new one answers it.
TEST(HidProtocol, AResetProtocolAnswersAsANewOne) {
  const Identity identity = defaultIdentity("R700", 7);
  HidProtocol used(identity);
  {
    Host host{used};
    host.write(10, {1, 2, 3});
    host.commit();
    host.write(20, {9});  // staged, never committed
    used.setBattery(3);
    used.setCharge(2);
    used.setParaByte(30, 77);
    ASSERT_EQ(runDownload(host, 2, "a", {std::vector<uint8_t>(12, 5), 12}), kOk);
    used.offerUpdate("1.1.0", "4.1.0", "x");
    host.write(kUpdateHandshakeByte, {2});
    host.commit();
    ASSERT_TRUE(used.failUpdate(host.nowMs));
  }
  used.reset();
  // Made from the same identity, so that model and serial agree and a difference can come only
  // from leftover state.
  HidProtocol made(identity);
  EXPECT_EQ(used.paraBlock(), made.paraBlock());
  EXPECT_EQ(used.deviceInfo(), made.deviceInfo());
  for (int slot = 1; slot <= 9; ++slot) EXPECT_EQ(used.effectSound(slot), made.effectSound(slot)) << "slot " << slot;
  EXPECT_EQ(used.progress(), made.progress());
  EXPECT_EQ(used.activity(), made.activity());
  // One host session on each, at the same time (within the failed update's restart).
  const std::vector<Report> session = {
      {kCommitPara}, {kPoll},          {kHello},        {kPoll},           {kReadPara, 0, 2},
      {kReadUpdate, 0, 0}, {kTexiaoData, 0, 1}, {kTexiaoEnd, 0, 0}, {kTexiaoBegin, 0, 1, 1, 0, 0}};
  for (size_t i = 0; i < session.size(); ++i) {
    Report report = session[i];
    report[1] = uint8_t(i);
    // Time 1000 is also when the update failed, so without the reset the used device would still
    // be silent. Comparing the optionals covers reports that both devices leave unanswered.
    EXPECT_EQ(used.handle(report, 1000), made.handle(report, 1000)) << "report " << i;
  }
}

}  // namespace
}  // namespace norix::hid
