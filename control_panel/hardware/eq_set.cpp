/*
 * Keeps the equaliser's controls and the parameter block in step. A user's move goes through
 * change() into a byte of the block and then updates the number labels; a refresh goes the other
 * way and sets the controls without notification, so it does not write back. The model decides
 * size, captions and visible controls once, in the constructor, before the first refresh.
 */
#include "control_panel/hardware/eq_set.h"

#include "control_panel/shell/layout.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 960;
constexpr int kHeightOlderR700 = 330;
constexpr int kHeight = 340;
// A band's byte is its gain + 24: 24 is flat.
constexpr int kGainOffset = 24;
constexpr int kGainLimit = 24;
constexpr int kExtraHigh = 8;

// Only the captions differ between the two tables; band i writes the same byte in either case.
constexpr const char* kCaptionsOlderR700[kEqBands] = {"100", "250", "500", "750", "1K", "1.5K", "2K"};
constexpr const char* kCaptions[kEqBands] = {"63", "125", "250", "500", "1K", "2K", "4K"};

}  // namespace

norix_eq_set::norix_eq_set(HardwareState& state) : SettingsView(state) {
  toggle_.setButtonText(juce::String::fromUTF8("EQ开关"));
  toggle_.setLookAndFeel(&toggleLook_);
  toggle_.setClickingTogglesState(true);
  toggle_.onClick = [this] {
    const bool on = toggle_.getToggleState();
    change([&](UiParaBlock& b) { b[para::kEqOn] = on ? 1 : 0; });
    enableBands(on);
  };
  // Added hidden, as are the other controls that depend on the model; adaptToModel decides which
  // of them appear.
  addChildComponent(toggle_);

  for (int i = 0; i < kEqBands; ++i) {
    juce::Slider& s = bands_[size_t(i)];
    s.setSliderStyle(juce::Slider::LinearVertical);
    s.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    s.setRange(-kGainLimit, kGainLimit, 1);
    s.setLookAndFeel(&bandLook_);
    s.onValueChange = [this, i] {
      // The slider runs from -24 to 24 in steps of 1, so the byte stays within 0 to 48: -24 gives
      // 0 and 6 gives 30.
      const auto value = uint8_t(int(bands_[size_t(i)].getValue()) + kGainOffset);
      change([&](UiParaBlock& b) { b[para::kEqBands + size_t(i)] = value; });
      showValues();
    };
    addAndMakeVisible(s);
    // A rectangle takes four consecutive layout entries, so band 2 starts 8 entries after the
    // first band.
    placeAt(s, layout::kEqBandSliders + 4 * i);
    styleValueLabel(bandLabels_[size_t(i)]);
    addAndMakeVisible(bandLabels_[size_t(i)]);
    placeAt(bandLabels_[size_t(i)], layout::kEqBandValueLabels + 4 * i);
    styleValueLabel(captions_[size_t(i)]);
    addAndMakeVisible(captions_[size_t(i)]);
    placeAt(captions_[size_t(i)], layout::kEqBandCaptions + 4 * i);
  }

  extra_.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
  extra_.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
  extra_.setRange(0, kExtraHigh, 1);
  extra_.setLookAndFeel(&knobLook_);
  extra_.onValueChange = [this] {
    const auto value = uint8_t(extra_.getValue());
    change([&](UiParaBlock& b) { b[para::kEqExtraLevel] = value; });
    showValues();
  };
  addChildComponent(extra_);
  placeAt(extra_, layout::kEqExtraKnob);
  styleValueLabel(extraLabel_);
  addChildComponent(extraLabel_);
  placeAt(extraLabel_, layout::kEqExtraKnobLabel);
  // Above the knob as the bands' captions are above theirs, between the toggle and the knob.
  extraCaption_.setText(juce::String::fromUTF8(kEqExtraCaption), juce::dontSendNotification);
  styleValueLabel(extraCaption_);
  addChildComponent(extraCaption_);
  const LayoutRect knob = layoutRect(layout::kEqExtraKnob), caption = layoutRect(layout::kEqBandCaptions);
  // With the knob at y 100 and a caption height of 20, the caption starts at 74 and ends 6 pixels
  // above the knob.
  extraCaption_.setBounds(knob.x, knob.y - caption.height - 6, knob.width, caption.height);

  reset_.setButtonText(juce::String::fromUTF8("重置"));
  reset_.onClick = [this] { resetBands(); };
  addChildComponent(reset_);
  placeAt(reset_, layout::kEqResetButton);

  // Both calls work on the finished controls, so they come last; the model is settled before the
  // block's values are shown.
  adaptToModel();
  refreshFromState();
}

// The controls point to looks that are members as well. Detaching them here makes teardown
// independent of the order in which the members are declared.
norix_eq_set::~norix_eq_set() {
  toggle_.setLookAndFeel(nullptr);
  for (auto& s : bands_) s.setLookAndFeel(nullptr);
  extra_.setLookAndFeel(nullptr);
}

void norix_eq_set::adaptToModel() {
  // Stored because paint picks its background from it later and has to agree with the size and
  // controls chosen here.
  older_ = state_.olderR700();
  const bool newerR700 = !older_ && deviceType() == "R700";
  setSize(kWidth, older_ ? kHeightOlderR700 : kHeight);
  placeAt(toggle_, older_ ? layout::kEqToggleOlderR700 : layout::kEqToggle);
  toggle_.setVisible(older_ || newerR700);
  extra_.setVisible(older_);
  extraLabel_.setVisible(older_);
  extraCaption_.setVisible(older_);
  reset_.setVisible(!older_);
  for (int i = 0; i < kEqBands; ++i)
    captions_[size_t(i)].setText(juce::String(older_ ? kCaptionsOlderR700[i] : kCaptions[i]), juce::dontSendNotification);
}

void norix_eq_set::refresh(const UiParaBlock& block) {
  const bool on = block[para::kEqOn] != 0;
  toggle_.setToggleState(on, juce::dontSendNotification);
  // The slider clamps what lies outside its range: a byte of 60 gives 36 and shows as 24, while
  // the block keeps 60 because nothing is notified.
  for (size_t i = 0; i < kEqBands; ++i)
    bands_[i].setValue(int(block[para::kEqBands + i]) - kGainOffset, juce::dontSendNotification);
  extra_.setValue(block[para::kEqExtraLevel], juce::dontSendNotification);
  enableBands(on);
  showValues();
  repaint();
}

// The toggle is left out on purpose: if it were disabled too, EQ could not be switched on again
// from this page.
void norix_eq_set::enableBands(bool on) {
  for (auto& s : bands_) s.setEnabled(on);
  extra_.setEnabled(on);
  reset_.setEnabled(on);
}

void norix_eq_set::showValues() {
  for (size_t i = 0; i < kEqBands; ++i)
    bandLabels_[i].setText(juce::String(int(bands_[i].getValue())), juce::dontSendNotification);
  extraLabel_.setText(juce::String(int(extra_.getValue())), juce::dontSendNotification);
}

void norix_eq_set::resetBands() {
  // All bands go into the block in a single change. The sliders are then moved silently, since a
  // notification from each would start a change of its own. The extra knob and the toggle keep
  // their values.
  change([](UiParaBlock& b) {
    for (size_t i = 0; i < kEqBands; ++i) b[para::kEqBands + i] = uint8_t(kGainOffset);
  });
  for (auto& s : bands_) s.setValue(0, juce::dontSendNotification);
  showValues();
}

void norix_eq_set::paint(juce::Graphics& g) {
  const bool r700 = deviceType() == "R700";
  // older_ is tested before the model name, in the same order as in adaptToModel.
  paintBackground(g, older_ ? images::kEqBackground : r700 ? images::kEqBackgroundNew : images::kEqBackgroundR7S);
}

sub_window_eq_set::sub_window_eq_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::Eq, "EQ设置", images::kTitleEq), view_(page.state()) {
  // view_ is constructed after the frame, so it is handed over in the body and not through the
  // base constructor.
  setView(view_);
}

}  // namespace norix::panel
