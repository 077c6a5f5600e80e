#pragma once
// The electric voice window: sub_window_tone_set around norix_tone_set
// (485 x 233). Three mode toggles (byte 22: 0 off, 1 electric voice, 2 voice
// change) choose the right part's background and which group shows: in mode 1
// the twelve key toggles (byte 24, C .. B) and the amount slider (byte 25), in
// mode 2 the four voice-change toggles (byte 23). A group hidden keeps its byte.
//
// Message thread only.
#include <array>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

inline constexpr int kVoiceModes = 3;
inline constexpr int kVoiceKeys = 12;
inline constexpr int kVoiceChangeTypes = 4;

class norix_tone_set : public SettingsView {
 public:
  explicit norix_tone_set(HardwareState& state);
  ~norix_tone_set() override;

  void refresh(const UiParaBlock& block) override;
  void paint(juce::Graphics& g) override;

  juce::ToggleButton& modeToggle(int mode) { return modes_[size_t(mode)]; }
  juce::ToggleButton& keyToggle(int key) { return keys_[size_t(key)]; }
  juce::ToggleButton& changeToggle(int type) { return changes_[size_t(type)]; }
  juce::Slider& amountSlider() { return amount_; }
  juce::Label& amountLabel() { return amountLabel_; }
  int shownMode() const { return mode_; }

 private:
  // Background and visible groups of a mode.
  void showMode(int mode);

  int mode_ = 0;
  my_toggle_lookfeel_v4 checkLook_;
  // The key toggles carry their note over the whole check image; the selected key is
  // filled with the accent and ticked in its corner, clear of its note.
  class KeyLook : public ImageButtonLook {
   public:
    KeyLook() : ImageButtonLook(images::kToggleV3, true) {}
    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool over, bool down) override;
  };
  KeyLook keyLook_;
  Linear_slider_look_v2 sliderLook_;
  std::array<juce::ToggleButton, kVoiceModes> modes_;
  std::array<juce::ToggleButton, kVoiceKeys> keys_;
  std::array<juce::ToggleButton, kVoiceChangeTypes> changes_;
  juce::Slider amount_;
  juce::Label amountLabel_;
};

class sub_window_tone_set : public SettingsWindowFrame {
 public:
  explicit sub_window_tone_set(hard_panel& page);
  norix_tone_set& content() { return view_; }

 private:
  norix_tone_set view_;
};

}  // namespace norix::panel
