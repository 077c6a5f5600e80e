/*
 * Turns presets between three forms: built-in table rows, entries in memory and 100-byte file
 * records. Loading checks the size of the file before reading it, then decodes record by record
 * and drops those that fail their marks or checksum. Saving encodes the entries into one buffer,
 * writes it to a temporary file in the target's folder, syncs it and renames it over the target.
 * The number of built-in entries limits how large a file is accepted, so callers must pass the
 * count that matches the list they show.
 */
#include "control_panel/hardware/preset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/code_page.h"

namespace norix::panel {

namespace {

struct BuiltIn {
  const char* name;
  uint8_t params[kPresetParamBytes];
};

// The older R700's presets, in the order the list shows them.
constexpr BuiltIn kOlderR700Presets[] = {
    {"唱歌1", {13,13,1,10,10,10,1,37,37,35,32,31,27,24}},
    {"唱歌2", {13,13,1,10,1,10,1,24,24,25,29,33,35,32}},
    {"唱歌3", {13,13,2,10,10,10,1,32,30,29,29,29,26,27}},
    {"唱歌4", {13,13,2,10,10,10,1,23,27,28,31,33,34,34}},
    {"唱歌5", {13,13,2,11,14,15,1,32,27,32,29,33,30,24}},
    {"唱歌6", {13,13,5,11,8,20,1,21,22,23,29,29,32,32}},
    {"唱歌7", {13,13,1,15,1,20,1,21,24,32,36,34,25,23}},
    {"唱歌8", {13,13,2,11,9,9,1,30,28,24,23,28,32,37}},
    {"唱歌9", {13,13,2,8,14,10,1,27,27,29,34,31,32,33}},
    {"电话1", {0,0,0,1,1,1,1,0,0,0,0,41,44,41}},
    {"电话2", {0,0,0,1,1,1,1,0,0,0,39,44,40,0}},
    {"电话3", {0,0,0,1,1,1,1,0,0,40,44,41,4,0}},
    {"电话4", {0,0,0,1,1,1,1,0,0,0,36,40,36,36}},
    {"电话5", {0,0,0,1,1,1,1,0,0,30,41,39,28,0}},
    {"电话6", {14,14,1,5,1,1,1,0,0,0,0,41,44,41}},
    {"电话7", {13,13,2,7,20,20,1,0,0,0,39,44,40,0}},
    {"电话8", {13,13,2,7,20,20,1,0,0,32,37,44,39,0}},
    {"电话9", {13,13,2,7,20,20,1,0,0,17,30,44,37,29}},
    {"喊麦1", {12,12,1,11,1,15,1,36,33,28,26,26,29,30}},
    {"喊麦2", {12,12,2,7,1,20,1,36,33,28,26,23,21,21}},
    {"喊麦3", {12,12,2,7,1,20,1,30,31,28,26,36,27,25}},
    {"喊麦4", {12,12,2,7,1,1,1,30,31,31,30,33,34,32}},
    {"喊麦5", {12,12,2,7,1,1,1,24,24,23,22,17,15,15}},
    {"喊麦6", {12,12,1,11,1,11,1,33,32,31,30,26,15,24}},
    {"喊麦7", {12,12,2,8,1,1,1,33,32,31,11,26,25,24}},
    {"喊麦8", {12,12,3,8,1,1,1,25,27,27,30,27,23,21}},
    {"喊麦9", {12,12,2,6,5,14,1,31,32,31,30,27,23,21}},
    {"快歌1", {13,13,1,7,19,10,1,37,37,35,32,31,27,24}},
    {"快歌2", {11,11,1,8,1,10,1,30,31,34,34,33,32,32}},
    {"快歌3", {11,11,1,8,10,10,1,24,26,30,30,32,37,33}},
    {"快歌4", {11,11,2,4,19,19,1,27,30,35,36,38,34,32}},
    {"快歌5", {11,6,2,8,19,1,1,27,33,32,24,22,27,32}},
    {"快歌6", {11,6,5,8,12,12,1,27,25,27,30,34,32,32}},
    {"快歌7", {13,13,1,7,14,14,1,21,24,32,36,34,25,23}},
    {"快歌8", {13,13,1,8,9,9,1,30,28,24,23,28,32,37}},
    {"快歌9", {13,13,2,5,14,10,1,27,27,29,34,31,32,33}},
    {"聊天1", {0,0,0,1,1,1,1,24,24,24,24,24,24,24}},
    {"聊天2", {0,0,0,1,1,1,1,24,26,27,29,32,32,33}},
    {"聊天3", {0,0,0,1,1,1,1,33,32,33,34,33,32,29}},
    {"聊天4", {0,0,0,1,1,1,1,37,37,35,32,31,27,24}},
    {"聊天5", {0,0,0,1,1,1,1,24,26,28,34,37,37,34}},
    {"聊天6", {0,0,0,1,1,1,1,36,36,36,30,29,26,25}},
    {"聊天7", {0,0,0,1,1,1,1,18,23,30,32,33,34,34}},
    {"聊天8", {0,0,0,1,1,1,1,37,36,27,26,28,36,37}},
    {"聊天9", {0,0,0,1,1,1,1,27,29,31,34,34,33,32}},
    {"慢歌1", {13,13,4,14,9,10,1,27,27,29,34,31,32,33}},
    {"慢歌2", {13,13,4,14,9,10,1,21,21,24,27,34,37,33}},
    {"慢歌3", {13,13,4,14,9,10,1,26,28,29,30,34,36,33}},
    {"慢歌4", {13,13,4,14,3,10,1,28,30,33,34,34,28,24}},
    {"慢歌5", {13,13,4,14,19,10,1,28,26,28,29,34,36,27}},
    {"慢歌6", {13,13,4,13,14,15,1,18,27,32,29,33,30,24}},
};
// The count matters beyond this table: passed to presetFileLimit, 51 entries leave 20000 - 5100 =
// 14900 bytes, or 149 user records. Each row added here takes one record from that room.
static_assert(std::size(kOlderR700Presets) == 51);

constexpr BuiltIn kShoutPreset = {"喊麦", {12, 9, 1, 10, 13, 18, 5, 24, 23, 23, 25, 24, 21, 19}};

// Rows go through makePreset, so built-in names get the same UTF-16LE form, length limit and zero
// padding as user names.
std::vector<presetEntry> entriesOf(std::span<const BuiltIn> table) {
  std::vector<presetEntry> entries;
  for (const BuiltIn& b : table) entries.push_back(makePreset(std::span<const uint8_t, kPresetParamBytes>(b.params), b.name));
  return entries;
}

uint8_t checksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return uint8_t(sum & 0xFF);
}

// Writes the whole buffer, however many calls that takes. A call interrupted by a signal is
// repeated; any other error, or a call that writes nothing, ends it with false and may leave part
// of the data in the file.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The folder's entry for a renamed file is on disk too once the folder is synced.
void syncFolder(const std::filesystem::path& folder) {
  // Failure is ignored here: by the time this runs the rename has succeeded, and the new file is
  // already in place under its name.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

presetEntry makePreset(std::span<const uint8_t, kPresetParamBytes> params, std::string_view utf8Name) {
  presetEntry entry;
  std::copy(params.begin(), params.end(), entry.params.begin());
  const std::string utf16 = codepage::convert(utf8Name, "UTF-8", "UTF-16LE");
  // At most 29 of the 30 units are filled, so the last two bytes keep the zeros of the new entry
  // and the name is terminated.
  size_t units = std::min(utf16.size() / 2, kPresetNameMaxChars);
  // A high surrogate as the last unit kept would leave half a character.
  if (units > 0) {
    // Units are little-endian, low byte first. With 28 letters and an emoji the name has 30 units;
    // the cut to 29 ends on the emoji's high surrogate, so 28 are kept.
    const unsigned last = uint8_t(utf16[2 * units - 2]) | unsigned(uint8_t(utf16[2 * units - 1])) << 8;
    if (last >= 0xD800 && last <= 0xDBFF) --units;
  }
  std::copy_n(utf16.begin(), 2 * units, entry.name.begin());
  return entry;
}

// Both bytes of a unit must be zero to end the name, since a Latin letter has a zero high byte
// ("A" is 41 00). A name with no zero unit ends at the array's 30 units.
std::string presetName(const presetEntry& entry) {
  size_t units = 0;
  while (units < kPresetNameBytes / 2 && (entry.name[2 * units] != 0 || entry.name[2 * units + 1] != 0)) ++units;
  return codepage::convert(std::string_view(reinterpret_cast<const char*>(entry.name.data()), 2 * units), "UTF-16LE",
                           "UTF-8");
}

// The lists are built on the first call and live until the program ends, so the returned reference
// stays valid. An unknown model gets an empty list, not an error.
const std::vector<presetEntry>& builtInPresets(std::string_view deviceType, bool olderR700) {
  static const std::vector<presetEntry> olderR700Entries = entriesOf(kOlderR700Presets);
  static const std::vector<presetEntry> shoutEntries = entriesOf(std::span<const BuiltIn>(&kShoutPreset, 1));
  static const std::vector<presetEntry> none;
  if (deviceType == "R700") return olderR700 ? olderR700Entries : none;
  if (deviceType == "R7S" || deviceType == "R6S") return shoutEntries;
  return none;
}

PresetRecord encodePresetRecord(const presetEntry& entry) {
  // Zero-filled first, so the unused bytes 76..98 are defined and the checksum over them is
  // repeatable.
  PresetRecord record{};
  record[0] = kPresetRecordMark0;
  record[1] = kPresetRecordMark1;
  std::copy(entry.params.begin(), entry.params.end(), record.begin() + kPresetRecordParams);
  std::copy(entry.name.begin(), entry.name.end(), record.begin() + kPresetRecordName);
  // Computed last, because it covers the marks, parameters and name written above.
  record[kPresetRecordChecksum] = checksum(std::span<const uint8_t>(record.data(), kPresetRecordChecksum));
  return record;
}

// The marks are compared before the checksum is computed; a mismatch in either gives no entry. The
// checksum covers bytes 0..98 and leaves out its own byte.
std::optional<presetEntry> decodePresetRecord(std::span<const uint8_t, kPresetRecordBytes> record) {
  if (record[0] != kPresetRecordMark0 || record[1] != kPresetRecordMark1) return std::nullopt;
  if (checksum(record.first(kPresetRecordChecksum)) != record[kPresetRecordChecksum]) return std::nullopt;
  presetEntry entry;
  std::copy_n(record.begin() + kPresetRecordParams, kPresetParamBytes, entry.params.begin());
  std::copy_n(record.begin() + kPresetRecordName, kPresetNameBytes, entry.name.begin());
  // A name without its terminating zero keeps 29 characters.
  entry.name[kPresetNameBytes - 2] = 0;
  entry.name[kPresetNameBytes - 1] = 0;
  return entry;
}

// The comparison comes before the subtraction because size_t would wrap below zero. From 200
// built-in entries on the limit is 0, and parsePresetFile then refuses every non-empty file.
size_t presetFileLimit(size_t builtInCount) {
  const size_t builtInBytes = kPresetRecordBytes * builtInCount;
  return builtInBytes >= kPresetFileBudgetBytes ? 0 : kPresetFileBudgetBytes - builtInBytes;
}

std::vector<presetEntry> parsePresetFile(std::span<const uint8_t> bytes, size_t builtInCount) {
  std::vector<presetEntry> entries;
  // These checks reject the file as a whole: 250 bytes give no entries, although two complete
  // records would fit in them.
  if (bytes.empty() || bytes.size() % kPresetRecordBytes != 0 || bytes.size() > presetFileLimit(builtInCount))
    return entries;
  for (size_t at = 0; at < bytes.size(); at += kPresetRecordBytes) {
    // A record that fails is left out and reading goes on at the next 100 bytes, so an entry's
    // index in the result can be lower than its record's position in the file.
    if (auto entry = decodePresetRecord(bytes.subspan(at).first<kPresetRecordBytes>())) entries.push_back(*entry);
  }
  return entries;
}

std::vector<presetEntry> loadPresetFile(const std::string& path, size_t builtInCount) {
  std::error_code error;
  // The overload with an error code does not throw; a missing file ends in the empty result below.
  // This limit is the overall budget, and the tighter one for the built-in count follows in
  // parsePresetFile.
  const auto size = std::filesystem::file_size(path, error);
  // Larger than any list could be: not read at all.
  if (error || size == 0 || size > kPresetFileBudgetBytes) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  // A file that could not be opened, or that has become shorter since its size was taken, fails
  // here and gives no entries instead of a partly filled buffer.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return {};
  return parsePresetFile(bytes, builtInCount);
}

bool savePresetFile(const std::string& path, std::span<const presetEntry> userEntries) {
  const std::filesystem::path target(path);
  std::error_code error;
  // Removing a file that does not exist sets no error, so saving an empty list succeeds whether or
  // not there was a file.
  if (userEntries.empty()) {
    std::filesystem::remove(target, error);
    return !error;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(userEntries.size() * kPresetRecordBytes);
  for (const presetEntry& entry : userEntries) {
    const PresetRecord record = encodePresetRecord(entry);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  // A bare file name has no parent path and means the current folder. The temporary file must be
  // in the target's own folder because rename does not work across file systems.
  const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The error is not examined here: if the folder is still missing, mkstemp below fails and the
  // save returns false.
  std::filesystem::create_directories(folder, error);

  std::string temporary = (folder / (target.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the six X's in the string itself, so `temporary` holds the real name
  // afterwards. It creates the file readable by its owner alone, which is why the mode is set to
  // 0644 before the rename.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  // The new file is complete on disk before it takes the old one's name.
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ::fchmod(fd, 0644);
  ::close(fd);
  if (written) {
    // Only the rename is repeated, as the data is already on disk. Five attempts have four pauses
    // of 100 ms between them, so a failing save can hold the calling thread for about 400 ms.
    for (int attempt = 0; attempt < kPresetSaveAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPresetSaveRetryMs));
      if (::rename(temporary.c_str(), path.c_str()) == 0) {
        syncFolder(folder);
        return true;
      }
    }
  }
  ::unlink(temporary.c_str());
  // Reached when writing or every rename failed. The temporary file has been removed, and the
  // target was never opened for writing.
  return false;
}

}  // namespace norix::panel
