/*
 * Plays sounds through a library loaded at run time. bind() fills the function pointers by export
 * name, and the calls test their pointer first, so they do nothing before bind() or without the
 * export. playFile() chains them, stopping the old sound before loading the next.
 */
#include "control_panel/soundpad/player_binding.h"

#include <dlfcn.h>

namespace norix::panel {

namespace {

template <typename F>
void lookUp(void* handle, F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

// 500 gives -2000 and 1 gives -3996, so the step down to silence at 0 is a jump to -10000.
int32_t playerLevelOf(int volume) { return volume <= 0 ? kPlayerSilent : volume * 4 - 4000; }

PlayerBinding::~PlayerBinding() {
  if (handle_ == nullptr) return;
  // Must come before dlclose, which leaves stop_ pointing into unloaded code.
  stop();
  dlclose(handle_);
}

bool PlayerBinding::bind(const std::string& path) {
  // Once a library is loaded, a later call succeeds without looking at its path; after a failure
  // handle_ is still null, so another path can be tried.
  if (handle_ != nullptr) return true;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return false;
  // All eleven are looked up, though the pad calls four of them.
  lookUp(handle_, load_, "Load");
  lookUp(handle_, cleanup_, "Cleanup");
  lookUp(handle_, play_, "Play");
  lookUp(handle_, pause_, "Pause");
  lookUp(handle_, stop_, "Stop");
  lookUp(handle_, waitForCompletion_, "WaitForCompletion");
  lookUp(handle_, setVolume_, "SetVolume");
  lookUp(handle_, getVolume_, "GetVolume");
  lookUp(handle_, getDuration_, "GetDuration");
  lookUp(handle_, getCurrentPosition_, "GetCurrentPosition");
  lookUp(handle_, setPositions_, "SetPositions");
  return true;
}

void PlayerBinding::stop() {
  if (stop_ != nullptr) stop_();
}

void PlayerBinding::load(const std::wstring& path) {
  if (load_ != nullptr) load_(path.c_str());
}

void PlayerBinding::setVolume(int32_t hundredthsOfDb) {
  if (setVolume_ != nullptr) setVolume_(hundredthsOfDb);
}

void PlayerBinding::play() {
  if (play_ != nullptr) play_();
}

void PlayerBinding::playFile(const std::wstring& path, int32_t hundredthsOfDb) {
  stop();
  load(path);
  setVolume(hundredthsOfDb);
  play();
}

}  // namespace norix::panel
