/*
 * Lets the user pick a sound file, listen to it and send it to one effect slot of the device. The
 * view lists the candidates once when built, posts play and stop notes to a player supplied from
 * outside, and starts a replacement by handing the file's path to the control library. From then
 * on it is driven by progress: each kNewProcess message makes it read the state's update info and
 * set the bar, buttons and status text. The window refuses to close during a running download
 * while the device is present. The player and the open window are held at file level.
 */
#include "control_panel/hardware/normal_texiao_set.h"

#include <algorithm>

#include "common/code_page.h"
#include "control_panel/hardware/effect_sounds.h"
#include "control_panel/hardware/texiao_set.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

constexpr char kReplaceFailed[] = "替换出错，无法替换";
constexpr char kReplaceFinished[] = "替换完成";
constexpr char kInitialBarText[] = "替换进度";

constexpr int kViewWidth = 322;
constexpr int kViewHeight = 200;
constexpr int kButtonWidth = 86;
constexpr int kButtonHeight = 46;
constexpr int kButtonsY = 63;
constexpr int kGap = 15;
constexpr int kBarWidth = 280;
constexpr int kBarHeight = 24;
constexpr int kStatusWidth = 260;
constexpr int kStatusHeight = 30;
constexpr float kStatusFontHeight = 19.0f;
// The library takes the path as UTF-8 of at most this many bytes before it goes to the ANSI code page.
constexpr size_t kPathMaxBytes = 1024;

const juce::Colour kTextColour(0xFFE6E6E6);
const juce::Colour kBarColour(0xFF2F8FD8);
const juce::Colour kBarBackground(0xFF2A2F36);

sub_window_normal_texiao_set* gOpenWindow = nullptr;

// Built at first use, so it does not depend on the order in which other static objects are
// initialised. The reference lets setEffectSoundPlayer() assign to it.
EffectSoundPlayer& soundPlayer() {
  static EffectSoundPlayer player;
  return player;
}


}  // namespace

norix_normal_texiao_set::norix_normal_texiao_set(HardwareState& state, int slot, EffectSoundPlayer player)
    : state_(state),
      slot_(slot),
      player_(std::move(player)),
      preview_(utf8("试听")),
      stop_(utf8("停止")),
      replace_(utf8("替换")) {
  setSize(kViewWidth, kViewHeight);
  caption_.setText(utf8("特效列表:"), juce::dontSendNotification);
  caption_.setColour(juce::Label::textColourId, kTextColour);
  addAndMakeVisible(caption_);

  // Read once per window: files added to the folder later appear at the next opening. Item ids are
  // the index plus one, as selectedPath() expects.
  candidates_ = listEffectSounds(programPath(kEffectSoundFolder), effectSoundLimit(deviceType()));
  for (size_t i = 0; i < candidates_.size(); ++i)
    list_.addItem(juce::String::fromUTF8(candidates_[i].c_str()), int(i) + 1);
  // In an empty folder nothing is selected, selectedPath() returns an empty string, and preview
  // and replace do nothing.
  if (!candidates_.empty()) list_.setSelectedId(1, juce::dontSendNotification);
  addAndMakeVisible(list_);

  const std::pair<juce::TextButton*, const images::ImageSet*> buttons[] = {
      {&preview_, &images::kPreviewButton}, {&stop_, &images::kStopPreviewButton}, {&replace_, &images::kReplaceButton}};
  for (auto [button, set] : buttons) {
    auto& look = looks_.emplace_back(std::make_unique<ImageButtonLook>(*set, false));
    button->setLookAndFeel(look.get());
    addAndMakeVisible(*button);
  }
  preview_.onClick = [this] { preview(); };
  stop_.onClick = [this] { stopPreview(); };
  replace_.onClick = [this] { replace(); };

  bar_.set(0.0, utf8(kInitialBarText));
  addAndMakeVisible(bar_);
  status_.setJustificationType(juce::Justification::centred);
  status_.setColour(juce::Label::textColourId, kTextColour);
  status_.setFont(juce::Font(kStatusFontHeight));
  addAndMakeVisible(status_);
}

norix_normal_texiao_set::~norix_normal_texiao_set() {
  // Detached before looks_ destroys the looks that the buttons use.
  for (juce::TextButton* button : {&preview_, &stop_, &replace_}) button->setLookAndFeel(nullptr);
}

void norix_normal_texiao_set::paint(juce::Graphics& g) {
  g.fillAll(kWindowColour);
  const juce::Image image = uiImage(images::kTexiaoReplaceBackground, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

void norix_normal_texiao_set::resized() {
  caption_.setBounds(20, 20, 80, 46);
  list_.setBounds(101, 20, 200, 30);
  preview_.setBounds(15, kButtonsY, kButtonWidth, kButtonHeight);
  stop_.setBounds(119, kButtonsY, kButtonWidth, kButtonHeight);
  replace_.setBounds(222, kButtonsY, kButtonWidth, kButtonHeight);
  // The rows follow from the constants: the bar starts at 63 + 46 + 15 = 124 and ends at 148, the
  // status text runs from 163 to 193 within the height of 200. Larger buttons or gaps need a
  // taller view.
  const int barY = kButtonsY + kButtonHeight + kGap;
  bar_.setBounds((kViewWidth - kBarWidth) / 2, barY, kBarWidth, kBarHeight);
  status_.setBounds((kViewWidth - kStatusWidth) / 2, barY + kBarHeight + kGap, kStatusWidth, kStatusHeight);
}

// Candidates are stored without an extension, so one entry yields both the preview file and the
// file for the device. An empty result means that nothing is selected.
std::string norix_normal_texiao_set::selectedPath(const char* extension) const {
  const int id = list_.getSelectedId();
  if (id < 1 || size_t(id) > candidates_.size()) return {};
  return programPath(std::string(kEffectSoundFolder) + "/" + candidates_[size_t(id - 1)] + extension);
}

void norix_normal_texiao_set::preview() {
  const std::string path = selectedPath(kPreviewExtension);
  if (path.empty() || !player_) return;
  // The player is asked for its listener at each use instead of the view keeping one.
  postNotification(player_(), kPlayPath, juce::String::fromUTF8(path.c_str()));
}

void norix_normal_texiao_set::stopPreview() {
  if (player_) postNotification(player_(), kStopPlay);
}

void norix_normal_texiao_set::replace() {
  const std::string path = selectedPath(kEffectSoundExtension);
  if (path.empty()) return;
  // Checked at the click, since the file may have changed or gone since the list was read.
  const EffectSoundCheck check = checkEffectSound(path, effectSoundLimit(deviceType()));
  if (check != EffectSoundCheck::Ok) {
    showInfoAlert(utf8(effectSoundCheckText(check)));
    return;
  }
  // A longer path would reach the library cut short: refused rather than sent.
  const UpdateTexiaoFunction update = state_.exports().updateTexiao;
  const std::string ansi = path.size() <= kPathMaxBytes ? codepage::utf8ToAnsi(path) : std::string();
  // The order matters: a missing export or an empty path stops the test before the library is
  // called. Any result but 1 counts as a refusal, and the buttons stay usable for another try.
  if (update == nullptr || ansi.empty() || update(slot_, ansi.c_str()) != 1) {
    status_.setText(utf8(kReplaceFailed), juce::dontSendNotification);
    return;
  }
  // busy_ is not set here but by the first progress above waiting. Otherwise a waiting value
  // reported before the download begins would be taken for a failure.
  setButtonsEnabled(false);
  status_.setText(utf8(kReplacingText), juce::dontSendNotification);
}

// The message carries no value that is used here; the progress is read from the state when the
// message is handled.
void norix_normal_texiao_set::progressChanged() { showProgress(state_.updateInfo().progress); }

// Turns a progress value into one of three outcomes: done, given up, or running. A waiting value
// while busy_ is false matches none of them and changes only the bar.
void norix_normal_texiao_set::showProgress(int progress) {
  // The division is done in double, so partial progress is not cut to zero, and the clamp keeps
  // values outside the scale from drawing outside the bar.
  bar_.set(std::clamp(double(progress) / kReplaceScale, 0.0, 1.0), juce::String::fromUTF8(replaceProgressText(progress).c_str()));
  if (progress >= kReplaceDone) {
    busy_ = false;
    setButtonsEnabled(true);
    status_.setText(utf8(kReplaceFinished), juce::dontSendNotification);
  } else if (progress <= kReplaceWaiting && busy_) {
    // Back to waiting in the middle: the library gave the download up.
    busy_ = false;
    setButtonsEnabled(true);
    status_.setText(utf8(kReplaceFailed), juce::dontSendNotification);
  } else if (progress > kReplaceWaiting) {
    busy_ = true;
    // Normally replace() has already disabled the buttons. This catches a download that is under
    // way without it, and avoids setting the same text at every step.
    if (replace_.isEnabled()) {
      setButtonsEnabled(false);
      status_.setText(utf8(kReplacingText), juce::dontSendNotification);
    }
  }
}

void norix_normal_texiao_set::setButtonsEnabled(bool enabled) {
  for (juce::TextButton* button : {&preview_, &stop_, &replace_}) button->setEnabled(enabled);
}

// Expects a fill between 0 and 1, which showProgress() ensures by clamping.
void replace_progress_bar::set(double fill, const juce::String& text) {
  fill_ = fill;
  text_ = text;
  repaint();
}

void replace_progress_bar::paint(juce::Graphics& g) {
  const auto area = getLocalBounds().toFloat();
  const float corner = area.getHeight() / 2;
  g.setColour(kBarBackground);
  g.fillRoundedRectangle(area, corner);
  if (fill_ > 0.0) {
    g.saveState();
    // The full rounded shape is drawn but clipped to the filled width, so the left end keeps its
    // curve at small values. In a bar 280 wide, a fill of 0.5 shows the first 140 pixels.
    g.reduceClipRegion(area.withWidth(float(area.getWidth() * fill_)).toNearestInt());
    g.setColour(isEnabled() ? kBarColour : kBarColour.withMultipliedSaturation(0.3f));
    g.fillRoundedRectangle(area, corner);
    // The clip must be undone before the text is drawn, or the text would be cut off at the filled
    // part.
    g.restoreState();
  }
  g.setColour(kTextColour);
  g.setFont(juce::Font(area.getHeight() * 0.65f));
  g.drawText(text_, getLocalBounds(), juce::Justification::centred, false);
}

// --- the window ----------------------------------------------------------------------------

sub_window_normal_texiao_set::sub_window_normal_texiao_set(hard_panel& page, int slot, EffectSoundPlayer player)
    : ModalWindowFrame("特效替换", images::kTitleTexiaoReplace), view_(page.state(), slot, std::move(player)) {
  setView(view_);
  gOpenWindow = this;
  // The special-effect window passes the download's progress on to this one.
  setTexiaoReplacementWindow(this);
}

sub_window_normal_texiao_set::~sub_window_normal_texiao_set() {
  // Both registrations are dropped only if they still name this window, so a newer one keeps its
  // own.
  if (gOpenWindow == this) gOpenWindow = nullptr;
  if (texiaoReplacementWindow() == this) setTexiaoReplacementWindow(nullptr);
}

sub_window_normal_texiao_set* sub_window_normal_texiao_set::openWindow() { return gOpenWindow; }

void sub_window_normal_texiao_set::closeButtonPressed() {
  // A device that went away finishes no download: the window must not stay for it.
  if (view_.busy() && view_.deviceReady()) {
    showInfoAlert(utf8(kReplacingText));
    return;
  }
  // The player lives outside the window, so without this a preview could go on sounding after the
  // window has closed.
  view_.stopPreview();
  close();
}

void sub_window_normal_texiao_set::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  if (note != nullptr && note->command == kNewProcess) view_.progressChanged();
}

void openTexiaoReplacementWindow(hard_panel& page, int slot, juce::Point<int> topLeft) {
  (new sub_window_normal_texiao_set(page, slot, soundPlayer()))->open(topLeft);
}

// Each window receives a copy of the player when it opens, so a change reaches windows opened
// afterwards, not one already open.
void setEffectSoundPlayer(EffectSoundPlayer player) { soundPlayer() = std::move(player); }

void installTexiaoReplacementWindow(EffectSoundPlayer player) {
  setEffectSoundPlayer(std::move(player));
  setTexiaoReplacementOpener(&openTexiaoReplacementWindow);
}

}  // namespace norix::panel
