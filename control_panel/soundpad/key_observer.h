#pragma once
// The system-wide key observation that stands in for the low-level keyboard
// hook: X11's RECORD extension reports every key press of the display,
// whichever window has the focus, without grabbing or swallowing a key.
//
// start() and stop() on one thread (the message thread); the callback runs on
// the observer's own thread, once per ordinary key-down, in order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "control_panel/soundpad/hotkey_code.h"

namespace norix::panel {

class KeyObserver {
 public:
  // `serverTimeMs` is the X server's timestamp of the key press.
  using KeyDownHandler = std::function<void(HotkeyCode code, uint32_t serverTimeMs)>;

  KeyObserver() = default;
  ~KeyObserver() { stop(); }
  KeyObserver(const KeyObserver&) = delete;
  KeyObserver& operator=(const KeyObserver&) = delete;

  // Connects to the display (DISPLAY) and starts observing; false when there is
  // no display or no RECORD extension (`error` says which).
  bool start(KeyDownHandler handler, std::string& error);
  // Ends observing and joins the thread; nothing when not started.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run(void* control, void* data, unsigned long context);

  KeyDownHandler handler_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  int wakeFd_ = -1;
};

}  // namespace norix::panel
