/*
 * Tries the X server that DISPLAY names by opening a connection and closing it at once, so the
 * answer holds only for that moment.
 */
#include "juce/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace norix::gui {

bool displayAvailable(std::string& why) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    why = "no display: DISPLAY is not set";
    return false;
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    why = std::string("cannot open display ") + name;
    return false;
  }
  XCloseDisplay(display);
  return true;
}

}  // namespace norix::gui
