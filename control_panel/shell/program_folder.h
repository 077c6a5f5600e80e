#pragma once
// The program folder: where the control panel keeps its settings and data
// files, as the folder of the program file does on Windows. It is the folder
// of the executable; NORIX_PROGRAM_DIR overrides it (tests use a fresh one).
#include <string>
#include <string_view>

namespace norix::panel {

inline constexpr char kProgramFolderVariable[] = "NORIX_PROGRAM_DIR";

// The files of the program folder the shell reads and writes.
inline constexpr char kSettingsFile[] = "setting/set.ini";
inline constexpr char kVersionFile[] = "current_version.txt";
inline constexpr char kDriverInf[] = "drv/64/norixAudioDriverPro.inf";
inline constexpr char kWin10DriverInf[] = "win10_driver/64/norixAudioDriverPro.inf";
inline constexpr char kDefaultEffectFile[] = "effect/default.filtergraph";

// Without a trailing "/". Read at each call.
std::string programFolder();
// programFolder() + "/" + relative.
std::string programPath(std::string_view relative);

}  // namespace norix::panel
