/*
 * Connects the reverb window's controls to bytes 0..5 of the parameter block in both directions. A
 * user's move runs onValueChange, which writes one byte through change() and then renews the
 * labels. A block coming in through refresh() sets the controls silently, so it is not written
 * back. The labels are read from the controls, not from the block, and so follow either path.
 */
#include "control_panel/hardware/reb_set.h"

#include "control_panel/shell/layout.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 648;
constexpr int kHeight = 333;

struct Range {
  int low, high;
};
// Bytes 0..3 and 4..5 and the values the device takes in each.
constexpr Range kSliderRanges[4] = {{0, 16}, {0, 16}, {0, 6}, {1, 20}};
constexpr Range kKnobRange = {1, 20};
constexpr size_t kFirstKnobByte = para::kReverb1 + 4;

}  // namespace

norix_reb_set::norix_reb_set(HardwareState& state) : SettingsView(state) {
  for (int i = 0; i < 4; ++i) {
    juce::Slider& s = sliders_[size_t(i)];
    s.setSliderStyle(juce::Slider::LinearVertical);
    s.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    // The step of 1 keeps the value whole, so the conversion to uint8_t in the callback loses
    // nothing.
    s.setRange(kSliderRanges[i].low, kSliderRanges[i].high, 1);
    s.setLookAndFeel(&sliderLook_);
    s.onValueChange = [this, i] {
      const auto value = uint8_t(sliders_[size_t(i)].getValue());
      change([&](UiParaBlock& b) { b[para::kReverb1 + size_t(i)] = value; });
      showValues();
    };
    addAndMakeVisible(s);
    // Layout positions advance by 4 per control: slider 2 starts at kReverbSliders + 8.
    placeAt(s, layout::kReverbSliders + 4 * i);
    styleValueLabel(sliderLabels_[size_t(i)]);
    addAndMakeVisible(sliderLabels_[size_t(i)]);
    placeAt(sliderLabels_[size_t(i)], layout::kReverbSliderLabels + 4 * i);
  }
  for (int i = 0; i < 2; ++i) {
    juce::Slider& k = knobs_[size_t(i)];
    k.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    k.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    k.setRange(kKnobRange.low, kKnobRange.high, 1);
    k.setLookAndFeel(&knobLook_);
    k.onValueChange = [this, i] {
      const auto value = uint8_t(knobs_[size_t(i)].getValue());
      change([&](UiParaBlock& b) { b[kFirstKnobByte + size_t(i)] = value; });
      showValues();
    };
    addAndMakeVisible(k);
    placeAt(k, i == 0 ? layout::kReverbKnob1 : layout::kReverbKnob2);
    styleValueLabel(knobLabels_[size_t(i)]);
    addAndMakeVisible(knobLabels_[size_t(i)]);
    placeAt(knobLabels_[size_t(i)], i == 0 ? layout::kReverbKnob1Label : layout::kReverbKnob2Label);
  }
  setSize(kWidth, kHeight);
  refreshFromState();
}

// The looks are members too, so the controls let go of them here, before any member is destroyed.
norix_reb_set::~norix_reb_set() {
  for (auto& s : sliders_) s.setLookAndFeel(nullptr);
  for (auto& k : knobs_) k.setLookAndFeel(nullptr);
}

// Without dontSendNotification each setValue would run the callback and write the device's own
// values back as changes. A byte outside a control's range is shown at the nearest limit while the
// block keeps it: 0 in byte 3 appears as 1.
void norix_reb_set::refresh(const UiParaBlock& block) {
  for (size_t i = 0; i < 4; ++i) sliders_[i].setValue(block[para::kReverb1 + i], juce::dontSendNotification);
  for (size_t i = 0; i < 2; ++i) knobs_[i].setValue(block[kFirstKnobByte + i], juce::dontSendNotification);
  showValues();
  repaint();
}

void norix_reb_set::showValues() {
  for (size_t i = 0; i < 4; ++i) sliderLabels_[i].setText(juce::String(int(sliders_[i].getValue())), juce::dontSendNotification);
  knobLabels_[0].setText(juce::String(int(knobs_[0].getValue())), juce::dontSendNotification);
  // From hardware 4.0.0 on the device counts the second setting from 0.
  const int second = int(knobs_[1].getValue());
  // Only the label is shifted. On hardware 400 and above the knob's 1..20 reads 0..19, while byte
  // 5 still gets the knob's own value.
  const int shown = state_.hardwareVersionNumber() < kNewerR700HardwareVersion ? second : second - 1;
  knobLabels_[1].setText(juce::String(shown), juce::dontSendNotification);
}

void norix_reb_set::paint(juce::Graphics& g) {
  paintBackground(g, state_.olderR700() ? images::kReverbBackground : images::kReverbBackgroundNew);
}

sub_window_reb_set::sub_window_reb_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::Reverb, "混响设置", images::kTitleReverb), view_(page.state()) {
  // Done in the body because the base class is constructed before view_ exists. By now the view
  // has its size, which the window takes over.
  setView(view_);
}

}  // namespace norix::panel
