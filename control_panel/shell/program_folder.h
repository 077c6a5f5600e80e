#pragma once
// The program folder: where the control panel keeps its settings and data
// files, as the folder of the program file does on Windows. Every page names its
// files relative to it ("setting/set.ini", "effect/...", "hidctrllib.so") and
// asks programPath() where that file lives. There are two layouts:
//
// The program-folder layout (the build tree's build/app/, or the folder
// NORIX_PROGRAM_DIR names, which tests set to a fresh one each): everything in
// that one folder, read and written in place.
//
// The installed layout (the executable in PREFIX/bin/ and the shipped content
// in PREFIX/share/norix/, marked by its current_version.txt), where the program's
// own folders are read-only and shared by every user:
//
// | relative path                                  | installed at                                   |
// |------------------------------------------------|------------------------------------------------|
// | setting/ (set.ini, para.bin, hotkey.xml)        | $XDG_CONFIG_HOME/norix/setting/ (~/.config)    |
// | wav/, log.log                                  | $XDG_DATA_HOME/norix/ (~/.local/share)         |
// | effect/ (categories, downloads), sound/         | $XDG_DATA_HOME/norix/, each copied once from   |
// |                                                | the shipped folder when the user has none yet  |
// | hidctrllib.so, libmp3.so, mp3.so (top level)    | PREFIX/lib/norix/                              |
// | everything else (ui/, img/, icon.png, repsound/,| PREFIX/share/norix/                            |
// | current_version.txt, drv/, win10_driver/)       |                                                |
//
// programFolder() is the folder of the read-only content in both layouts.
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

// Where the installed layout keeps what, below the prefix (the build passes the
// same folders its install rules use).
#ifndef NORIX_INSTALL_DATADIR
#define NORIX_INSTALL_DATADIR "share/norix"
#endif
#ifndef NORIX_INSTALL_LIBDIR
#define NORIX_INSTALL_LIBDIR "lib/norix"
#endif
inline constexpr char kInstalledContent[] = NORIX_INSTALL_DATADIR;
inline constexpr char kInstalledLibraries[] = NORIX_INSTALL_LIBDIR;

// Where each kind of file lives, every folder without a trailing "/". In the
// program-folder layout all four are the program folder.
struct ProgramLocations {
  bool installed = false;
  std::string content;    // read-only program content
  std::string libraries;  // the libraries loaded by path
  std::string config;     // the user's settings: setting/
  std::string data;       // the user's data: wav/, log.log, effect/, sound/
};

// What the locations are found from, so they can be worked out for any process.
struct LocationInputs {
  std::string executable;         // the program file's path
  std::string programDir;         // NORIX_PROGRAM_DIR ("" when unset)
  std::string home, configHome, dataHome;  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME ("" when unset)
};

// The layout for these inputs (the installed layout only when the shipped
// content is there beside the executable's bin/). A relative XDG value is
// ignored, as the base directory rules say.
ProgramLocations locate(const LocationInputs& in);
// Where `relative` lives under `where`. In the installed layout a user folder is
// made (mode 0700) on the way, and effect/ and sound/ are seeded from the shipped
// content when the user has none yet.
std::string resolve(const ProgramLocations& where, std::string_view relative);

// The locations of this process. Read at each call.
ProgramLocations programLocations();
// The folder of the read-only content, without a trailing "/".
std::string programFolder();
// Where the file `relative` of the program folder lives for this process.
std::string programPath(std::string_view relative);

}  // namespace norix::panel
