#pragma once
// Reverb and EQ presets of the common-effect window: the entry (bytes 0..13 of
// the parameter block and a UTF-16LE name), the built-in entries of each model
// and the file "setting/para.bin" that holds the user's entries.
//
// para.bin is a sequence of 100-byte records, one per user entry, nothing else:
//   0  0x0E   1  0x0A   2..15 parameter bytes   16..75 name (UTF-16LE)
//   76..98 zero   99 checksum (sum of bytes 0..98, modulo 256)
// It is read only when it is non-empty, a whole number of records and at most
// 20000 - 100 x built-in count bytes long, so the list never holds more than
// 200 entries; a damaged record is skipped. It is written whole through a
// temporary file beside it that then replaces it, so a crash while saving
// leaves either the old file or the new one; it is deleted when no user entry
// remains.
//
// No JUCE; any thread (the panel uses it on the message thread).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norix::panel {

inline constexpr size_t kPresetParamBytes = 14;  // reverb 0..5, EQ on 6, bands 7..13
inline constexpr size_t kPresetNameBytes = 60;   // UTF-16LE, zero-terminated
inline constexpr size_t kPresetNameMaxChars = 29;
inline constexpr size_t kPresetRecordBytes = 100;
inline constexpr size_t kMaxPresets = 200;  // built-in and user entries together
inline constexpr size_t kPresetFileBudgetBytes = 20000;
inline constexpr char kPresetFile[] = "setting/para.bin";

inline constexpr uint8_t kPresetRecordMark0 = 0x0E;
inline constexpr uint8_t kPresetRecordMark1 = 0x0A;
inline constexpr size_t kPresetRecordParams = 2;
inline constexpr size_t kPresetRecordName = 16;
inline constexpr size_t kPresetRecordChecksum = 99;

// Saving: attempts at replacing para.bin, and the pause between them.
inline constexpr int kPresetSaveAttempts = 5;
inline constexpr int kPresetSaveRetryMs = 100;

// 74 bytes, as the entry is kept in memory.
struct presetEntry {
  std::array<uint8_t, kPresetParamBytes> params{};
  std::array<uint8_t, kPresetNameBytes> name{};  // UTF-16LE, zero-terminated
  bool operator==(const presetEntry&) const = default;
};
static_assert(sizeof(presetEntry) == 74);

using PresetRecord = std::array<uint8_t, kPresetRecordBytes>;

// An entry from its bytes and a UTF-8 name; the name keeps its first 29
// UTF-16 units (a surrogate pair is never split).
presetEntry makePreset(std::span<const uint8_t, kPresetParamBytes> params, std::string_view utf8Name);
// The name as UTF-8: the units up to the first zero.
std::string presetName(const presetEntry& entry);

// The built-in entries of a model: 51 for the older R700, one "喊麦" for R7S
// and R6S, none for a newer R700 and any other model.
const std::vector<presetEntry>& builtInPresets(std::string_view deviceType, bool olderR700);

PresetRecord encodePresetRecord(const presetEntry& entry);
// The entry of a record with both marks and a matching checksum.
std::optional<presetEntry> decodePresetRecord(std::span<const uint8_t, kPresetRecordBytes> record);

// The most para.bin may hold next to `builtInCount` built-in entries, in bytes.
size_t presetFileLimit(size_t builtInCount);
// The user entries in a file's bytes under the load rules above.
std::vector<presetEntry> parsePresetFile(std::span<const uint8_t> bytes, size_t builtInCount);
// The same from the file at `path`; nothing when it is missing or unreadable.
std::vector<presetEntry> loadPresetFile(const std::string& path, size_t builtInCount);
// Writes one record per user entry, or deletes the file when there is none.
// false when the file could not be written or replaced (the old one is kept).
bool savePresetFile(const std::string& path, std::span<const presetEntry> userEntries);

}  // namespace norix::panel
