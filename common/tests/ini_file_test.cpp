// The private-profile semantics the programs rely on: defaults for anything
// missing, lenient matching when reading, and writes that create what is
// missing without disturbing the rest of the file.
#include "common/ini_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace norix::ini {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder and a path two levels below it. SetUp makes only the
// outer folder, so a test starts with neither the "setting" folder nor the file, and TearDown
// removes whatever was written.
class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal. dir_ is taken from it only after the call has succeeded.
    char pattern[] = "/tmp/ini_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/setting/set.ini";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes as the whole file: the stream truncates an earlier version, and binary mode
  // leaves \r\n and \n as given. The unnamed stream is closed at the end of the statement, so the
  // code under test reads complete contents.
  void put(const std::string& bytes) {
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(file_, std::ios::binary) << bytes;
  }
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string dir_;
  std::string file_;
};

// One file and one lookup in it. The default "DEF" is no value in any of the files, so a result of
// "DEF" means that nothing was found, while "" means that an empty value was found.
struct ReadCase {
  const char* why;
  const char* file;  // nullptr: no file at all
  const char* section;
  const char* key;
  const char* expected;  // with default "DEF"
};

TEST_F(IniFile, ReadsValuesOrTheDefault) {
  const ReadCase cases[] = {
      {"no file", nullptr, "pset", "pmode", "DEF"},
      {"no such section", "[sset]\r\npmode=2\r\n", "pset", "pmode", "DEF"},
      {"no such key", "[pset]\r\nauto_open=0\r\n", "pset", "pmode", "DEF"},
      {"a key of another section is not seen", "[sset]\r\npmode=7\r\n[pset]\r\nx=1\r\n", "pset", "pmode", "DEF"},
      {"plain", "[pset]\r\npmode=2\r\n", "pset", "pmode", "2"},
      {"names ignore letter case", "[PSet]\r\nPMODE=2\r\n", "pset", "pMode", "2"},
      {"blanks around names and value", "  [ pset ]  \r\n  pmode \t=  2 \r\n", "pset", "pmode", "2"},
      {"\\n line ends", "[pset]\npmode=2\n", "pset", "pmode", "2"},
      {"last line without a line end", "[pset]\r\npmode=2", "pset", "pmode", "2"},
      {"double quotes are removed", "[server]\r\naddr=\"a b\"\r\n", "server", "addr", "a b"},
      {"single quotes are removed", "[server]\r\naddr='a b'\r\n", "server", "addr", "a b"},
      {"an unpaired quote stays", "[server]\r\naddr=\"a b\r\n", "server", "addr", "\"a b"},
      {"an empty value is a value", "[effect]\r\nlastdir=\r\n", "effect", "lastdir", ""},
      {"the first of two equal keys", "[pset]\r\npmode=1\r\npmode=2\r\n", "pset", "pmode", "1"},
      {"only the first section of a name is read", "[pset]\r\nx=1\r\n[PSET]\r\npmode=2\r\n", "pset", "pmode", "DEF"},
      {"a header without its bracket ends the section", "[pset]\r\n[other\r\npmode=2\r\n", "pset", "pmode", "DEF"},
      {"a comment line is no key", "[pset]\r\n;pmode=2\r\n", "pset", "pmode", "DEF"},
      {"'=' inside the value", "[Version]\r\nDriverVer = 12/18/2024,1.0.9.0 ; x=y\r\n", "Version", "DriverVer",
       "12/18/2024,1.0.9.0 ; x=y"},
      {"byte-order mark before the first section", "\xEF\xBB\xBF[Version]\r\nDriverVer=1\r\n", "Version",
       "DriverVer", "1"},
      {"bytes pass unchanged", "[effect]\r\nlastdir=\xe6\xb7\xb7\xe5\x93\x8d\r\n", "effect", "lastdir",
       "\xe6\xb7\xb7\xe5\x93\x8d"},
  };
  for (const ReadCase& c : cases) {
    // Removing the previous row's file keeps a row without a file from reading old contents. On
    // the first pass there is nothing to remove, and fs::remove then returns false without
    // throwing.
    fs::remove(file_);
    if (c.file) put(c.file);
    EXPECT_EQ(getString(file_, c.section, c.key, "DEF"), c.expected) << c.why;
  }
}

// The last argument counts the terminating zero, as a C buffer size does: 5 leaves room for the
// four characters "0123", and 4 cuts the default to "def". Size 0 gives an empty string, so the
// size minus one must not wrap around.
TEST_F(IniFile, ResultIsCutToTheCallersBuffer) {
  put("[Version]\r\nDriverVer=0123456789\r\n");
  EXPECT_EQ(getString(file_, "Version", "DriverVer", "", 5), "0123");
  EXPECT_EQ(getString(file_, "Version", "DriverVer", "", 0), "");
  EXPECT_EQ(getString(file_, "Version", "missing", "default", 4), "def");
}

TEST_F(IniFile, ReadsIntegers) {
  const struct {
    const char* why;
    const char* line;  // nullptr: key missing
    int32_t expected;  // with default 1
  } cases[] = {
      {"missing key", nullptr, 1},
      {"empty value", "pmode=", 1},
      {"digits", "pmode=2", 2},
      {"digits then text", "pmode=3x", 3},
      {"no digits", "pmode=abc", 0},
      {"negative", "pmode=-5", -5},
      {"explicit plus", "pmode=+4", 4},
      {"blanks", "pmode=  7  ", 7},
      {"too large is clamped", "pmode=99999999999", INT32_MAX},
      {"too small is clamped", "pmode=-99999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    // A row without a line gets "other=9" instead, so the section exists and only the key is
    // missing. The default 1 then tells "missing or empty", which gives 1, from "text without
    // digits", which gives 0.
    put(std::string("[pset]\r\n") + (c.line ? c.line : "other=9") + "\r\n");
    EXPECT_EQ(getInt(file_, "pset", "pmode", 1), c.expected) << c.why;
  }
}

TEST_F(IniFile, WriteCreatesFolderFileSectionAndKey) {
  // Guards the precondition: if the folder were already there, the write below would not show that
  // writeString creates it.
  ASSERT_FALSE(fs::exists(fs::path(file_).parent_path()));
  ASSERT_TRUE(writeString(file_, "pset", "pmode", "2"));
  EXPECT_EQ(contents(), "[pset]\r\npmode=2\r\n");
  EXPECT_EQ(getInt(file_, "pset", "pmode", 1), 2);
}

// Compares the whole file after each write, so a change to a neighbouring line or its line end
// fails the row. In the first row "PSET" finds "[pset]" without respelling the header, "pmode = 1"
// becomes "pmode=2" and keeps its own \r\n, and the lines ending in \n stay so.
TEST_F(IniFile, WritesChangeOnlyWhatTheyName) {
  const struct {
    const char* why;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"replaces the value in place, other lines kept as they were",
       "; panel\n[pset]\npmode = 1\r\nauto_open=1\n", "PSET", "pmode", "2",
       "; panel\n[pset]\npmode=2\r\nauto_open=1\n"},
      {"a new key goes at the end of its section, before the blank line",
       "[pset]\r\npmode=1\r\n\r\n[sset]\r\ntexiaoVol=50\r\n", "pset", "auto_open", "0",
       "[pset]\r\npmode=1\r\nauto_open=0\r\n\r\n[sset]\r\ntexiaoVol=50\r\n"},
      {"a new section goes at the end; the unterminated last line gets a line end",
       "[pset]\r\npmode=1", "server", "addr", "example.org",
       "[pset]\r\npmode=1\r\n[server]\r\naddr=example.org\r\n"},
      {"a new key in the last section, which lacks a line end",
       "[pset]\r\npmode=1", "pset", "auto_open", "1", "[pset]\r\npmode=1\r\nauto_open=1\r\n"},
      {"an empty value is written as one", "[effect]\r\nlastdir=a\r\n", "effect", "lastdir", "",
       "[effect]\r\nlastdir=\r\n"},
  };
  for (const auto& c : cases) {
    put(c.before);
    ASSERT_TRUE(writeString(file_, c.section, c.key, c.value)) << c.why;
    EXPECT_EQ(contents(), c.after) << c.why;
  }
}

// Removal matches names in any letter case, and removing a section takes its header and its
// remaining keys with it. Removing what is not there counts as success, both for an unknown
// section and for a missing file.
TEST_F(IniFile, RemovesKeysAndSections) {
  put("[pset]\r\npmode=1\r\nauto_open=1\r\n[sset]\r\ntexiaoVol=50\r\n");
  ASSERT_TRUE(removeKey(file_, "pset", "PMODE"));
  EXPECT_EQ(contents(), "[pset]\r\nauto_open=1\r\n[sset]\r\ntexiaoVol=50\r\n");
  ASSERT_TRUE(removeSection(file_, "pset"));
  EXPECT_EQ(contents(), "[sset]\r\ntexiaoVol=50\r\n");
  EXPECT_TRUE(removeKey(file_, "none", "x"));
  fs::remove(file_);
  EXPECT_TRUE(removeSection(file_, "pset"));
  EXPECT_FALSE(fs::exists(file_)) << "removing from a missing file creates nothing";
}

TEST_F(IniFile, WriteFailureIsReported) {
  // The file's folder is a regular file: nothing can be created below it.
  put("");
  // A path below a regular file cannot be created by root either, so the failure does not depend
  // on which user runs the test, as one caused by folder permissions would.
  const std::string blocked = file_ + "/inner.ini";
  EXPECT_FALSE(writeString(blocked, "pset", "pmode", "2"));
}

}  // namespace
}  // namespace norix::ini
