// The virtual device's HID firmware as the driver reaches it (reports through
// the wire channel) and as the admin socket works it.
#include "device/hid_admin.h"

#include <gtest/gtest.h>

#include "common/control_records.h"
#include "common/wire_format.h"
#include "driver/tests/driver_fixture.h"

namespace norix::device {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HidFirmware, AnswersReportsWrittenThroughTheDriver) {
  driver::testing::DriverFixture fx("r7s");
  // Keeping the returned protocol lets the test look at the firmware's block directly, next to
  // what the driver delivers.
  const auto protocol = attachHidProtocol(fx.device(), 5);

  // One round trip takes two requests: the first writes the report, the second fetches the answer.
  // The input buffer carries the operation code, and the report travels in the other buffer both
  // ways.
  auto exchange = [&](hid::Report request) {
    Bytes in(kWireRequestBytes, 0), reply(kWireRequestBytes, 0);
    storeI32(in.data(), WIRE_REPORT_WRITE);
    std::copy(request.begin(), request.end(), reply.begin());
    EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, in, reply), STATUS_SUCCESS);
    storeI32(in.data(), WIRE_REPORT_READ);
    // Cleared so that bytes left from the request cannot pass for an answer.
    std::fill(reply.begin(), reply.end(), 0);
    EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, in, reply), STATUS_SUCCESS);
    return Bytes(reply.begin(), reply.begin() + 8);
  };
  EXPECT_EQ(exchange({hid::kHello, 9}), (Bytes{hid::kHello | hid::kAnswerBit, 9, hid::kProtocolVersion, hid::kOk, 0, 0, 0, 0}));
  // Chunk 10 of the record holds bytes 50..54: the model text.
  EXPECT_EQ(exchange({hid::kReadInfo, 10, 10}), (Bytes{hid::kReadInfo | hid::kAnswerBit, 10, 10, 'R', '7', 'S', 0, 0}));
  EXPECT_TRUE(fx.device().writtenReports().empty()) << "answered reports are the firmware's, not a log's";

  // Sequence 11, offset 4, one byte, value 19. The write is only staged; the commit after it puts
  // 19 into the block.
  EXPECT_EQ(exchange({hid::kWritePara, 11, 4, 1, 19})[2], hid::kOk);
  EXPECT_EQ(exchange({hid::kCommitPara, 12})[2], hid::kOk);
  EXPECT_EQ(protocol->paraBlock()[4], 19) << "a block written through the driver reaches the firmware";
}

TEST(HidFirmware, AdminCommands) {
  auto protocol = std::make_shared<hid::HidProtocol>(hid::defaultIdentity("R700", 1));
  std::string asked;
  // An empty selector and vdev1 lead to the same protocol. Any other name yields null and a text,
  // which hidCommand has to return after the word error.
  const HidResolver resolve = [&](const std::string& selector, std::string& error) -> std::shared_ptr<hid::HidProtocol> {
    asked = selector;
    if (selector.empty() || selector == "vdev1") return protocol;
    error = "no device " + selector;
    return nullptr;
  };
  // The rows run in order against one protocol, and the checks after the loop read what they leave
  // behind. Byte 4 goes to 17, then 18, and the refused rows that follow must not move it.
  const struct {
    std::vector<std::string> words;
    const char* reply;  // its beginning
    const char* why;
  } cases[] = {
      {{"hid-set", "4", "17"}, "ok", "a knob turned"},
      {{"hid-set", "4", "18", "vdev1"}, "ok", "with a device named"},
      {{"hid-set", "4", "17", "vdev9"}, "error no device vdev9", "an unknown device"},
      {{"hid-set", "4"}, "error", "a value missing"},
      {{"hid-set", "197", "1"}, "error", "past the block"},
      {{"hid-set", "4", "256"}, "error", "not a byte"},
      {{"hid-set", "-1", "2"}, "error", "negative"},
      {{"hid-battery", "201"}, "ok", "battery"},
      {{"hid-charge", "x"}, "error", "not a number"},
      {{"hid-charge", "2"}, "ok", "charging"},
      {{"hid-offer", "1.1.0"}, "error", "hardware version missing"},
      {{"hid-offer", "1.1.0", "4.1.0", "line\\none", "two"}, "ok", "offer with a description"},
      {{"hid-update", "fail"}, "error no update is running", "a fault without an update"},
      {{"hid-update", "explode"}, "error hid-update takes", "an unknown fault"},
      {{"hid-sound", "0"}, "error", "slot 0"},
      {{"hid-sound", "1"}, "ok 0 0", "an empty slot"},
      {{"hid-block", "vdev1", "extra"}, "error", "too many words"},
  };
  for (const auto& c : cases) {
    const std::string reply = hidCommand(c.words, resolve);
    // A search limited to position 0 returns 0 only when the reply begins with the expected text.
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.why << ": " << reply;
  }
  const auto block = protocol->paraBlock();
  EXPECT_EQ(block[4], 18);
  EXPECT_EQ(block[hid::kBatteryByte], 201);
  EXPECT_EQ(block[hid::kChargeByte], 2);
  EXPECT_EQ(block[hid::kUpdateHandshakeByte], 1) << "an offer waits for the handshake";

  const std::string dump = hidCommand({"hid-block"}, resolve);
  // The reply is "ok " plus two hex digits per byte. Byte 4 therefore starts at character 11, and
  // its value 18 reads as 12.
  ASSERT_EQ(dump.size(), 3 + 2 * hid::kParaBlockBytes);
  EXPECT_EQ(dump.substr(3 + 2 * 4, 2), "12") << "byte 4 in hex";
  EXPECT_FALSE(isHidCommand("plug"));
}

}  // namespace
}  // namespace norix::device
