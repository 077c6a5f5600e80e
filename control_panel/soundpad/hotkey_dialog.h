#pragma once
// The hotkey capture dialog: a modal window titled "设置快捷键" whose content,
// GetHotKeyPanel, shows the last key pressed while it has the keyboard focus
// and closes with that key's code on "确定" (0 when no key was pressed, and
// 0 from the title bar's close button).
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "control_panel/soundpad/hotkey_code.h"

namespace norix::panel {

// The virtual-key code of a key the framework reports, through the X key
// symbol its key code stands for; the framework reports keypad digits as
// digits, so a digit whose keypad key is down is that keypad digit. 0 for keys
// without a virtual-key code.
uint32_t virtualKeyOfKeyPress(const juce::KeyPress& key);

class GetHotKeyPanel : public juce::Component {
 public:
  explicit GetHotKeyPanel(std::function<void(HotkeyCode)> onConfirm);

  bool keyPressed(const juce::KeyPress& key) override;
  HotkeyCode captured() const { return captured_; }
  juce::String labelText() const { return label_.getText(); }
  juce::TextButton& confirmButton() { return confirm_; }

 private:
  juce::Label label_;
  juce::TextButton confirm_;
  HotkeyCode captured_ = 0;
};

class HotKeyDialog : public juce::DocumentWindow {
 public:
  // Opens the dialog with its top-left at `topLeft` (screen coordinates); the
  // callback gets the result once the dialog has closed. The dialog owns itself.
  static HotKeyDialog* open(juce::Point<int> topLeft, std::function<void(HotkeyCode)> done);
  // The dialog open now, or nullptr.
  static HotKeyDialog* current();

  GetHotKeyPanel& panel() { return *panel_; }
  void closeButtonPressed() override;
  void finish(HotkeyCode code);

 private:
  HotKeyDialog(std::function<void(HotkeyCode)> done);
  ~HotKeyDialog() override;

  GetHotKeyPanel* panel_ = nullptr;
  std::function<void(HotkeyCode)> done_;
  bool finished_ = false;
};

}  // namespace norix::panel
