// The info page's text for a status record, line by line.
#include "common/status_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace norix {
namespace {

StatusRecord typical() {
  StatusRecord status{};
  // The values go in by word position. Version code 109 in word 8 is above 107, so the three level
  // lines appear, and the zero in word 6 means the streams are running.
  uint32_t words[16] = {0x20B1, 0x0008, 0x0200, 48000, 4, 64, 0, 0, 109, 0, 12345, 0, 1, 80, 90, 100};
  std::copy(std::begin(words), std::end(words), status.words);
  return status;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline does not return an extra empty line after the final newline, so the line counts below
  // are exact.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line that starts with `label`, or "" when there is none.
std::string lineWith(const std::string& text, const std::string& label) {
  // rfind with position 0 can only match at the start of the line, which makes it a prefix test.
  // The leading blanks of a label are part of the match.
  for (const auto& line : linesOf(text))
    if (line.rfind(label, 0) == 0) return line;
  return "";
}

TEST(StatusTextTest, AWholeRecordGivesEveryLineInOrder) {
  // Compared as one string, so line order, the padding of the labels and the final newline are all
  // fixed. Release 0x0200 becomes 2.00 and version code 109 becomes 1.0.9.
  EXPECT_EQ(statusInfoText(typical()),
            "Info:\n"
            "          VID : 0x20b1\n"
            "          PID : 0x0008\n"
            "    Audio Ver : 2.00\n"
            " Software Ver : 1.0.9\n"
            "  Sample Rate : 48000\n"
            "Stream Buffer : 4 ms\n"
            "    Voice Cut : Disable\n"
            "        Dodge : Enable\n"
            "       MicVol : 80\n"
            "     MusicVol : 90\n"
            "       RecVol : 100\n"
            "  ASIO Buffer : 64 samples\n"
            "  ASIO Status : Stopped\n"
            "Device Status : Running\n"
            "     jiffices : 12345\n"
            "        error : 0x00000000\n");
}

// The full text has 17 lines including the "Info:" heading. Version 107 loses MicVol, MusicVol and
// RecVol, which leaves 14. Cases 107 and 108 sit on either side of the limit.
TEST(StatusTextTest, LevelLinesOnlyAboveVersionCode107) {
  struct Case {
    uint32_t version;
    size_t lines;
    const char* software;
  } cases[] = {
      {109, 17, " Software Ver : 1.0.9"},
      {108, 17, " Software Ver : 1.0.8"},
      {107, 14, " Software Ver : 1.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto status = typical();
    status.words[StatusRecord::kVersionCode] = c.version;
    const auto text = statusInfoText(status);
    EXPECT_EQ(linesOf(text).size(), c.lines);
    EXPECT_EQ(lineWith(text, " Software Ver"), c.software);
    EXPECT_EQ(lineWith(text, "       MicVol").empty(), c.version <= 107);
  }
}

// The words are unsigned, but several are read as signed: 0xFFFFFFFF is then -1, which is below 1
// and so counts as disabled or stopped, while the jiffices line prints it as 4294967295. The error
// line shows bytes as a little-endian machine stores them, so 0xC0000120 becomes 20 01 00 c0.
TEST(StatusTextTest, EachFieldIsFormattedAsDocumented) {
  struct Case {
    int word;
    uint32_t value;
    const char* expectedLine;
    const char* why;
  } cases[] = {
      {StatusRecord::kVendorId, 0x20B1, "          VID : 0x20b1", "four lower-case digits"},
      {StatusRecord::kVendorId, 0x120B1, "          VID : 0x20b1", "only the low 16 bits"},
      {StatusRecord::kProductId, 0x0A, "          PID : 0x000a", "leading zeros"},
      {StatusRecord::kUsbRelease, 0x0110, "    Audio Ver : 1.10", "BCD: major byte, then minor as hex"},
      {StatusRecord::kUsbRelease, 0x021A, "    Audio Ver : 2.1a", "minor byte in lower-case hex"},
      {StatusRecord::kAsioState, 0, "  ASIO Status : Stopped", "no connection"},
      {StatusRecord::kAsioState, 1, "  ASIO Status : Running", "open"},
      {StatusRecord::kAsioState, 2, "  ASIO Status : Running + Started", "open and started"},
      {StatusRecord::kAsioState, 3, "  ASIO Status : ", "larger values show nothing"},
      {StatusRecord::kAsioState, 0xFFFFFFFF, "  ASIO Status : Stopped", "negative reads as stopped"},
      {StatusRecord::kStreamsStopped, 1, "Device Status : Stopped", "streams stopped"},
      {StatusRecord::kVoiceCut, 7, "    Voice Cut : Enable", "any value from 1"},
      {StatusRecord::kVoiceCut, 0xFFFFFFFF, "    Voice Cut : Disable", "negative is below 1"},
      {StatusRecord::kDodge, 0, "        Dodge : Disable", "off"},
      {StatusRecord::kInputTransfers, 0xFFFFFFFF, "     jiffices : 4294967295", "unsigned"},
      {StatusRecord::kLastInputStatus, 0xC0000001, "        error : 0x010000c0", "bytes in memory order"},
      {StatusRecord::kLastInputStatus, 0xC0000120, "        error : 0x200100c0", "the cancellation status"},
      {StatusRecord::kMicVolume, 0xFFFFFFFF, "       MicVol : -1", "levels are signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh typical record and changes a single word, so no case depends
    // on another.
    auto status = typical();
    status.words[c.word] = c.value;
    const std::string expected = c.expectedLine;
    // The first 14 characters are the padded label and the blank before the colon. They find the
    // line without its value, and the comparison then covers the whole line, including the
    // trailing blank when a state shows nothing.
    EXPECT_EQ(lineWith(statusInfoText(status), expected.substr(0, 14)), expected);
  }
}

}  // namespace
}  // namespace norix
