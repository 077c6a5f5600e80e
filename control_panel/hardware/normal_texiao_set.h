#pragma once
// The effect-sound replacement window: sub_window_normal_texiao_set around
// norix_normal_texiao_set, opened by a right-click on an effect button of the
// special-effect window for that slot (1..9). It lists the effect sounds of
// the program folder's "repsound/" that the model takes, previews one through
// the sound pad's player ("play_path", "stop_play"), and downloads one into
// the slot with the HID library's updateTexiao, following its progress
// ("hard_have_new_process", passed on by the special-effect window). While a
// download runs the window cannot be closed, unless the device is gone.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <vector>

#include "control_panel/hardware/hard_panel.h"
#include "control_panel/hardware/modal_window.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {

inline constexpr char kReplacingText[] = "正在替换特效，请勿操作，请勿关闭！";

// The sound pad's player as the window reaches it: the listener that takes
// "play_path" and "stop_play", or nullptr while there is none.
using EffectSoundPlayer = std::function<juce::MessageListener*()>;

// The download's bar: filled to the progress, its text centred over it.
class replace_progress_bar : public juce::Component {
 public:
  void set(double fill, const juce::String& text);
  double fill() const { return fill_; }
  const juce::String& text() const { return text_; }
  void paint(juce::Graphics& g) override;

 private:
  double fill_ = 0.0;  // 0..1
  juce::String text_;
};

class norix_normal_texiao_set : public juce::Component {
 public:
  norix_normal_texiao_set(HardwareState& state, int slot, EffectSoundPlayer player);
  ~norix_normal_texiao_set() override;

  int slot() const { return slot_; }
  // From the first progress between 1 and 998 until 999 (or a fall back to 0: the download failed).
  bool busy() const { return busy_; }
  bool deviceReady() const { return state_.connectionState() == ConnectionState::Ready; }
  // A "hard_have_new_process": the library's progress value now.
  void progressChanged();
  void showProgress(int progress);
  // "stop_play" to the player.
  void stopPreview();

  juce::ComboBox& candidateList() { return list_; }
  const std::vector<std::string>& candidates() const { return candidates_; }
  juce::TextButton& previewButton() { return preview_; }
  juce::TextButton& stopButton() { return stop_; }
  juce::TextButton& replaceButton() { return replace_; }
  juce::String progressText() const { return bar_.text(); }
  double progressFill() const { return bar_.fill(); }
  juce::String statusText() const { return status_.getText(); }

  void paint(juce::Graphics& g) override;
  void resized() override;

 private:
  // The file of the selected candidate with `extension`, or "" without a selection.
  std::string selectedPath(const char* extension) const;
  void preview();
  void replace();
  void setButtonsEnabled(bool enabled);

  HardwareState& state_;
  int slot_;
  EffectSoundPlayer player_;
  std::vector<std::string> candidates_;
  bool busy_ = false;

  std::vector<std::unique_ptr<juce::LookAndFeel>> looks_;
  juce::Label caption_;
  juce::ComboBox list_;
  juce::TextButton preview_;
  juce::TextButton stop_;
  juce::TextButton replace_;
  replace_progress_bar bar_;
  juce::Label status_;
};

class sub_window_normal_texiao_set : public ModalWindowFrame, private juce::MessageListener {
 public:
  sub_window_normal_texiao_set(hard_panel& page, int slot, EffectSoundPlayer player);
  ~sub_window_normal_texiao_set() override;

  norix_normal_texiao_set& content() { return view_; }
  // Where the special-effect window passes "hard_have_new_process" on.
  juce::MessageListener& notifications() { return *this; }
  // The window while it is open, or nullptr.
  static sub_window_normal_texiao_set* openWindow();

  // Refused while a download runs; otherwise stops the preview and closes.
  void closeButtonPressed() override;

 private:
  void handleMessage(const juce::Message& message) override;

  norix_normal_texiao_set view_;
};

// Opens the replacement window for `slot` at `topLeft` (screen coordinates),
// modal, previewing through the player set by setEffectSoundPlayer.
void openTexiaoReplacementWindow(hard_panel& page, int slot, juce::Point<int> topLeft);
// The sound pad's player for every replacement window.
void setEffectSoundPlayer(EffectSoundPlayer player);
// Makes the special-effect window's right-click open the replacement window,
// previewing through `player`. Once, while the main window is built.
void installTexiaoReplacementWindow(EffectSoundPlayer player);

}  // namespace norix::panel
