/*
 * Shows the effect buttons and the volume slider of one model and writes the user's choices into
 * the shared parameter block. The layout is chosen once, at construction, from the device type and
 * the older-R700 flag. A left click or slider move goes through change(), while a new block comes
 * back through refresh(), which sets the controls silently. A right click travels from the button
 * through the view's callback to the process-wide replacement opener, and download progress is
 * forwarded to the registered replacement window.
 */
#include "control_panel/hardware/texiao_set.h"

#include "common/code_page.h"

namespace norix::panel {

namespace {

constexpr int kButtonWidth = 114;
constexpr int kButtonHeight = 46;
constexpr int kSliderWidth = 240;
constexpr int kSliderHeight = 56;
constexpr int kVolumeHigh = 9;
// The value label sits left of the slider, level with its thumb.
const juce::Rectangle<int> kLabelBesideSlider{-40, 18, 36, 20};

struct Placement {
  int number;  // 1..9
  int x, y;
};

struct LayoutOfModel {
  int width, height;
  std::vector<Placement> buttons;
  juce::Point<int> slider;
};

// Each table is built on first use and then shared, so the returned reference stays valid.
const LayoutOfModel& layoutOf(TexiaoLayout layout) {
  static const LayoutOfModel older{335, 423,
                                   {{1, 26, 61}, {2, 194, 61}, {4, 112, 142}, {3, 26, 223}, {5, 194, 223}, {6, 112, 293}},
                                   {91, 349}};
  static const LayoutOfModel newer{335, 423, {{4, 112, 62}, {3, 26, 163}, {5, 194, 163}, {6, 112, 263}}, {91, 349}};
  static const LayoutOfModel r7s = [] {
    LayoutOfModel l{422, 354, {}, {138, 286}};
    // Three columns, 134 apart, and rows 81 apart: i = 4 gives button 5 at x 154, y 142.
    for (int i = 0; i < 9; ++i) l.buttons.push_back({i + 1, 20 + 134 * (i % 3), 61 + 81 * (i / 3)});
    return l;
  }();
  static const LayoutOfModel r6s = [] {
    LayoutOfModel l{556, 283, {}, {200, 206}};
    // Two rows of four: i = 5 gives button 6 at x 154, y 142. Button 9 has no place here and stays
    // hidden.
    for (int i = 0; i < 8; ++i) l.buttons.push_back({i + 1, 20 + 134 * (i % 4), i < 4 ? 61 : 142});
    return l;
  }();
  switch (layout) {
    case TexiaoLayout::OlderR700:
      return older;
    case TexiaoLayout::NewerR700:
      return newer;
    case TexiaoLayout::R7S:
      return r7s;
    case TexiaoLayout::R6S:
      return r6s;
  }
  return newer;
}

// Where button 1 stands when the layout does not show it: its place on the older R700.
constexpr juce::Point<int> kHiddenButtonOne{26, 61};

// A function-local static exists from its first use, so the opener can be set or read at any point
// of start-up. It is shared by every effect window.
TexiaoReplacementOpener& replacementOpener() {
  static TexiaoReplacementOpener opener;
  return opener;
}
// Weak: a replacement window that is gone is no longer reached, even if it forgot to say so.
juce::WeakReference<juce::MessageListener> gReplacementWindow;

// The name of effect-sound slot `index` (0..8) as UTF-8; at most 10 bytes are a name.
juce::String slotName(const UiParaBlock& block, int index) {
  // Each slot takes 11 bytes, a length and then the text: index 2 has its length at 87 and its
  // text from 88. Capping the length at 10 keeps a bad length byte from reading into the next
  // slot.
  const size_t at = para::kEffectNames + 11 * size_t(index);
  const size_t length = std::min<size_t>(block[at], 10);
  const std::string text =
      codepage::ansiFieldToUtf8(block.data() + at + 1, length);
  return juce::String::fromUTF8(text.c_str());
}

}  // namespace

// Any type other than R7S and R6S, an unknown one included, gets one of the two R700 layouts.
TexiaoLayout texiaoLayoutFor(const std::string& type, bool olderR700) {
  if (type == "R7S") return TexiaoLayout::R7S;
  if (type == "R6S") return TexiaoLayout::R6S;
  return olderR700 ? TexiaoLayout::OlderR700 : TexiaoLayout::NewerR700;
}

juce::Rectangle<int> texiaoViewSize(TexiaoLayout layout) {
  const LayoutOfModel& l = layoutOf(layout);
  return {l.width, l.height};
}

const images::ImageSet& texiaoTitleStrip(TexiaoLayout layout) {
  return layout == TexiaoLayout::R7S   ? images::kTitleTexiaoR7S
         : layout == TexiaoLayout::R6S ? images::kTitleTexiaoR6S
                                       : images::kTitleTexiao;
}

void setTexiaoReplacementOpener(TexiaoReplacementOpener opener) { replacementOpener() = std::move(opener); }
void setTexiaoReplacementWindow(juce::MessageListener* window) { gReplacementWindow = window; }
juce::MessageListener* texiaoReplacementWindow() { return gReplacementWindow.get(); }

// An effect button: a left click selects its effect, a right click asks for its replacement.
class norix_texiao_set::EffectButton : public juce::TextButton {
 public:
  EffectButton(norix_texiao_set& owner, int number) : owner_(owner), number_(number) {}

 protected:
  // isPopupMenu() also covers a control-click on macOS.
  void clicked(const juce::ModifierKeys& modifiers) override {
    if (modifiers.isPopupMenu())
      owner_.rightClicked(number_);
    else
      owner_.select(number_);
  }

 private:
  norix_texiao_set& owner_;
  int number_;
};

// Creates every button hidden at button 1's fallback place, then moves and shows those the layout
// lists. The hidden ones are kept so that index i always means effect i + 1, which lets refresh()
// and select() loop over all of them without asking for the layout. The final refresh needs all
// the controls in place.
norix_texiao_set::norix_texiao_set(HardwareState& state)
    : SettingsView(state), layout_(texiaoLayoutFor(deviceType(), state.olderR700())) {
  const LayoutOfModel& l = layoutOf(layout_);
  for (int i = 0; i < kEffectButtons; ++i) {
    auto button = std::make_unique<EffectButton>(*this, i + 1);
    button->setButtonText(juce::String::fromUTF8("特效") + juce::String(i + 1));
    button->setLookAndFeel(&buttonLook_);
    button->setBounds(kHiddenButtonOne.x, kHiddenButtonOne.y, kButtonWidth, kButtonHeight);
    addChildComponent(*button);
    buttons_[size_t(i)] = std::move(button);
  }
  for (const Placement& p : l.buttons) {
    EffectButton& b = *buttons_[size_t(p.number - 1)];
    b.setBounds(p.x, p.y, kButtonWidth, kButtonHeight);
    b.setVisible(true);
  }
  volume_.setSliderStyle(juce::Slider::LinearHorizontal);
  volume_.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
  volume_.setRange(0, kVolumeHigh, 1);
  volume_.setLookAndFeel(&sliderLook_);
  volume_.setBounds(l.slider.x, l.slider.y, kSliderWidth, kSliderHeight);
  // Runs for user changes only, since refresh() sets the slider without notification. The slider's
  // range of 0 to 9 makes the narrowing to a byte lossless.
  volume_.onValueChange = [this] {
    const auto value = uint8_t(volume_.getValue());
    change([&](UiParaBlock& b) { b[para::kEffectVolume] = value; });
    volumeLabel_.setText(juce::String(int(value)), juce::dontSendNotification);
  };
  addAndMakeVisible(volume_);
  styleValueLabel(volumeLabel_);
  volumeLabel_.setBounds(kLabelBesideSlider.translated(l.slider.x, l.slider.y));
  addAndMakeVisible(volumeLabel_);
  setSize(l.width, l.height);
  refreshFromState();
}

juce::TextButton& norix_texiao_set::effectButton(int index) { return *buttons_[size_t(index)]; }

norix_texiao_set::~norix_texiao_set() {
  // JUCE expects no component to refer to a look-and-feel when that is destroyed, so the controls
  // let go of theirs first.
  for (auto& b : buttons_) b->setLookAndFeel(nullptr);
  volume_.setLookAndFeel(nullptr);
}

void norix_texiao_set::refresh(const UiParaBlock& block) {
  for (int i = 0; i < kEffectButtons; ++i) {
    const juce::String name = slotName(block, i);
    EffectButton& b = *buttons_[size_t(i)];
    b.setButtonText(name.isEmpty() ? juce::String::fromUTF8("特效") + juce::String(i + 1) : name);
    // The block counts effects from 1, so a selected byte of 0 lights no button.
    b.setToggleState(block[para::kSelectedEffect] == i + 1, juce::dontSendNotification);
  }
  volume_.setValue(block[para::kEffectVolume], juce::dontSendNotification);
  // The text is read back from the slider, which clamps to its range: a volume byte of 12 shows as
  // 9, while the block keeps 12.
  volumeLabel_.setText(juce::String(int(volume_.getValue())), juce::dontSendNotification);
}

// Lights the chosen button at once instead of waiting for a new block, and switches the others off
// so that one at most is lit.
void norix_texiao_set::select(int number) {
  change([&](UiParaBlock& b) { b[para::kSelectedEffect] = uint8_t(number); });
  for (int i = 0; i < kEffectButtons; ++i)
    buttons_[size_t(i)]->setToggleState(i + 1 == number, juce::dontSendNotification);
}

// The position handed on is button 1's whichever button was clicked, so the replacement window
// opens at the same spot for every slot. This works where button 1 is hidden because it still has
// bounds.
void norix_texiao_set::rightClicked(int number) {
  replacementSlot_ = number;
  if (onReplacementWanted) onReplacementWanted(number, buttons_[0]->getScreenPosition());
}

void norix_texiao_set::paint(juce::Graphics& g) {
  paintBackground(g, layout_ == TexiaoLayout::R7S   ? images::kTexiaoBackgroundR7S
                     : layout_ == TexiaoLayout::R6S ? images::kTexiaoBackgroundR6S
                                                    : images::kTexiaoBackground);
}

// The title strip is worked out from the page, as the base class is constructed before view_ and
// cannot ask it for its layout.
sub_window_texiao_set::sub_window_texiao_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::Texiao, "特效设置",
                          texiaoTitleStrip(texiaoLayoutFor(deviceType(), page.state().olderR700()))),
      view_(page.state()) {
  setView(view_);
  view_.onReplacementWanted = [this](int slot, juce::Point<int> at) {
    // Looked up at click time, because the page may have gone since. The explicit this-> is needed
    // because the constructor's parameter hides the method. Without a page or an installed opener
    // the right click does nothing more.
    hard_panel* p = this->page();
    if (p != nullptr && replacementOpener()) replacementOpener()(*p, slot, at);
  };
}

// Progress messages stop here; everything else takes the base class's path, where a new parameter
// block refreshes the view.
void sub_window_texiao_set::handleNotification(const my_message& note) {
  if (note.command == kNewProcess) {
    // The download of an effect sound is the replacement window's business.
    postNotification(texiaoReplacementWindow(), note.command, note.argument);
    return;
  }
  SettingsWindowFrame::handleNotification(note);
}

}  // namespace norix::panel
