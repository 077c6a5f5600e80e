#pragma once
// Private-profile INI files: what GetPrivateProfileString, GetPrivateProfileInt
// and WritePrivateProfileString are to the programs on Windows.
//
// Reading: section and key names match without regard to ASCII letter case;
// names and values are trimmed of blanks; a value wholly enclosed in a pair of
// double or single quotes loses them. A missing file, section or key gives the
// default. Lines beginning with ';' and lines without '=' are not keys.
// Texts are bytes: no code page is assumed, whatever was written reads back.
//
// Writing creates the folders, the file, the section and the key as needed,
// replaces a key's value where it stands and keeps every other line as it was.
// The file is rewritten through a temporary file and a rename, so a reader never
// sees half a file. New lines end with "\r\n"; reading accepts "\n" as well.
//
// Any ordinary thread; calls on one file from several threads or processes are
// not serialised (as on Windows, the last writer wins).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norix::ini {

// The value of [section] key, else `defaultValue`. The result holds at most
// bufferSize - 1 bytes, as a caller's buffer of that many characters would.
std::string getString(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view defaultValue, size_t bufferSize = SIZE_MAX);

// The value read as a decimal integer: optional sign, then digits up to the first
// other character (none gives 0). A missing key or an empty value gives `defaultValue`.
int32_t getInt(const std::string& file, std::string_view section, std::string_view key, int32_t defaultValue);

// Sets [section] key = value. false when the file could not be written.
bool writeString(const std::string& file, std::string_view section, std::string_view key, std::string_view value);

// Removes one key, or a whole section with its keys. true also when there was nothing to remove.
bool removeKey(const std::string& file, std::string_view section, std::string_view key);
bool removeSection(const std::string& file, std::string_view section);

// The same rules on a file's whole text in memory: what the functions above read
// from the file, and (for the changes) the text they write back.
namespace text {
std::string getString(const std::string& content, std::string_view section, std::string_view key,
                      std::string_view defaultValue, size_t bufferSize = SIZE_MAX);
int32_t getInt(const std::string& content, std::string_view section, std::string_view key, int32_t defaultValue);
std::string writeString(const std::string& content, std::string_view section, std::string_view key,
                        std::string_view value);
std::string removeKey(const std::string& content, std::string_view section, std::string_view key);
std::string removeSection(const std::string& content, std::string_view section);
}  // namespace text

}  // namespace norix::ini
