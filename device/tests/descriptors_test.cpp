// Descriptors of every model in their wire layout, and a parser that survives hostile bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/descriptors.h"
#include "device/models.h"

namespace norix::device {
namespace {

// Low byte first: 0x10, 0x01 reads as 0x0110. The caller must know that at + 1 is inside the
// vector.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

class ModelDescriptors : public ::testing::TestWithParam<Model> {};

TEST_P(ModelDescriptors, DescribeTheModelsIdentityAndStreams) {
  const Model& m = GetParam();
  const DeviceMode mode = m.firmwareState ? DeviceMode::Firmware : DeviceMode::Normal;
  const DescriptorSet set = buildDescriptors(m, mode, m.hid, m.usbRelease);
  // A fatal check, because the fixed offsets below index into these 18 bytes: USB release at 2,
  // vendor at 8, product at 10.
  ASSERT_EQ(set.device.size(), 18u);
  EXPECT_EQ(set.device[0], 18);
  EXPECT_EQ(set.device[1], 1);
  EXPECT_EQ(le16(set.device, 2), m.usbRelease);
  EXPECT_EQ(le16(set.device, 8), m.vendorId);
  EXPECT_EQ(le16(set.device, 10), m.productId);
  EXPECT_EQ(le16(set.configuration, 2), set.configuration.size()) << "wTotalLength covers every descriptor";

  const ParsedConfiguration parsed = parseConfiguration(set.configuration.data(), set.configuration.size());
  EXPECT_FALSE(parsed.truncated);
  size_t distinct = 0;
  // The parser lists each alternate setting as its own entry, while the header counts interfaces.
  // Counting only setting 0 makes a stream with settings 0 and 1 count once.
  for (const ParsedInterface& i : parsed.interfaces) distinct += i.alternate == 0;
  EXPECT_EQ(parsed.announcedInterfaces, distinct);

  // The download state has no streams or HID interface to look up, so the test ends here for it.
  if (m.firmwareState) {
    ASSERT_EQ(parsed.interfaces.size(), 1u) << "the download state has interface 0 only";
    EXPECT_EQ(parsed.interfaces[0].interfaceClass, 0xFE);
    return;
  }
  struct Stream {
    uint8_t number, address;
    // Interface 1 carries playback and interface 2 capture, each with the packet size from the
    // model table.
    uint16_t maxPacket;
  } streams[] = {{1, kOutputEndpoint, m.outputMaxPacket}, {2, kInputEndpoint, m.inputMaxPacket}};
  for (const Stream& s : streams) {
    const ParsedInterface* idle = parsed.find(s.number, 0);
    const ParsedInterface* active = parsed.find(s.number, 1);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(idle->endpoints.empty()) << "alternate setting 0 streams nothing";
    EXPECT_EQ(active->interfaceClass, 1);
    ASSERT_EQ(active->endpoints.size(), 1u);
    EXPECT_EQ(active->endpoints[0].address, s.address);
    // The low two bits hold the transfer type, 1 for isochronous and 3 for interrupt. Higher bits
    // describe synchronisation and usage, so they are masked off.
    EXPECT_EQ(active->endpoints[0].attributes & 3, 1) << "isochronous";
    EXPECT_EQ(active->endpoints[0].maxPacket, s.maxPacket);
  }
  const ParsedInterface* hid = parsed.find(kHidInterface, 0);
  // Checked in both directions: the interface must be there when the model has HID and absent when
  // it does not.
  EXPECT_EQ(hid != nullptr, m.hid);
  if (hid != nullptr) {
    EXPECT_EQ(hid->interfaceClass, 3);
    ASSERT_EQ(hid->endpoints.size(), 2u);
    for (const ParsedEndpoint& ep : hid->endpoints) {
      EXPECT_EQ(ep.attributes & 3, 3) << "interrupt";
      EXPECT_EQ(ep.maxPacket, kReportPacketBytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, ModelDescriptors, ::testing::ValuesIn(models().begin(), models().end()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so r700-4ch becomes r700_4ch.
                           std::string name(info.param.name);
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// The r700 entry has HID set, so this shows that the argument to buildDescriptors decides and not
// the model's own flag.
TEST(ModelDescriptors, WithoutHidOnlyTheThreeAudioInterfacesRemain) {
  const DescriptorSet set = buildDescriptors(*findModel("r700"), DeviceMode::Normal, false, kUsb20Release);
  const ParsedConfiguration parsed = parseConfiguration(set.configuration.data(), set.configuration.size());
  EXPECT_EQ(parsed.announcedInterfaces, 3);
  EXPECT_EQ(parsed.find(kHidInterface, 0), nullptr);
}

TEST(ModelDescriptors, FullSpeedUsesNineByteAudioEndpoints) {
  const DescriptorSet set = buildDescriptors(*findModel("fullspeed"), DeviceMode::Normal, true, kUsb11Release);
  size_t nineByteEndpoints = 0;
  // Each descriptor starts with its length and then its type, so adding the length reaches the
  // next one. The walk relies on the builder never emitting a zero length, which would loop
  // forever. Type 5 is an endpoint; the HID endpoints are present too but must not be nine bytes
  // long.
  for (size_t at = 0; at + 1 < set.configuration.size(); at += set.configuration[at])
    nineByteEndpoints += set.configuration[at + 1] == 5 && set.configuration[at] == 9;
  EXPECT_EQ(nineByteEndpoints, 2u);
}

// A row gives raw bytes, how many interfaces the parser should keep, and whether it should report
// that the walk ended early.
struct HostileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t interfaces;
  bool truncated;
};

class HostileConfiguration : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileConfiguration, IsWalkedWithinItsBytes) {
  const HostileCase& c = GetParam();
  const ParsedConfiguration parsed = parseConfiguration(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(parsed.interfaces.size(), c.interfaces) << c.name;
  EXPECT_EQ(parsed.truncated, c.truncated) << c.name;
}

// A nine-byte configuration header whose total length field stays 0. The one_interface row still
// expects its interface and no truncation, so the parser has to go by the size it is handed.
const std::vector<uint8_t> kHeader = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};

std::vector<uint8_t> with(std::vector<uint8_t> tail) {
  std::vector<uint8_t> b = kHeader;
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// A zero length can never advance, so the walk must stop there even though a whole interface
// descriptor follows. A length of 9 with 7 bytes left also counts as truncated. By contrast, a
// descriptor that is merely too short for its type, or an endpoint with no interface to belong to,
// is passed over without that flag.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileConfiguration,
    ::testing::Values(HostileCase{"shorter_than_a_header", {9, 2, 0}, 0, true},
                      HostileCase{"zero_length_descriptor_stops_the_walk", with({0, 4, 9, 4, 0, 0, 0, 1, 1, 0, 0}), 0, true},
                      HostileCase{"descriptor_past_the_end", with({9, 4, 0, 0, 0, 1, 1}), 0, true},
                      HostileCase{"short_interface_descriptor_is_skipped", with({5, 4, 0, 0, 0}), 0, false},
                      HostileCase{"endpoint_before_any_interface_is_ignored", with({7, 5, 0x81, 1, 0, 1, 1}), 0, false},
                      HostileCase{"one_interface", with({9, 4, 0, 0, 1, 1, 1, 0, 0, 7, 5, 0x81, 1, 0xC0, 0, 1}), 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostileConfiguration, ThousandsOfInterfacesAndEndpointsAreBounded) {
  std::vector<uint8_t> bytes = kHeader;
  for (int i = 0; i < 300; ++i) {
    // The interface number is one byte, so the last 44 of the 300 repeat numbers 0 to 43.
    bytes.insert(bytes.end(), {9, 4, uint8_t(i), 0, 40, 1, 2, 0, 0});
    for (int e = 0; e < 40; ++e) bytes.insert(bytes.end(), {7, 5, 0x81, 1, 0xFF, 0xFF, 1});
  }
  const ParsedConfiguration parsed = parseConfiguration(bytes.data(), bytes.size());
  EXPECT_EQ(parsed.interfaces.size(), kMaxParsedInterfaces);
  for (const ParsedInterface& i : parsed.interfaces) {
    EXPECT_EQ(i.endpoints.size(), kMaxParsedEndpoints);
    // Of 0xFFFF only the low eleven bits are the size, leaving 2047.
    EXPECT_EQ(i.endpoints[0].maxPacket, 0x07FF) << "only the size bits of wMaxPacketSize";
  }
}

}  // namespace
}  // namespace norix::device
