#include "control_panel/hardware/tone_set.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 485;
constexpr int kHeight = 233;
constexpr int kSide = 36;  // every toggle of the window is 36 x 36
constexpr juce::Point<int> kRightPart{146, 0};
constexpr int kModeY[kVoiceModes] = {48, 101, 153};
constexpr int kModeX = 31;
constexpr int kKeyX[4] = {163, 244, 325, 406};
constexpr int kKeyY[3] = {30, 75, 121};
constexpr juce::Point<int> kChangeAt[kVoiceChangeTypes] = {{199, 65}, {330, 65}, {199, 140}, {330, 140}};
const juce::Rectangle<int> kAmountSlider{234, 164, 240, 56};
const juce::Rectangle<int> kAmountLabel{198, 182, 30, 20};
constexpr int kAmountHigh = 20;
// The twelve semitones from C; C and B carry their names too, so every key is labelled.
constexpr const char* kKeyNames[kVoiceKeys] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// The toggles are all children of one view, so the ids must differ to keep a choice in one group
// from clearing another. They start at 1 because 0 means no group in JUCE.
enum RadioGroup { kModeGroup = 1, kKeyGroup = 2, kChangeGroup = 3 };

}  // namespace

void norix_tone_set::KeyLook::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool over, bool down) {
  if (!button.getToggleState() || !button.isEnabled()) {
    drawImageFor(g, button, over, down);
    drawText(g, button, button.getLocalBounds());
    return;
  }
  // The check image's tick would cover the note: the unticked image, the accent over it,
  // the note in the middle and a small tick in the top-right corner.
  const juce::Rectangle<float> area = button.getLocalBounds().toFloat();
  if (const juce::Image base = uiImage(*set_, images::Role::Normal); base.isValid())
    g.drawImage(base, area, juce::RectanglePlacement::stretchToFit);
  const juce::Rectangle<float> box = area.reduced(4.0f);
  g.setColour(juce::Colour(down ? 0xFF1D6FA3 : 0xFF2A9BE0));
  g.fillRoundedRectangle(box, 5.0f);
  const juce::Rectangle<float> corner = box.withLeft(box.getRight() - 10.0f).withHeight(7.0f).translated(-2.0f, 2.0f);
  juce::Path tick;
  tick.startNewSubPath(corner.getX(), corner.getCentreY());
  tick.lineTo(corner.getX() + corner.getWidth() * 0.4f, corner.getBottom());
  tick.lineTo(corner.getRight(), corner.getY());
  g.setColour(juce::Colours::white);
  g.strokePath(tick, juce::PathStrokeType(1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
  drawText(g, button, button.getLocalBounds().translated(0, 4));
}

norix_tone_set::norix_tone_set(HardwareState& state) : SettingsView(state) {
  for (int m = 0; m < kVoiceModes; ++m) {
    juce::ToggleButton& t = modes_[size_t(m)];
    t.setLookAndFeel(&checkLook_);
    t.setRadioGroupId(kModeGroup, juce::dontSendNotification);
    t.setClickingTogglesState(true);
    t.setBounds(kModeX, kModeY[m], kSide, kSide);
    t.onClick = [this, m] {
      // Only a toggle that is on may write; one that its radio group has switched off returns
      // here.
      if (!modes_[size_t(m)].getToggleState()) return;
      change([&](UiParaBlock& b) { b[para::kVoiceMode] = uint8_t(m); });
      showMode(m);
    };
    addAndMakeVisible(t);
  }
  for (int k = 0; k < kVoiceKeys; ++k) {
    juce::ToggleButton& t = keys_[size_t(k)];
    t.setButtonText(kKeyNames[k]);
    t.setLookAndFeel(&keyLook_);
    t.setRadioGroupId(kKeyGroup, juce::dontSendNotification);
    t.setClickingTogglesState(true);
    // Four keys to a row: k = 6, F#, takes kKeyX[2] and kKeyY[1], which is (325, 75).
    t.setBounds(kKeyX[k % 4], kKeyY[k / 4], kSide, kSide);
    t.onClick = [this, k] {
      if (keys_[size_t(k)].getToggleState()) change([&](UiParaBlock& b) { b[para::kElectricKey] = uint8_t(k); });
    };
    // Added invisible; the refresh that ends the constructor shows the group if its mode is the
    // current one.
    addChildComponent(t);
  }
  for (int c = 0; c < kVoiceChangeTypes; ++c) {
    juce::ToggleButton& t = changes_[size_t(c)];
    t.setLookAndFeel(&checkLook_);
    t.setRadioGroupId(kChangeGroup, juce::dontSendNotification);
    t.setClickingTogglesState(true);
    t.setBounds(kChangeAt[c].x, kChangeAt[c].y, kSide, kSide);
    t.onClick = [this, c] {
      if (changes_[size_t(c)].getToggleState())
        change([&](UiParaBlock& b) { b[para::kVoiceChangeType] = uint8_t(c); });
    };
    addChildComponent(t);
  }
  amount_.setSliderStyle(juce::Slider::LinearHorizontal);
  amount_.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
  amount_.setRange(0, kAmountHigh, 1);
  amount_.setLookAndFeel(&sliderLook_);
  amount_.setBounds(kAmountSlider);
  amount_.onValueChange = [this] {
    const auto value = uint8_t(amount_.getValue());
    change([&](UiParaBlock& b) { b[para::kElectricAmount] = value; });
    amountLabel_.setText(juce::String(int(value)), juce::dontSendNotification);
  };
  addChildComponent(amount_);
  styleValueLabel(amountLabel_);
  amountLabel_.setBounds(kAmountLabel);
  addChildComponent(amountLabel_);

  setSize(kWidth, kHeight);
  refreshFromState();
}

norix_tone_set::~norix_tone_set() {
  // The looks are members as well and must not be in use when they are destroyed.
  for (auto& t : modes_) t.setLookAndFeel(nullptr);
  for (auto& t : keys_) t.setLookAndFeel(nullptr);
  for (auto& t : changes_) t.setLookAndFeel(nullptr);
  amount_.setLookAndFeel(nullptr);
}

void norix_tone_set::refresh(const UiParaBlock& block) {
  // An unknown mode such as 7 is shown as off, while the block keeps its 7.
  const int mode = block[para::kVoiceMode] < kVoiceModes ? block[para::kVoiceMode] : 0;
  for (int m = 0; m < kVoiceModes; ++m) modes_[size_t(m)].setToggleState(m == mode, juce::dontSendNotification);
  // A key or change type outside its range matches no index and leaves its group with nothing lit.
  for (int k = 0; k < kVoiceKeys; ++k)
    keys_[size_t(k)].setToggleState(k == block[para::kElectricKey], juce::dontSendNotification);
  for (int c = 0; c < kVoiceChangeTypes; ++c)
    changes_[size_t(c)].setToggleState(c == block[para::kVoiceChangeType], juce::dontSendNotification);
  amount_.setValue(block[para::kElectricAmount], juce::dontSendNotification);
  // The label follows the slider, which holds a byte above 20 at 20.
  amountLabel_.setText(juce::String(int(amount_.getValue())), juce::dontSendNotification);
  showMode(mode);
}

void norix_tone_set::showMode(int mode) {
  mode_ = mode;
  // Hiding changes neither a control's value nor the block, so a group comes back with the choice
  // it had.
  for (auto& t : keys_) t.setVisible(mode == 1);
  amount_.setVisible(mode == 1);
  amountLabel_.setVisible(mode == 1);
  for (auto& t : changes_) t.setVisible(mode == 2);
  // The right-hand image depends on mode_ and lies mostly outside the controls, so changing their
  // visibility would not redraw all of it.
  repaint();
}

void norix_tone_set::paint(juce::Graphics& g) {
  paintBackground(g, images::kToneBackground);
  const images::ImageSet& right = mode_ == 1   ? images::kToneElectricBackground
                                  : mode_ == 2 ? images::kToneChangeBackground
                                               : images::kToneOffBackground;
  // Drawn second, because the background fills the view and would cover it.
  paintImage(g, right, kRightPart);
}

// handleNotification() is not overridden, so the base rebuilds this view on hard_have_new_para.
sub_window_tone_set::sub_window_tone_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::Tone, "电音变声", images::kTitleTone), view_(page.state()) {
  setView(view_);
}

}  // namespace norix::panel
