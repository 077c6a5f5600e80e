#pragma once
// The sound pad's binding of the outside player library ("libmp3.so" in the
// program folder, the platform's name for "libmp3.dll"): every export looked up
// by name, each possibly missing; a missing export is skipped wherever it would
// be called, and a library that does not load plays nothing, silently.
// Unloading stops what plays.
//
// Message thread only, like every caller of the player.
#include <cstdint>
#include <string>

namespace norix::panel {

inline constexpr char kPlayerLibrary[] = "libmp3.so";
inline constexpr int32_t kPlayerSilent = -10000;

// The player's level for the pad's volume 0..1000: silent at 0 or less, else
// volume * 4 - 4000 hundredths of a decibel (1000 is full level).
int32_t playerLevelOf(int volume);

class PlayerBinding {
 public:
  PlayerBinding() = default;
  ~PlayerBinding();
  PlayerBinding(const PlayerBinding&) = delete;
  PlayerBinding& operator=(const PlayerBinding&) = delete;

  // Loads the library at `path` and looks up its exports; false when it did not load.
  bool bind(const std::string& path);
  bool loaded() const { return handle_ != nullptr; }

  void stop();
  void load(const std::wstring& path);
  void setVolume(int32_t hundredthsOfDb);
  void play();
  // Stop, Load, SetVolume, Play: how the pad plays a file.
  void playFile(const std::wstring& path, int32_t hundredthsOfDb);

 private:
  void* handle_ = nullptr;
  int (*load_)(const wchar_t*) = nullptr;
  void (*cleanup_)() = nullptr;
  int (*play_)() = nullptr;
  int (*pause_)() = nullptr;
  int (*stop_)() = nullptr;
  int (*waitForCompletion_)(int32_t) = nullptr;
  int (*setVolume_)(int32_t) = nullptr;
  int32_t (*getVolume_)() = nullptr;
  int64_t (*getDuration_)() = nullptr;
  int64_t (*getCurrentPosition_)() = nullptr;
  int (*setPositions_)(int64_t) = nullptr;
};

}  // namespace norix::panel
