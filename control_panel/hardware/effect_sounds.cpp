/*
 * Decides which sound files can go to a device and puts results and progress into words.
 * listEffectSounds runs each candidate in a folder through checkEffectSound, the same test that
 * serves a single file, so a listed name passed it at the time of the scan. The size limit is a
 * parameter of both, and effectSoundLimit derives it from the model name.
 */
#include "control_panel/hardware/effect_sounds.h"

#include "control_panel/hardware/progress_text.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace norix::panel {

namespace {

// Assembles the value byte by byte, so it does not depend on the host's byte order: 0C 00 09 10
// gives 0x1009000C. It reads up to at + 3, so in this header of 8 bytes at may be 4 at most.
uint32_t word(const std::array<uint8_t, kEffectSoundHeaderBytes>& header, size_t at) {
  return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16 |
         uint32_t(header[at + 3]) << 24;
}

// Exactly ".bin": the window builds the file's path back from its name and that extension.
bool endsWithBin(const std::string& name) {
  constexpr std::string_view extension(kEffectSoundExtension);
  // The strict comparison refuses a file called just ".bin", which would leave an empty name in
  // the list.
  return name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

}  // namespace

uint32_t effectSoundLimit(std::string_view deviceType) {
  return deviceType == "R7S" || deviceType == "R6S" ? kEffectSoundLimitR7S : kEffectSoundLimitR700;
}

EffectSoundCheck checkEffectSound(const std::string& path, uint32_t limit) {
  std::error_code error;
  // A failed query also returns false, so it counts as Missing; Unreadable starts with the size
  // query.
  if (!std::filesystem::is_regular_file(path, error)) return EffectSoundCheck::Missing;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return EffectSoundCheck::Unreadable;
  // A file of exactly the limit still passes.
  if (size > limit) return EffectSoundCheck::TooLarge;
  std::ifstream in(path, std::ios::binary);
  if (!in) return EffectSoundCheck::Unreadable;
  std::array<uint8_t, kEffectSoundHeaderBytes> header{};
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  // A short file sets the end and fail flags but not bad, so it gets past this line and is
  // reported as BadFormat by the byte count below.
  if (in.bad()) return EffectSoundCheck::Unreadable;
  if (size_t(in.gcount()) < header.size()) return EffectSoundCheck::BadFormat;
  if (word(header, 0) != kEffectSoundWord0 || word(header, 4) != kEffectSoundWord1) return EffectSoundCheck::BadFormat;
  return EffectSoundCheck::Ok;
}

const char* effectSoundCheckText(EffectSoundCheck check) {
  switch (check) {
    case EffectSoundCheck::Ok:
      return "";
    case EffectSoundCheck::Missing:
      return "文件不存在，无法替换";
    case EffectSoundCheck::TooLarge:
      return "特效文件过大，无法替换";
    case EffectSoundCheck::Unreadable:
      return "文件读取失败，请重试";
    case EffectSoundCheck::BadFormat:
      return "文件格式错误，无法替换";
  }
  return "";
}

std::vector<std::string> listEffectSounds(const std::string& folder, uint32_t limit) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened gives an empty list; an error further on ends the scan and
  // keeps the names found so far.
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (!endsWithBin(file)) continue;
    const std::string path = it->path().string();
    // The companion is the same name with its last three characters "mp3".
    const std::string companion = path.substr(0, path.size() - 3) + "mp3";
    // A separate error code, because an error stored in the loop's own would end the scan at the
    // first missing companion.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(companion, ignored)) continue;
    if (checkEffectSound(path, limit) != EffectSoundCheck::Ok) continue;
    // sizeof counts the terminator, so 5 - 1 = 4 characters go: "bell.bin" becomes "bell".
    names.push_back(file.substr(0, file.size() - (sizeof kEffectSoundExtension - 1)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string replaceProgressText(int progress) {
  // Values below 0 also read as waiting and values above 999 as done, so only 1 to 998 reach the
  // percentage text.
  if (progress <= kReplaceWaiting) return "等待替换";
  if (progress >= kReplaceDone) return "替换完成！";
  return progressPercentText(progress);
}

}  // namespace norix::panel
