/*
 * Watches the key presses of the whole display on a thread of its own and hands those that make a
 * hotkey code to the caller's handler. start() opens two connections and a recording context and
 * passes all three to run(), which uses and frees them from then on. Xlib calls intercepted() from
 * inside XRecordProcessReplies, with the Observation that run() keeps on its stack. stop() sets
 * quit_, wakes the poll through the eventfd and joins, so no callback runs once it has returned.
 */
#include "control_panel/soundpad/key_observer.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace norix::panel {

namespace {

struct Observation {
  Display* control = nullptr;
  const KeyObserver::KeyDownHandler* handler = nullptr;
  unsigned int altMask = Mod1Mask;
  unsigned int numLockMask = Mod2Mask;
};

// A result of 0 means that no modifier is bound to the keysym; testing the key state against it
// would never succeed, so the usual mask is taken instead.
unsigned int maskOf(Display* display, KeySym keysym, unsigned int fallback) {
  const unsigned int mask = XkbKeysymToModifiers(display, keysym);
  return mask != 0 ? mask : fallback;
}

// The observer's thread, inside XRecordProcessReplies.
void intercepted(XPointer closure, XRecordInterceptData* data) {
  const auto& observation = *reinterpret_cast<const Observation*>(closure);
  // data_len counts 4-byte units, so a 32-byte xEvent needs at least 8. The category test drops
  // the marks for the start and end of the recording, which carry no event.
  if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
    const auto* event = reinterpret_cast<const xEvent*>(data->data);
    // The top bit flags a synthetic event: 0x82 & 0x7F is 2, KeyPress.
    if ((event->u.u.type & 0x7F) == KeyPress) {
      const KeyCode keycode = event->u.u.detail;
      // The state a device event carries is the modifiers held at this key-down.
      const unsigned int state = event->u.keyButtonPointer.state;
      KeyDown key;
      key.baseKeysym = uint32_t(XkbKeycodeToKeysym(observation.control, keycode, 0, 0));
      key.shiftedKeysym = uint32_t(XkbKeycodeToKeysym(observation.control, keycode, 0, 1));
      key.shift = state & ShiftMask;
      key.ctrl = state & ControlMask;
      key.alt = state & observation.altMask;
      key.numLock = state & observation.numLockMask;
      if (const auto code = hotkeyOfKeyDown(key)) (*observation.handler)(*code, uint32_t(data->server_time));
    }
  }
  // The callback owns the data, so ignored records must be freed here too.
  XRecordFreeData(data);
}

}  // namespace

bool KeyObserver::start(KeyDownHandler handler, std::string& error) {
  if (running()) return true;
  // RECORD wants two connections: one that sets the context up, one that carries the data.
  Display* control = XOpenDisplay(nullptr);
  Display* data = control != nullptr ? XOpenDisplay(nullptr) : nullptr;
  if (data == nullptr) {
    if (control != nullptr) XCloseDisplay(control);
    error = "no display";
    return false;
  }
  int major = 0, minor = 0;
  XRecordRange* range = nullptr;
  XRecordContext context = 0;
  if (XRecordQueryVersion(control, &major, &minor) && (range = XRecordAllocRange()) != nullptr) {
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    XRecordClientSpec clients = XRecordAllClients;
    context = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
    XFree(range);
    // The context must exist on the server before the other connection enables it.
    XSync(control, False);
  }
  if (context == 0) {
    XCloseDisplay(data);
    XCloseDisplay(control);
    error = "the display has no RECORD extension";
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  handler_ = std::move(handler);
  quit_ = false;
  thread_ = std::thread([this, control, data, context] { run(control, data, context); });
  return true;
}

void KeyObserver::stop() {
  if (!running()) return;
  quit_ = true;
  const uint64_t one = 1;
  // The poll in run() has no timeout; without this write the thread would see quit_ only at the
  // next key press.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(wakeFd_);
  wakeFd_ = -1;
}

void KeyObserver::run(void* controlDisplay, void* dataDisplay, unsigned long recordContext) {
  auto* control = static_cast<Display*>(controlDisplay);
  auto* data = static_cast<Display*>(dataDisplay);
  const auto context = XRecordContext(recordContext);
  Observation observation;
  observation.control = control;
  observation.handler = &handler_;
  observation.altMask = maskOf(control, XK_Alt_L, Mod1Mask);
  observation.numLockMask = maskOf(control, XK_Num_Lock, Mod2Mask);
  if (XRecordEnableContextAsync(data, context, &intercepted, reinterpret_cast<XPointer>(&observation))) {
    pollfd fds[2] = {{ConnectionNumber(data), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!quit_) {
      // Replies are handled before waiting, because data Xlib has already buffered would not make
      // the socket readable again.
      XRecordProcessReplies(data);
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    // The data connection is taken up by the recording, so the control connection ends it. The
    // sync makes sure the server has done so before the last replies are drained.
    XRecordDisableContext(control, context);
    XSync(control, False);
    XRecordProcessReplies(data);
  }
  XRecordFreeContext(control, context);
  XCloseDisplay(data);
  XCloseDisplay(control);
}

}  // namespace norix::panel
