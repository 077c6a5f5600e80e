/*
 * Turns one key press into a hotkey code and hands it to a callback through a modal window. Each
 * press in the panel overwrites the captured code and the label; the confirm button passes that
 * code to finish(), while the close button passes 0. finish() ends the modal state, queues the
 * window's deletion and then runs the callback. A static pointer remembers the dialog opened last,
 * so current() can find it until it is deleted.
 */
#include "control_panel/soundpad/hotkey_dialog.h"

#include <X11/keysym.h>

#include "control_panel/shell/alerts.h"

namespace norix::panel {

namespace {

constexpr char kTitle[] = "设置快捷键";
constexpr char kPrompt[] = "请按快捷键...";
constexpr char kConfirm[] = "确定";
constexpr int kContentWidth = 120;
constexpr int kContentHeight = 60;
// The framework's flag on key codes made from X's function-key symbols (0xFFxx).
constexpr int kExtendedKeyFlag = 0x10000000;

HotKeyDialog*& openDialog() {
  static HotKeyDialog* dialog = nullptr;
  return dialog;
}

}  // namespace

// Rebuilds an X key symbol from the framework's code before the table lookup: an extended code
// ending in 0xBE becomes 0xFFBE, which is F1. A code matching no branch leaves the symbol 0.
uint32_t virtualKeyOfKeyPress(const juce::KeyPress& key) {
  const int code = key.getKeyCode();
  uint32_t keysym = 0;
  if (code & kExtendedKeyFlag) {
    keysym = 0xFF00u | uint32_t(code & 0xFF);
  } else if (code == juce::KeyPress::returnKey || code == juce::KeyPress::escapeKey ||
             code == juce::KeyPress::backspaceKey || code == juce::KeyPress::tabKey) {
    keysym = 0xFF00u | uint32_t(code);
  } else if (code > 0 && code < 0x100) {
    // Latin-1 characters are their own key symbols.
    keysym = uint32_t(code);
  }
  if (keysym >= XK_0 && keysym <= XK_9) {
    const int digit = int(keysym - XK_0);
    static const int* const keypad[] = {&juce::KeyPress::numberPad0, &juce::KeyPress::numberPad1,
                                        &juce::KeyPress::numberPad2, &juce::KeyPress::numberPad3,
                                        &juce::KeyPress::numberPad4, &juce::KeyPress::numberPad5,
                                        &juce::KeyPress::numberPad6, &juce::KeyPress::numberPad7,
                                        &juce::KeyPress::numberPad8, &juce::KeyPress::numberPad9};
    // The key code alone can't tell the two digit rows apart, so the physical key state decides:
    // with keypad 5 down, 0x35 becomes 0xFFB5.
    if (juce::KeyPress::isKeyCurrentlyDown(*keypad[digit])) keysym = XK_KP_0 + uint32_t(digit);
  }
  return virtualKeyOfKeysym(keysym);
}

GetHotKeyPanel::GetHotKeyPanel(std::function<void(HotkeyCode)> onConfirm) {
  setSize(kContentWidth, kContentHeight);
  label_.setText(juce::String::fromUTF8(kPrompt), juce::dontSendNotification);
  label_.setBounds(10, 0, 100, 30);
  label_.setInterceptsMouseClicks(false, false);
  addAndMakeVisible(label_);
  confirm_.setButtonText(juce::String::fromUTF8(kConfirm));
  confirm_.setBounds(10, 30, 100, 30);
  // Keeps focus on the panel, so keys pressed after a click on the button still reach
  // keyPressed().
  confirm_.setWantsKeyboardFocus(false);
  confirm_.onClick = [this, onConfirm] { onConfirm(captured_); };
  addAndMakeVisible(confirm_);
  setWantsKeyboardFocus(true);
}

bool GetHotKeyPanel::keyPressed(const juce::KeyPress& key) {
  const juce::ModifierKeys mods = key.getModifiers();
  // The code is kept to 32 bits, as the original's shift of its key code is.
  captured_ = (virtualKeyOfKeyPress(key) << kHotkeyKeyShift) | (mods.isAltDown() ? kHotkeyAlt : 0) |
              (mods.isCtrlDown() ? kHotkeyCtrl : 0) | (mods.isShiftDown() ? kHotkeyShift : 0);
  label_.setText(juce::String::fromUTF8(hotkeyCaptureText(captured_).c_str()), juce::dontSendNotification);
  // Consumes the key, so it doesn't travel on to the parent window.
  return true;
}

HotKeyDialog::HotKeyDialog(std::function<void(HotkeyCode)> done)
    : juce::DocumentWindow(juce::String::fromUTF8(kTitle), juce::Colour(0xFF2B3038), juce::DocumentWindow::closeButton,
                           true),
      done_(std::move(done)) {
  setUsingNativeTitleBar(false);
  setTitleBarHeight(24);
  panel_ = new GetHotKeyPanel([this](HotkeyCode code) { finish(code); });
  setContentOwned(panel_, true);
  setResizable(false, false);
}

HotKeyDialog::~HotKeyDialog() {
  // A newer dialog may have taken the slot before this one's queued deletion runs; its pointer
  // must survive.
  if (openDialog() == this) openDialog() = nullptr;
}

HotKeyDialog* HotKeyDialog::open(juce::Point<int> topLeft, std::function<void(HotkeyCode)> done) {
  auto* dialog = new HotKeyDialog(std::move(done));
  openDialog() = dialog;
  dialog->setTopLeftPosition(topLeft);
  dialog->setVisible(true);
  // The last argument is false because finish() does the deleting; automatic deletion on dismissal
  // would free the window twice.
  dialog->enterModalState(true, nullptr, false);
  raiseOnceManaged(*dialog);
  dialog->panel_->grabKeyboardFocus();
  return dialog;
}

HotKeyDialog* HotKeyDialog::current() { return openDialog(); }

void HotKeyDialog::closeButtonPressed() { finish(0); }

void HotKeyDialog::finish(HotkeyCode code) {
  // A second call would queue a second deletion of the same window.
  if (finished_) return;
  finished_ = true;
  exitModalState(int(code));
  setVisible(false);
  // Held locally, the callback stays valid even if it runs a message loop that deletes this
  // window.
  auto done = std::move(done_);
  // The window goes once the current event is over; the result is handed on first.
  juce::MessageManager::callAsync([this] { delete this; });
  if (done) done(code);
}

}  // namespace norix::panel
