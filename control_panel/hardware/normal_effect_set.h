#pragma once
// The common-effect window: sub_window_normal_effect_set around
// norix_normal_effect_set, opened by "常用效果设置" of the hardware page. It
// keeps a list of reverb/EQ presets (bytes 0..13 of the parameter block):
// first the model's built-in entries, then the user's from para.bin, at most
// 200 in all, read at every opening. Its buttons save the current reverb and
// EQ as a new preset under a name asked for in add_name_window, delete a user
// preset, try one on the device, and put one into the custom scene.
//
// When the list is full (200 entries), "保存当前效果" tells the user so and
// asks for no name: the list and para.bin stay as they are.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <vector>

#include "control_panel/hardware/hard_panel.h"
#include "control_panel/hardware/modal_window.h"
#include "control_panel/hardware/preset_file.h"

namespace norix::panel {

// Names of at most this many bytes in the system ANSI code page.
inline constexpr size_t kPresetNameMaxAnsiBytes = 10;

// The name window's view: a one-line editor and "确定".
class add_name : public juce::Component {
 public:
  add_name();
  ~add_name() override;

  juce::TextEditor& editor() { return editor_; }
  juce::TextButton& confirmButton() { return confirm_; }
  // A trimmed name that passed the checks; the window closes with it.
  std::function<void(const juce::String& name)> onName;

  void paint(juce::Graphics& g) override;
  void resized() override;

 private:
  void confirm();

  ImageButtonLook confirmLook_;
  juce::TextEditor editor_;
  juce::TextButton confirm_;
};

// The modal window that asks for a preset's name; only a close button.
class add_name_window : public ModalWindowFrame {
 public:
  using Answer = std::function<void(std::optional<juce::String> name)>;
  // Opens the window at `topLeft`; `answer` gets the name, or nothing when the
  // window was closed with its button.
  static void ask(juce::Point<int> topLeft, Answer answer);
  // The window while it is open (tests and the end-to-end run type into it).
  static add_name_window* openWindow();

  ~add_name_window() override;
  add_name& content() { return view_; }
  void closeButtonPressed() override;

 private:
  explicit add_name_window(Answer answer);
  void finish(std::optional<juce::String> name);

  add_name view_;
  Answer answer_;
};

class norix_normal_effect_set : public juce::Component {
 public:
  explicit norix_normal_effect_set(HardwareState& state);
  ~norix_normal_effect_set() override;

  // The whole view is usable only outside the "原声" scene (byte 14 not 0).
  void refresh(const UiParaBlock& block);

  juce::ComboBox& presetList() { return list_; }
  juce::TextButton& saveButton() { return save_; }
  juce::TextButton& deleteButton() { return delete_; }
  juce::TextButton& tryButton() { return try_; }
  juce::TextButton& replaceButton() { return replace_; }
  const std::vector<presetEntry>& entries() const { return entries_; }
  size_t builtInCount() const { return builtInCount_; }

  // How the name of a new preset is asked for, at the screen place given; add_name_window by default.
  std::function<void(juce::Point<int> topLeft, add_name_window::Answer answer)> askName;
  // The custom scene was replaced (its bytes and name sent).
  std::function<void()> onCustomReplaced;

  void paint(juce::Graphics& g) override;
  void resized() override;

 private:
  void fill(int selectId);
  void selectionChanged();
  // The selected entry's index, or -1.
  int selectedIndex() const;
  void saveCurrent();
  void addEntry(const std::array<uint8_t, kPresetParamBytes>& params, const juce::String& name);
  void deleteSelected();
  void trySelected();
  void replaceCustom();
  void saveUserEntries();

  HardwareState& state_;
  std::vector<presetEntry> entries_;
  size_t builtInCount_ = 0;

  std::vector<std::unique_ptr<juce::LookAndFeel>> looks_;
  juce::Label caption_;
  juce::ComboBox list_;
  juce::TextButton save_;
  juce::TextButton delete_;
  juce::TextButton try_;
  juce::TextButton replace_;
};

class sub_window_normal_effect_set : public ModalWindowFrame,
                                     public SettingsWindowLink,
                                     private juce::MessageListener {
 public:
  explicit sub_window_normal_effect_set(hard_panel& page);
  ~sub_window_normal_effect_set() override;

  // Registers with the page while open, then opens at `topLeft`.
  void openAt(juce::Point<int> topLeft);
  norix_normal_effect_set& content() { return view_; }

  // SettingsWindowLink
  juce::MessageListener& notifications() override { return *this; }
  void setContentsEnabled(bool enabled) override { view_.setEnabled(enabled); }
  void closeWindow() override;
  void closeButtonPressed() override { closeWindow(); }

 private:
  void handleMessage(const juce::Message& message) override;
  void forget();

  juce::Component::SafePointer<hard_panel> page_;
  norix_normal_effect_set view_;
};

// Sets the page's opener of the common-effect window. Once, while the main window is built.
void installCommonEffectWindow(hard_panel& page);

}  // namespace norix::panel
