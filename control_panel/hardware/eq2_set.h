#pragma once
// The bass/treble window: sub_window_eq2_set around norix_eq2_set (342 x 204).
// Two knobs -4..4 write bytes 39 and 40 as value + 4, each with its value
// label; both are enabled only while EQ (byte 6) is on.
//
// Message thread only.
#include <array>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

class norix_eq2_set : public SettingsView {
 public:
  explicit norix_eq2_set(HardwareState& state);
  ~norix_eq2_set() override;

  void refresh(const UiParaBlock& block) override;
  void paint(juce::Graphics& g) override;

  // 0: bass (byte 39), 1: treble (byte 40).
  juce::Slider& knob(int index) { return knobs_[size_t(index)]; }
  juce::String knobLabel(int index) const { return labels_[size_t(index)].getText(); }

 private:
  void showValues();

  rotate_slider_look_v2 knobLook_;
  std::array<juce::Slider, 2> knobs_;
  std::array<juce::Label, 2> labels_;
};

class sub_window_eq2_set : public SettingsWindowFrame {
 public:
  explicit sub_window_eq2_set(hard_panel& page);
  norix_eq2_set& content() { return view_; }

 private:
  norix_eq2_set view_;
};

}  // namespace norix::panel
