// Device texts are bytes of the system ANSI code page (GBK by default); the
// programs show UTF-8. A wrong conversion shows garbage on the device's screen.
#include "common/code_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace norix::codepage {
namespace {

// Checks the conversion between device text and UTF-8 in both directions, and the reading of
// fixed-size text fields. The code page comes from an environment variable, which is state of the
// whole process, so the fixture clears it before and after each test; a test that sets it needs no
// cleanup of its own. Most checks are tables whose rows carry their reason, shown when a row
// fails.
class CodePage : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(kAnsiCodePageVariable); }
  void TearDown() override { unsetenv(kAnsiCodePageVariable); }
};

TEST_F(CodePage, DefaultsToGbkAndFollowsTheSetting) {
  EXPECT_EQ(ansiCodePage(), "CP936");
  setenv(kAnsiCodePageVariable, "", 1);
  EXPECT_EQ(ansiCodePage(), "CP936") << "an empty setting is no setting";
  // The variable changes between calls in one process and the result must follow, so a value
  // remembered from the first call would fail here.
  setenv(kAnsiCodePageVariable, "CP1252", 1);
  EXPECT_EQ(ansiCodePage(), "CP1252");
  EXPECT_EQ(ansiToUtf8("\xE9"), "\xC3\xA9") << "e-acute in CP1252";
}

TEST_F(CodePage, ConvertsBothWays) {
  const struct {
    const char* ansi;
    const char* utf8;
    const char* why;
  } cases[] = {
      {"", "", "empty"},
      {"R700", "R700", "ASCII is the same in both"},
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87", "two GBK characters"},
      {"A\xBB\xEC\xCF\xEC" "1", "A\xE6\xB7\xB7\xE5\x93\x8D" "1", "mixed single and double bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ansiToUtf8(c.ansi), c.utf8) << c.why;
    EXPECT_EQ(utf8ToAnsi(c.utf8), c.ansi) << c.why;
  }
}

// One mark stands for the whole bad sequence, not for each byte: F0 9F 8E B5 is one character and
// gives one mark, and so does E4 B8, a three-byte character without its last byte.
TEST_F(CodePage, BadSequencesBecomeOneQuestionMarkEach) {
  const struct {
    std::string input;
    bool toAnsi;
    const char* expected;
    const char* why;
  } cases[] = {
      {"a\xFF" "b", false, "a?b", "a byte GBK does not allow"},
      {"a\xD6", false, "a?", "a lead byte cut off at the end"},
      {"a\xF0\x9F\x8E\xB5" "b", true, "a?b", "a character GBK lacks: one mark, not four"},
      {"a\xE4\xB8" "b", true, "a?b", "broken UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.toAnsi ? utf8ToAnsi(c.input) : ansiToUtf8(c.input), c.expected) << c.why;
}

TEST_F(CodePage, UnknownCodePageLeavesTextAsItIs) {
  setenv(kAnsiCodePageVariable, "NO-SUCH-CODEPAGE", 1);
  EXPECT_EQ(ansiToUtf8("\xD6\xD0"), "\xD6\xD0");
}

TEST_F(CodePage, FixedFieldsEndAtTheFirstZeroOrTheirSize) {
  const uint8_t field[6] = {0xD6, 0xD0, 'x', 0, 'y', 'z'};
  // The zero at index 3 ends the text, so 'y' and 'z' behind it are not converted.
  EXPECT_EQ(ansiFieldToUtf8(field, sizeof field), "\xE4\xB8\xAD" "x");
  const uint8_t full[3] = {'R', '7', 'S'};
  EXPECT_EQ(ansiFieldToUtf8(full, sizeof full), "R7S") << "no terminator: the whole field";
}

}  // namespace
}  // namespace norix::codepage
