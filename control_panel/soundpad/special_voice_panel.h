#pragma once
// special_voice_panel: the sound-pad page inside left_panel, shown by the
// sound-effect mode button: the scrollable grid of sounds (enum_panel), the
// volume slider, the hotkey switch with its label and "导入...". The volume is
// `texiaoVol` of [sset] in the settings file.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/shell/image_looks.h"
#include "control_panel/soundpad/enum_panel.h"

namespace norix::panel {

inline constexpr char kVolumeSection[] = "sset";
inline constexpr char kVolumeKey[] = "texiaoVol";
// Half way (player level -20 dB) when nothing is stored: the sound pad is
// heard from the first click (at 50, -38 dB, it seemed not to play).
inline constexpr int kDefaultVolume = 500;

// The volume slider: a horizontal slider 0..1000 in steps of 5 with a track
// and a thumb, dragged or clicked anywhere on its track; its read-only text
// at the left is "特效音量" followed by the value divided by 10 and "%".
class myslider : public juce::Slider {
 public:
  myslider();
  juce::String getTextFromValue(double value) override;
};

class special_voice_panel : public juce::Component {
 public:
  special_voice_panel();
  ~special_voice_panel() override;

  enum_panel& grid() { return grid_; }
  juce::Viewport& viewport() { return viewport_; }
  myslider& volumeSlider() { return slider_; }
  juce::Label& hotkeyLabel() { return label_; }
  juce::ToggleButton& hotkeySwitch() { return switch_; }
  juce::TextButton& importButton() { return import_; }

  // Copies each file into the sound folder under its own name, replacing one
  // of that name; rebuilds the grid when there was at least one. Failures are silent.
  void importFiles(const juce::Array<juce::File>& files);

  void paint(juce::Graphics& g) override;
  void resized() override;

 private:
  void chooseFiles();

  enum_panel grid_;
  juce::Viewport viewport_;
  myslider slider_;
  juce::Label label_;
  my_toggle_lookfeel switchLook_;
  juce::ToggleButton switch_;
  texiao_button_look importLook_;
  juce::TextButton import_;
  std::unique_ptr<juce::FileChooser> chooser_;
};

}  // namespace norix::panel
