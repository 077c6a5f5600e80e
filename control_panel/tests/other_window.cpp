/*
 * Talks to the X server through Xlib for two questions: how high a window lies, and which window
 * holds the keyboard focus. stackingIndex opens and closes a connection for each call, while an
 * OtherWindow keeps its own from constructor to destructor. If no display opens, the stored
 * pointer stays null, focus() does nothing and focused() answers false.
 */
#include "control_panel/tests/other_window.h"

#include <X11/Xlib.h>
#include <unistd.h>

namespace norix::panel::testing {

int stackingIndex(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int index = -1;
  // XQueryTree lists the children from bottom to top, so the loop index is the stacking position.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i)
      if (children[i] == window) index = int(i);
    XFree(children);
  }
  XCloseDisplay(display);
  return index;
}

OtherWindow::OtherWindow() {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (display == nullptr) return;
  window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 700, 500, 200, 100, 0, 0, 0xFFFFFF);
  XSelectInput(display, window_, KeyPressMask | ExposureMask);
  XMapRaised(display, window_);
  XSync(display, False);
  // The window must be viewable before it can take the focus.
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window_, &attributes);
    if (attributes.map_state == IsViewable) break;
    usleep(10000);
  }
  focus();
}

OtherWindow::~OtherWindow() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

void OtherWindow::focus() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  // Waits until the server has handled the request, so a focused() call right after it sees the
  // result.
  XSync(display, False);
}

bool OtherWindow::focused() const {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus == window_;
}

}  // namespace norix::panel::testing
