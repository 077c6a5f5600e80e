#include "control_panel/hardware/update_set.h"

#include "common/code_page.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 330;
constexpr int kBaseHeight = 220;
constexpr int kLineHeight = 15;
constexpr int kMaxLines = 20;
constexpr int kFirstColumn = 10;
constexpr int kLastColumn = 35;
constexpr int kLoneCrColumns = 2;

constexpr int kMargin = 20;
constexpr int kTextWidth = 200;
constexpr int kTextHeight = 20;
constexpr int kDescriptionWidth = 280;
constexpr int kProgressGap = 26;
constexpr int kCaptionWidth = 80;
constexpr int kBarWidth = 200;
constexpr int kBarHeight = 24;
constexpr int kButtonGap = 20;
constexpr int kButtonX = 32;
constexpr int kButtonWidth = 117;
constexpr int kButtonHeight = 50;
constexpr float kDescriptionFont = 13.0f;
constexpr int kCountdownSeconds = 3;
constexpr int kCountdownPeriodMs = 1000;

const juce::Colour kText(0xFFE6E6E6);

juce::String fromAnsi(const char* text, size_t size) {
  return juce::String::fromUTF8(codepage::ansiFieldToUtf8(reinterpret_cast<const uint8_t*>(text), size).c_str());
}

void styleText(juce::Label& label) {
  label.setColour(juce::Label::textColourId, kText);
  label.setJustificationType(juce::Justification::topLeft);
  label.setBorderSize({});
  // A scale of 1 stops the label from squeezing long text sideways, so it wraps, as
  // descriptionLineCount() assumes.
  label.setMinimumHorizontalScale(1.0f);
}

}  // namespace

int descriptionLineCount(const char* text, size_t size) {
  int lines = 1;
  int column = kFirstColumn;
  for (size_t i = 0; i < size && lines < kMaxLines; ++i) {
    const char c = text[i];
    // The field may be longer than the text in it, which ends at the first NUL.
    if (c == '\0') break;
    if (c == '\r' && i + 1 < size && text[i + 1] == '\n') {
      column = 0;
      ++lines;
    } else if (c == '\r') {
      // Two columns, matching the two spaces the constructor puts in place of a lone CR.
      column += kLoneCrColumns;
    } else {
      ++column;
    }
    if (column > kLastColumn) {
      column = 0;
      ++lines;
    }
  }
  return std::min(lines, kMaxLines);
}

// Apart from the description, the constructor's rows take 200 pixels, which leaves 20 below the
// buttons. One line gives a height of 235, the cap of 20 lines gives 520.
int updateWindowHeight(int lineCount) { return kBaseHeight + kLineHeight * lineCount; }

norix_update_set::norix_update_set(HardwareState& state) : state_(state) {
  const UpdateInfo& offer = state.updateInfo();
  lines_ = descriptionLineCount(offer.description.data(), offer.description.size());

  for (juce::Label* label : {&firmware_, &hardware_, &description_, &progressCaption_}) {
    styleText(*label);
    addAndMakeVisible(*label);
  }
  firmware_.setText(juce::String::fromUTF8("固件版本:") + fromAnsi(offer.firmware.data(), offer.firmware.size()),
                    juce::dontSendNotification);
  hardware_.setText(juce::String::fromUTF8("硬件版本:") + fromAnsi(offer.hardware.data(), offer.hardware.size()),
                    juce::dontSendNotification);
  // Line breaks as the label writes them; a lone CR is no break.
  const juce::String text = fromAnsi(offer.description.data(), offer.description.size())
                                .replace("\r\n", "\n")
                                .replace("\r", "  ");
  description_.setText(juce::String::fromUTF8("升级内容:") + text, juce::dontSendNotification);
  description_.setFont(juce::Font(kDescriptionFont));
  progressCaption_.setText(juce::String::fromUTF8("升级进度:"), juce::dontSendNotification);

  int y = kMargin;
  firmware_.setBounds(kMargin, y, kTextWidth, kTextHeight);
  y += kTextHeight + 10;
  hardware_.setBounds(kMargin, y, kTextWidth, kTextHeight);
  y += kTextHeight + 10;
  description_.setBounds(kMargin, y, kDescriptionWidth, kLineHeight * lines_);
  y += kLineHeight * lines_ + kProgressGap;
  progressCaption_.setBounds(kMargin, y, kCaptionWidth, kTextHeight);
  bar_.setBounds(kMargin + kCaptionWidth, y, kBarWidth, kBarHeight);
  bar_.setPercentageDisplay(false);
  addAndMakeVisible(bar_);
  y += kBarHeight + kButtonGap;

  upgrade_.setButtonText(juce::String::fromUTF8("升级"));
  upgrade_.setLookAndFeel(&upgradeLook_);
  upgrade_.setBounds(kButtonX, y, kButtonWidth, kButtonHeight);
  upgrade_.onClick = [this] { startUpdate(); };
  addAndMakeVisible(upgrade_);
  cancel_.setButtonText(juce::String::fromUTF8("取消"));
  cancel_.setLookAndFeel(&cancelLook_);
  // The second button starts at 32 + 117 + 32 = 181 and ends at 298 of 330, so both sides and the
  // gap between are 32 wide.
  cancel_.setBounds(kButtonX + kButtonWidth + kButtonX, y, kButtonWidth, kButtonHeight);
  cancel_.onClick = [this] {
    if (onCloseWanted) onCloseWanted();
  };
  addAndMakeVisible(cancel_);

  setBarText(juce::String::fromUTF8(kUpdateWaiting));
  setSize(kWidth, updateWindowHeight(lines_));
}

norix_update_set::~norix_update_set() {
  // No tick may reach a view that is being taken apart.
  stopTimer();
  upgrade_.setLookAndFeel(nullptr);
  cancel_.setLookAndFeel(nullptr);
}

void norix_update_set::setBarText(const juce::String& text) {
  barText_ = text;
  bar_.setTextToDisplay(text);
}

void norix_update_set::startUpdate() {
  // The device sets byte 52 to 1 when an update can start; 2 starts it.
  state_.change([this](UiParaBlock& b) {
    // At any other value the copy stays unchanged, so nothing is sent and both buttons remain
    // usable. They are disabled only together with the 2, which rules out a second start or a
    // cancel from then on.
    if (b[para::kUpdateHandshake] != 1) return;
    b[para::kUpdateHandshake] = 2;
    upgrade_.setEnabled(false);
    cancel_.setEnabled(false);
  });
}

void norix_update_set::progressChanged() {
  // Once done, the window only counts down: a late or backward value changes nothing.
  if (done_) return;
  const int p = state_.updateInfo().progress;
  if (p < 0) return;
  // Progress counts in thousandths: 455 fills 0.455 of the bar and reads 45%, since the division
  // drops the rest. 999 already counts as finished.
  fill_ = std::min(1.0, double(p) / 1000.0);
  if (p == 0) {
    setBarText(juce::String::fromUTF8(kUpdateErasing));
  } else if (p < 999) {
    busy_ = true;
    setBarText(juce::String(p / 10) + "%");
  } else {
    // Cleared before the countdown, so the user may close the window early.
    busy_ = false;
    done_ = true;
    countdown_ = kCountdownSeconds;
    showCountdown();
    startTimer(kCountdownPeriodMs);
  }
}

void norix_update_set::showCountdown() {
  setBarText(juce::String::fromUTF8("升级完成！") + juce::String(countdown_) + juce::String::fromUTF8("秒后关闭"));
}

void norix_update_set::countdownTick() {
  // From 3, the first tick shows 2, the second shows 1 and the third closes the window. Nothing of
  // the view is touched after the callback, because a closed window deletes itself and the view
  // with it.
  const int before = countdown_--;
  if (before <= 1) {
    stopTimer();
    if (onCloseWanted) onCloseWanted();
    return;
  }
  showCountdown();
}

void norix_update_set::deviceLost() {
  // After completion the countdown runs on without the device.
  if (done_) return;
  // Lets the close button work again while the device is away.
  busy_ = false;
  lost_ = true;
}

void norix_update_set::enablementChanged() {
  // Acts only on being enabled after a loss; being disabled, or enabled with no loss before it,
  // changes nothing.
  if (!isEnabled() || !lost_ || done_) return;
  // Back after a loss: whatever ran was cut off, so the offer starts over.
  lost_ = false;
  fill_ = 0.0;
  setBarText(juce::String::fromUTF8(kUpdateWaiting));
  // startUpdate() disabled these two individually, so enabling the view around them would not
  // bring them back.
  upgrade_.setEnabled(true);
  cancel_.setEnabled(true);
}

void norix_update_set::paint(juce::Graphics& g) { g.fillAll(kWindowColour); }

sub_window_update_set::sub_window_update_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::Update, "固件升级", images::kTitleUpdate), view_(page.state()) {
  setView(view_);
  // Cancel and the end of the countdown go straight to closeWindow(), past the busy check in
  // closeButtonPressed().
  view_.onCloseWanted = [this] { closeWindow(); };
}

void sub_window_update_set::closeButtonPressed() {
  if (view_.busy()) {
    showInfoAlert(juce::String::fromUTF8(kUpdateBusyRefusal));
    return;
  }
  closeWindow();
}

void sub_window_update_set::setContentsEnabled(bool enabled) {
  if (!enabled) view_.deviceLost();
  SettingsWindowFrame::setContentsEnabled(enabled);
}

void sub_window_update_set::handleNotification(const my_message& note) {
  if (note.command == kNewProcess) view_.progressChanged();
}

}  // namespace norix::panel
