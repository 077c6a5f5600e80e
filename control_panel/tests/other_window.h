#pragma once
// A plain X window of another client (its own display connection), mapped and
// given the keyboard focus: what "another program has the keyboard" is in the
// hotkey tests. Kept apart from the tests because Xlib's macros clash with them.
namespace norix::panel::testing {

// Where the top-level X window `window` lies in the stacking order of the
// screen's root, 0 at the bottom; -1 when it is not a child of the root.
int stackingIndex(unsigned long window);

class OtherWindow {
 public:
  OtherWindow();
  ~OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  // Gives it the focus again.
  void focus();
  bool focused() const;

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace norix::panel::testing
