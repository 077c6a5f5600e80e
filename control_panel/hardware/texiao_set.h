#pragma once
// The special-effect window: sub_window_texiao_set around norix_texiao_set.
// Up to nine effect buttons, each titled with the name of its effect-sound
// slot (bytes 65..163), select the effect (byte 53); the volume slider writes
// byte 20. Which buttons show, where, and the window's size depend on the
// model: the older R700 has 1..6, a newer R700 3..6, the R7S 1..9 and the R6S
// 1..8.
//
// A right-click on an enabled effect button remembers its slot and opens the
// effect-sound replacement window for it at the screen position of button 1.
// That window's own code installs its opener here; while it is open it
// registers its listener so that "hard_have_new_process" reaches it.
//
// Message thread only.
#include <array>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

inline constexpr int kEffectButtons = 9;

// How the window is laid out for a model.
enum class TexiaoLayout { OlderR700, NewerR700, R7S, R6S };
TexiaoLayout texiaoLayoutFor(const std::string& deviceType, bool olderR700);
// The window's content size and title strip for a model.
juce::Rectangle<int> texiaoViewSize(TexiaoLayout layout);
const images::ImageSet& texiaoTitleStrip(TexiaoLayout layout);

// Opens the effect-sound replacement window for `slot` (1..9) at `topLeft` (screen coordinates).
using TexiaoReplacementOpener = std::function<void(hard_panel& page, int slot, juce::Point<int> topLeft)>;
void setTexiaoReplacementOpener(TexiaoReplacementOpener opener);
// The open replacement window's listener, or nullptr when none is open.
void setTexiaoReplacementWindow(juce::MessageListener* window);
juce::MessageListener* texiaoReplacementWindow();

class norix_texiao_set : public SettingsView {
 public:
  explicit norix_texiao_set(HardwareState& state);
  ~norix_texiao_set() override;

  void refresh(const UiParaBlock& block) override;
  void paint(juce::Graphics& g) override;

  TexiaoLayout layout() const { return layout_; }
  // Button n is effect n + 1.
  juce::TextButton& effectButton(int index);
  juce::Slider& volumeSlider() { return volume_; }
  juce::String volumeLabel() const { return volumeLabel_.getText(); }
  juce::String volumeCaption() const { return volumeCaption_.getText(); }
  // The slot of the last right-click (1..9), 0 before any.
  int replacementSlot() const { return replacementSlot_; }

  // A right-click on button `number` (1..9); the window opens the replacement window.
  std::function<void(int number, juce::Point<int> buttonOneOnScreen)> onReplacementWanted;

 private:
  class EffectButton;
  void select(int number);
  void rightClicked(int number);

  TexiaoLayout layout_;
  texiao_button_look buttonLook_;
  Linear_slider_look_v2 sliderLook_;
  std::array<std::unique_ptr<EffectButton>, kEffectButtons> buttons_;
  juce::Slider volume_;
  juce::Label volumeLabel_;
  juce::Label volumeCaption_;
  int replacementSlot_ = 0;
};

class sub_window_texiao_set : public SettingsWindowFrame {
 public:
  explicit sub_window_texiao_set(hard_panel& page);
  norix_texiao_set& content() { return view_; }

 protected:
  void handleNotification(const my_message& note) override;

 private:
  norix_texiao_set view_;
};

}  // namespace norix::panel
