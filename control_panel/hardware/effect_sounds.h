#pragma once
// The effect sounds the replacement window offers for the device's nine
// remote-control effect slots: "*.bin" files directly in the program folder's
// "repsound/", each with an ".mp3" companion for preview, no larger than the
// model takes and starting with the two header words; the checks a chosen file
// passes before it is downloaded; and the texts of the download's progress.
//
// No JUCE; message thread in the panel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norix::panel {

inline constexpr char kEffectSoundFolder[] = "repsound";
inline constexpr char kEffectSoundExtension[] = ".bin";
inline constexpr char kPreviewExtension[] = ".mp3";

// Size limits of a .bin file, in bytes.
inline constexpr uint32_t kEffectSoundLimitR700 = 0x70000;  // 458752: the R700 and any other model
inline constexpr uint32_t kEffectSoundLimitR7S = 0x60000;   // 393216: R7S and R6S
uint32_t effectSoundLimit(std::string_view deviceType);

// The first two 32-bit little-endian words of every effect-sound file.
inline constexpr uint32_t kEffectSoundWord0 = 1;
inline constexpr uint32_t kEffectSoundWord1 = 0x1009000C;
inline constexpr size_t kEffectSoundHeaderBytes = 8;

// Progress values of a download as the library reports them.
inline constexpr int kReplaceWaiting = 0;
inline constexpr int kReplaceDone = 999;
inline constexpr int kReplaceScale = 1000;

// The candidates in `folder` for a model of limit `limit`: their names without
// ".bin", in name order.
std::vector<std::string> listEffectSounds(const std::string& folder, uint32_t limit);

// Whether a .bin file may be downloaded, checked in this order.
enum class EffectSoundCheck { Ok, Missing, TooLarge, Unreadable, BadFormat };
EffectSoundCheck checkEffectSound(const std::string& path, uint32_t limit);
// The alert text of a failed check ("" for Ok).
const char* effectSoundCheckText(EffectSoundCheck check);

// The progress bar's text for progress p: "等待替换" at 0, p / 10 with one
// decimal when it has one and "%" while running, "替换完成！" from 999.
std::string replaceProgressText(int progress);

}  // namespace norix::panel
