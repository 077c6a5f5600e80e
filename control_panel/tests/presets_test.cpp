// para.bin and the built-in presets; the effect-sound candidates, their checks
// and the progress texts. Plain tests, no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control_panel/hardware/effect_sounds.h"
#include "control_panel/hardware/preset_file.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// A missing file and an empty one both come back as an empty vector, so a test that cares which it
// is must ask the file system.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the next line reads them. Parent folders are not made here: callers create them first.
void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One folder per test, removed with everything in it when the object goes out of scope, so tests
// can leave files behind and count folder entries exactly.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/presets-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Consecutive bytes starting at `first`, so two entries with different starts never hold the same
// parameters: params(3) is 3, 4, ... 16.
std::array<uint8_t, kPresetParamBytes> params(uint8_t first) {
  std::array<uint8_t, kPresetParamBytes> p;
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(first + i);
  return p;
}

presetEntry entry(uint8_t first, const char* name) { return makePreset(params(first), name); }

// A record as the file format describes it, built here byte by byte, the name
// given as its UTF-16 code units.
Bytes recordOf(const std::array<uint8_t, kPresetParamBytes>& p, const std::vector<uint16_t>& name) {
  // Layout: two mark bytes, parameters at 2..15, the name from 16 with the low byte of each unit
  // first, zeros after it, and the checksum at 99. Thirty units fill bytes 16..75.
  Bytes r(100, 0);
  r[0] = 0x0E;
  r[1] = 0x0A;
  for (size_t i = 0; i < 14; ++i) r[2 + i] = p[i];
  for (size_t i = 0; i < name.size(); ++i) {
    r[16 + 2 * i] = uint8_t(name[i] & 0xFF);
    r[16 + 2 * i + 1] = uint8_t(name[i] >> 8);
  }
  // The checksum covers the 99 bytes before it, the mark included. For params(0) named "a" that is
  // 24 + 91 + 97 = 212; larger sums wrap, as 954 becomes 186.
  unsigned sum = 0;
  for (size_t i = 0; i < 99; ++i) sum += r[i];
  r[99] = uint8_t(sum % 256);
  return r;
}

// Names run a, b, c, ... and start again after z, so a test can tell from the names which records
// survived.
Bytes records(size_t count) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) {
    const Bytes r = recordOf(params(uint8_t(i)), {uint16_t('a' + i % 26)});
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

std::vector<std::string> names(const std::vector<presetEntry>& entries) {
  std::vector<std::string> out;
  for (const presetEntry& e : entries) out.push_back(presetName(e));
  return out;
}

TEST(PresetFile, RecordMatchesTheFormatByteForByte) {
  // "我的效果": U+6211 U+7684 U+6548 U+679C.
  const presetEntry e = entry(3, "我的效果");
  // The expected bytes come from recordOf, not from the encoder under test, so a mistake in the
  // encoder cannot cancel itself out.
  const Bytes expected = recordOf(params(3), {0x6211, 0x7684, 0x6548, 0x679C});
  const PresetRecord record = encodePresetRecord(e);
  EXPECT_EQ(Bytes(record.begin(), record.end()), expected);

  TempFolder folder;
  // The setting folder does not exist yet; saving has to create it.
  const std::string path = folder / "setting/para.bin";
  ASSERT_TRUE(savePresetFile(path, std::vector<presetEntry>{e, entry(9, "Live")}));
  Bytes both = expected;
  const Bytes second = recordOf(params(9), {'L', 'i', 'v', 'e'});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(readFile(path), both) << "the folder is made; one record per entry, nothing else";
}

TEST(PresetFile, LoadRules) {
  const auto badChecksum = [] {
    Bytes b = records(3);
    // Byte 199 is the last one of the second record, its checksum: 227 turns into 226 while the
    // contents stay intact.
    b[100 + 99] ^= 0x01;
    return b;
  };
  const auto badMark = [] {
    Bytes b = records(3);
    // The mark goes up by one, so the byte sum does too; raising the checksum from 212 to 213
    // keeps it matching.
    b[0] = 0x0F;
    b[99] = uint8_t(b[99] + 1);  // checksum still right: only the mark is wrong
    return b;
  };
  // Two kinds of refusal: a bad record is skipped alone, but a file of broken size, or one that
  // would take the list past 200 entries with the built-ins, loads nothing at all. 51 + 149 = 200
  // loads in full; 51 + 150 = 201 gives 0, not the first 149.
  const struct {
    Bytes file;
    size_t builtIns;
    size_t loaded;
    const char* why;
  } cases[] = {
      {{}, 0, 0, "an empty file"},
      {[] {
         Bytes b = records(2);
         // One whole record and half of another: even the whole one is not used.
         b.resize(150);
         return b;
       }(),
       0, 0, "150 bytes: not whole records"},
      {badChecksum(), 0, 2, "record 2's checksum is wrong: records 1 and 3"},
      {badMark(), 0, 2, "record 1's mark is wrong"},
      {records(149), 51, 149, "14900 bytes beside 51 built-ins"},
      {records(150), 51, 0, "15000 bytes beside 51 built-ins"},
      {records(199), 1, 199, "19900 bytes beside one built-in"},
      {records(200), 1, 0, "20000 bytes beside one built-in"},
      {records(200), 0, 200, "20000 bytes, no built-ins"},
      {records(201), 0, 0, "20100 bytes"},
      {records(1), 200, 0, "no room beside 200 built-ins"},
      {records(1), 1000, 0, "more built-ins than the list holds"},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    // Each case runs through the parser and through the file loader, which must agree.
    EXPECT_EQ(parsePresetFile(c.file, c.builtIns).size(), c.loaded) << c.why;
    writeFile(folder / "para.bin", c.file);
    EXPECT_EQ(loadPresetFile(folder / "para.bin", c.builtIns).size(), c.loaded) << c.why << " (from the file)";
  }
  // Skipping the bad record keeps the order and the 100-byte steps, so the third record is still
  // read from its own start.
  EXPECT_EQ(names(parsePresetFile(badChecksum(), 0)), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(loadPresetFile(folder / "missing.bin", 0).empty());
}

TEST(PresetFile, SavedEntriesReadBackAndTheLastDeleteRemovesTheFile) {
  TempFolder folder;
  const std::string path = folder / "para.bin";
  // The third name is exactly 29 UTF-16 units, the longest kept whole; the fourth begins with a
  // character that takes two units.
  const std::vector<presetEntry> saved = {
      entry(1, "唱歌（我的）"), entry(2, "KTV"), entry(3, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九"),
      entry(4, "𝄞音乐")};
  ASSERT_TRUE(savePresetFile(path, saved));
  // Compares whole entries, so parameters and stored names must both survive the round trip.
  EXPECT_EQ(loadPresetFile(path, 0), saved);
  EXPECT_EQ(names(loadPresetFile(path, 0)),
            (std::vector<std::string>{"唱歌（我的）", "KTV", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九", "𝄞音乐"}));

  // Saving replaces the file whole and leaves nothing beside it.
  ASSERT_TRUE(savePresetFile(path, std::vector<presetEntry>{saved[1]}));
  EXPECT_EQ(names(loadPresetFile(path, 0)), std::vector<std::string>{"KTV"});
  // Counts the folder's entries: para.bin alone, with no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(savePresetFile(path, {}));
  EXPECT_FALSE(fs::exists(path)) << "no user entry: no para.bin";
  EXPECT_TRUE(savePresetFile(path, {})) << "deleting what is not there is no failure";
}

TEST(PresetFile, AFileOfTheWrongSizeIsReplacedAtTheNextSave) {
  TempFolder folder;
  const std::string path = folder / "para.bin";
  // Not a multiple of 100, so it loads as empty; the save afterwards must not append to it or
  // refuse because of it.
  writeFile(path, Bytes(150, 0x0E));
  EXPECT_TRUE(loadPresetFile(path, 0).empty());
  ASSERT_TRUE(savePresetFile(path, std::vector<presetEntry>{entry(5, "新")}));
  EXPECT_EQ(readFile(path).size(), 100u);
}

TEST(PresetFile, AFailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
  TempFolder folder;
  // A folder where para.bin should be: it can never be replaced by a file.
  const std::string path = folder / "para.bin";
  // The folder is given something inside, so it cannot be swapped for a file as an empty one might
  // be.
  fs::create_directories(path + "/inside");
  EXPECT_FALSE(savePresetFile(path, std::vector<presetEntry>{entry(1, "x")}));
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1) << "temporary removed";
  // The setting folder cannot be made: a file stands in its way.
  writeFile(folder / "setting", {1});
  EXPECT_FALSE(savePresetFile(folder / "setting/para.bin", std::vector<presetEntry>{entry(1, "x")}));
}

TEST(PresetFile, NamesKeepTwentyNineUnitsAndNeverHalfACharacter) {
  // The 60-byte name field has room for 30 units, but one fewer is kept. With 28 units used, a
  // two-unit character would end at 30, so it is dropped whole and 28 remain.
  const std::string thirty(30, 'x');
  EXPECT_EQ(presetName(makePreset(params(0), thirty)), std::string(29, 'x'));
  // 28 units then a character of two units: it does not fit whole.
  EXPECT_EQ(presetName(makePreset(params(0), std::string(28, 'y') + "𝄞")), std::string(28, 'y'));
  // A record whose name fills all 60 bytes reads as 29 characters.
  Bytes r = recordOf(params(0), std::vector<uint16_t>(30, 'z'));
  // The span has a fixed size of 100 and only points into `r`, which must outlive the decoding.
  const auto decoded = decodePresetRecord(std::span<const uint8_t, 100>(r.data(), 100));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(presetName(*decoded), std::string(29, 'z'));
}

TEST(BuiltInPresets, ByModel) {
  // The `older` flag matters for the R700 alone: R7S gives one entry either way, and an unknown or
  // empty model gives none.
  const struct {
    const char* model;
    bool older;
    size_t count;
  } cases[] = {{"R700", true, 51}, {"R700", false, 0}, {"R7S", false, 1}, {"R6S", false, 1},
               {"R7S", true, 1},   {"XMOS", false, 0}, {"", false, 0}};
  for (const auto& c : cases) EXPECT_EQ(builtInPresets(c.model, c.older).size(), c.count) << c.model << " " << c.older;

  const auto& shout = builtInPresets("R6S", false);
  EXPECT_EQ(presetName(shout[0]), "喊麦");
  EXPECT_EQ(shout[0].params, (std::array<uint8_t, 14>{12, 9, 1, 10, 13, 18, 5, 24, 23, 23, 25, 24, 21, 19}));

  const auto& older = builtInPresets("R700", true);
  // Samples one row from each group. Groups hold nine, so index 24 is 18 + 6, the seventh of the
  // third group, and index 50 is 45 + 5, the last of all.
  const struct {
    size_t index;
    const char* name;
    std::array<uint8_t, 14> bytes;
  } rows[] = {
      {0, "唱歌1", {13, 13, 1, 10, 10, 10, 1, 37, 37, 35, 32, 31, 27, 24}},
      {11, "电话3", {0, 0, 0, 1, 1, 1, 1, 0, 0, 40, 44, 41, 4, 0}},
      {24, "喊麦7", {12, 12, 2, 8, 1, 1, 1, 33, 32, 31, 11, 26, 25, 24}},
      {30, "快歌4", {11, 11, 2, 4, 19, 19, 1, 27, 30, 35, 36, 38, 34, 32}},
      {36, "聊天1", {0, 0, 0, 1, 1, 1, 1, 24, 24, 24, 24, 24, 24, 24}},
      {50, "慢歌6", {13, 13, 4, 13, 14, 15, 1, 18, 27, 32, 29, 33, 30, 24}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(presetName(older[row.index]), row.name) << row.index;
    EXPECT_EQ(older[row.index].params, row.bytes) << row.name;
  }
  // Nine each of 唱歌, 电话, 喊麦, 快歌, 聊天 and six of 慢歌, numbered in order.
  const std::pair<const char*, int> groups[] = {{"唱歌", 9}, {"电话", 9}, {"喊麦", 9}, {"快歌", 9}, {"聊天", 9}, {"慢歌", 6}};
  // Runs on across the groups without being reset: 5 * 9 + 6 = 51 names, matching the count
  // checked above.
  size_t i = 0;
  for (auto [group, count] : groups)
    for (int n = 1; n <= count; ++n, ++i) EXPECT_EQ(presetName(older[i]), std::string(group) + std::to_string(n));
}

// --- effect sounds -------------------------------------------------------------------------

Bytes soundFile(size_t bytes, uint32_t word0 = kEffectSoundWord0, uint32_t word1 = kEffectSoundWord1) {
  // Both header words are stored low byte first, so 0x1009000D becomes 0D 00 09 10 at bytes 4..7.
  // The loops stop at the file's end, which allows files shorter than the header.
  Bytes b(bytes, 0x55);
  for (size_t i = 0; i < 4 && i < bytes; ++i) b[i] = uint8_t(word0 >> (8 * i));
  for (size_t i = 0; i < 4 && 4 + i < bytes; ++i) b[4 + i] = uint8_t(word1 >> (8 * i));
  return b;
}

TEST(EffectSounds, CandidatesByModel) {
  TempFolder folder;
  // Writes the .bin and, unless told otherwise, the .mp3 beside it; a candidate needs both.
  const auto add = [&](const std::string& name, const Bytes& bin, bool mp3 = true) {
    writeFile(folder / (name + ".bin"), bin);
    if (mp3) writeFile(folder / (name + ".mp3"), {0xFF, 0xFB});
  };
  add("掌声", soundFile(1000));
  add("at_r700_limit", soundFile(kEffectSoundLimitR700));
  add("over_r700_limit", soundFile(kEffectSoundLimitR700 + 1));
  // 400000 lies between the two limits, 393216 and 458752, so the R700 lists it and the R6S does
  // not.
  add("r6s_too_large", soundFile(400000));
  add("at_r7s_limit", soundFile(kEffectSoundLimitR7S));
  add("no_mp3", soundFile(1000), false);
  add("word0", soundFile(1000, 2));
  add("word1", soundFile(1000, 1, 0x1009000D));
  add("short", soundFile(6));
  // Valid contents and an .mp3 beside it: only the capital extension keeps it out.
  writeFile(folder / "upper.BIN", soundFile(1000));
  writeFile(folder / "upper.mp3", {0xFF});
  // Subfolders are not searched, and a folder whose own name ends in .bin is no candidate either.
  fs::create_directories(folder / "sub");
  writeFile(folder / "sub/deeper.bin", soundFile(1000));
  writeFile(folder / "sub/deeper.mp3", {0xFF});
  fs::create_directories(folder / "folder.bin");
  writeFile(folder / "folder.mp3", {0xFF});

  // The limit itself is allowed and one byte more is not. Names come sorted, with the Chinese one
  // after the ASCII ones.
  EXPECT_EQ(listEffectSounds(folder.path(), effectSoundLimit("R700")),
            (std::vector<std::string>{"at_r700_limit", "at_r7s_limit", "r6s_too_large", "掌声"}));
  EXPECT_EQ(listEffectSounds(folder.path(), effectSoundLimit("R6S")), (std::vector<std::string>{"at_r7s_limit", "掌声"}));
  EXPECT_EQ(effectSoundLimit("R7S"), 393216u);
  EXPECT_EQ(effectSoundLimit("XMOS"), 458752u) << "any other model takes the R700's size";
  EXPECT_TRUE(listEffectSounds(folder / "missing", kEffectSoundLimitR700).empty());
}

TEST(EffectSounds, ChecksInTheirOrder) {
  TempFolder folder;
  writeFile(folder / "good.bin", soundFile(100));
  // Wrong in two ways, one byte too large and with a bad first word. The smaller limit reports the
  // size, so size is checked before the header; the larger limit lets it through to the header
  // check.
  writeFile(folder / "big_and_bad.bin", soundFile(kEffectSoundLimitR7S + 1, 7));
  writeFile(folder / "bad.bin", soundFile(100, 1, 0));
  // Too short to hold the header, which counts as a bad format and not as a read failure.
  writeFile(folder / "tiny.bin", soundFile(3));
  const struct {
    const char* file;
    uint32_t limit;
    EffectSoundCheck check;
    const char* text;
  } cases[] = {
      {"good.bin", kEffectSoundLimitR7S, EffectSoundCheck::Ok, ""},
      {"missing.bin", kEffectSoundLimitR7S, EffectSoundCheck::Missing, "文件不存在，无法替换"},
      {"big_and_bad.bin", kEffectSoundLimitR7S, EffectSoundCheck::TooLarge, "特效文件过大，无法替换"},
      {"big_and_bad.bin", kEffectSoundLimitR700, EffectSoundCheck::BadFormat, "文件格式错误，无法替换"},
      {"bad.bin", kEffectSoundLimitR7S, EffectSoundCheck::BadFormat, "文件格式错误，无法替换"},
      {"tiny.bin", kEffectSoundLimitR7S, EffectSoundCheck::BadFormat, "文件格式错误，无法替换"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkEffectSound(folder / c.file, c.limit), c.check) << c.file;
    EXPECT_STREQ(effectSoundCheckText(checkEffectSound(folder / c.file, c.limit)), c.text) << c.file;
  }
  EXPECT_STREQ(effectSoundCheckText(EffectSoundCheck::Unreadable), "文件读取失败，请重试");
  // Root reads a file whatever its permission bits say, so this case can only arise for an
  // ordinary user.
  if (geteuid() != 0) {
    fs::permissions(folder / "good.bin", fs::perms::none);
    EXPECT_EQ(checkEffectSound(folder / "good.bin", kEffectSoundLimitR7S), EffectSoundCheck::Unreadable);
  }
}

TEST(EffectSounds, ProgressTexts) {
  // Progress counts tenths of a percent, and a zero decimal is dropped: 453 is 45.3%, 450 is 45%.
  // Zero and below mean waiting; from 999 on it is done, so 99.8% is the highest figure shown.
  const struct {
    int progress;
    const char* text;
  } cases[] = {{0, "等待替换"}, {-1, "等待替换"}, {1, "0.1%"}, {10, "1%"}, {453, "45.3%"}, {450, "45%"},
               {998, "99.8%"},  {999, "替换完成！"}, {1000, "替换完成！"}};
  for (const auto& c : cases) EXPECT_EQ(replaceProgressText(c.progress), c.text) << c.progress;
}

}  // namespace
}  // namespace norix::panel
