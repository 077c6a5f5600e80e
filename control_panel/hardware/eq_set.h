#pragma once
// The EQ window: sub_window_eq_set around norix_eq_set (960 x 330 on the
// older R700, 960 x 340 otherwise). Seven bands write bytes 7..13 as gain + 24,
// "EQ开关" byte 6, the extra knob (older R700 only, captioned "强度" as the bands
// are by their frequencies) byte 21, and "重置" sets
// every band flat. Bands, extra knob and "重置" are enabled only while EQ is on.
//
// By model: the older R700 shows the toggle and the extra knob and hides
// "重置", with bands 100 .. 2K; a newer R700 shows the toggle and "重置";
// every other model shows only "重置"; both of these have bands 63 .. 4K.
//
// Message thread only.
#include <array>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

inline constexpr int kEqBands = 7;
inline constexpr char kEqExtraCaption[] = "强度";

class norix_eq_set : public SettingsView {
 public:
  explicit norix_eq_set(HardwareState& state);
  ~norix_eq_set() override;

  void refresh(const UiParaBlock& block) override;
  void paint(juce::Graphics& g) override;

  juce::ToggleButton& eqToggle() { return toggle_; }
  juce::Slider& band(int index) { return bands_[size_t(index)]; }
  juce::Slider& extraKnob() { return extra_; }
  juce::TextButton& resetButton() { return reset_; }
  juce::String bandLabel(int index) const { return bandLabels_[size_t(index)].getText(); }
  juce::String bandCaption(int index) const { return captions_[size_t(index)].getText(); }
  juce::String extraLabel() const { return extraLabel_.getText(); }
  bool extraLabelVisible() const { return extraLabel_.isVisible(); }
  const juce::Label& extraCaption() const { return extraCaption_; }

 private:
  void adaptToModel();
  void enableBands(bool on);
  void showValues();
  void resetBands();

  bool older_ = false;
  my_toggle_lookfeel_v2 toggleLook_;
  Linear_slider_look bandLook_;
  rotate_slider_look_v2 knobLook_;
  juce::ToggleButton toggle_;
  std::array<juce::Slider, kEqBands> bands_;
  std::array<juce::Label, kEqBands> bandLabels_;
  std::array<juce::Label, kEqBands> captions_;
  juce::Slider extra_;
  juce::Label extraLabel_;
  juce::Label extraCaption_;
  juce::TextButton reset_;
};

class sub_window_eq_set : public SettingsWindowFrame {
 public:
  explicit sub_window_eq_set(hard_panel& page);
  norix_eq_set& content() { return view_; }

 private:
  norix_eq_set view_;
};

}  // namespace norix::panel
