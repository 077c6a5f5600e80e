#pragma once
// The reverb window: sub_window_reb_set around norix_reb_set (648 x 333).
// Four vertical sliders write bytes 0..3 and two knobs bytes 4 and 5, each
// with its value label; the second knob's label shows the value on hardware
// below version 4.0.0 and the value - 1 from it on, which is how the newer
// firmware counts that setting. The background is the older R700's or the new one.
//
// Message thread only.
#include <array>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

class norix_reb_set : public SettingsView {
 public:
  explicit norix_reb_set(HardwareState& state);
  ~norix_reb_set() override;

  void refresh(const UiParaBlock& block) override;
  void paint(juce::Graphics& g) override;

  // Sliders 0..3 write bytes 0..3; knobs 0, 1 write bytes 4, 5.
  juce::Slider& slider(int index) { return sliders_[size_t(index)]; }
  juce::Slider& knob(int index) { return knobs_[size_t(index)]; }
  juce::String sliderLabel(int index) const { return sliderLabels_[size_t(index)].getText(); }
  juce::String knobLabel(int index) const { return knobLabels_[size_t(index)].getText(); }

 private:
  void showValues();

  Linear_slider_look sliderLook_;
  rotate_slider_look_v2 knobLook_;
  std::array<juce::Slider, 4> sliders_;
  std::array<juce::Slider, 2> knobs_;
  std::array<juce::Label, 4> sliderLabels_;
  std::array<juce::Label, 2> knobLabels_;
};

class sub_window_reb_set : public SettingsWindowFrame {
 public:
  explicit sub_window_reb_set(hard_panel& page);
  norix_reb_set& content() { return view_; }

 private:
  norix_reb_set view_;
};

}  // namespace norix::panel
