/*
 * Edits two signed knob values that the parameter block stores as unsigned bytes. Turning a knob
 * writes its byte through change and updates the label; a refresh goes the other way, from block
 * to knob, without notification, so it does not write back. The arrays of bytes and layout entries
 * share one index with the knobs and labels.
 */
#include "control_panel/hardware/eq2_set.h"

#include "control_panel/shell/layout.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 342;
constexpr int kHeight = 204;
// A knob's byte is its value + 4: 4 is flat.
constexpr int kOffset = 4;
constexpr size_t kBytes[2] = {para::kBass, para::kTreble};
constexpr int kKnobRects[2] = {layout::kBassKnob, layout::kTrebleKnob};
constexpr int kLabelRects[2] = {layout::kBassValueLabel, layout::kTrebleValueLabel};

}  // namespace

norix_eq2_set::norix_eq2_set(HardwareState& state) : SettingsView(state) {
  for (size_t i = 0; i < 2; ++i) {
    juce::Slider& k = knobs_[i];
    k.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    k.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    k.setRange(-kOffset, kOffset, 1);
    k.setLookAndFeel(&knobLook_);
    k.onValueChange = [this, i] {
      // Adding the offset first keeps the cast in range: -4 becomes 0 and 4 becomes 8.
      const auto value = uint8_t(int(knobs_[i].getValue()) + kOffset);
      change([&](UiParaBlock& b) { b[kBytes[i]] = value; });
      showValues();
    };
    addAndMakeVisible(k);
    placeAt(k, kKnobRects[i]);
    styleValueLabel(labels_[i]);
    addAndMakeVisible(labels_[i]);
    placeAt(labels_[i], kLabelRects[i]);
  }
  setSize(kWidth, kHeight);
  refreshFromState();
}

norix_eq2_set::~norix_eq2_set() {
  // The knobs let go of knobLook_ before the members are destroyed.
  for (auto& k : knobs_) k.setLookAndFeel(nullptr);
}

void norix_eq2_set::refresh(const UiParaBlock& block) {
  const bool eqOn = block[para::kEqOn] != 0;
  for (size_t i = 0; i < 2; ++i) {
    knobs_[i].setValue(int(block[kBytes[i]]) - kOffset, juce::dontSendNotification);
    knobs_[i].setEnabled(eqOn);
  }
  // The silent setValue above skips onValueChange, so the labels need their own update.
  showValues();
  repaint();
}

void norix_eq2_set::showValues() {
  for (size_t i = 0; i < 2; ++i) labels_[i].setText(juce::String(int(knobs_[i].getValue())), juce::dontSendNotification);
}

void norix_eq2_set::paint(juce::Graphics& g) { paintBackground(g, images::kBassTrebleBackground); }

sub_window_eq2_set::sub_window_eq2_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::BassTreble, "高低音", images::kTitleBassTreble), view_(page.state()) {
  setView(view_);
}

}  // namespace norix::panel
