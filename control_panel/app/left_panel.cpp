/*
 * Builds the main page and switches it between hardware mode, software mode and the sound pad,
 * with the device's state shown beside them. A change of mode swaps the visible page, sets the
 * operating mode in the hardware state and posts the start or stop of software mode to the main
 * panel. Levels travel both ways: a user's move goes from a slider into the parameter block, and a
 * new block is copied out under the parameter lock and set on the sliders. One timer and one step
 * counter serve the reading and the charging animation, so the timer may stop only when neither is
 * running.
 */
#include "control_panel/app/left_panel.h"

#include <mutex>

#include "common/ini_file.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/software/absent_software_page.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/software/mode_panel.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/parameter_lock.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

constexpr int kAnimationPeriodMs = 500;
// Also the highest level battery_icon accepts and turns into an image index, so a larger value
// needs as many images.
constexpr int kAnimationSteps = 6;
constexpr int kLevelMaximum = 9;
constexpr int kAutoOpenDefault = 1;
const juce::Colour kStatusColour(0xFFE6E6E6);

constexpr int kLevelEntries[5] = {layout::kLevelControl1, layout::kLevelControl2, layout::kLevelControl3,
                                  layout::kLevelControl4, layout::kLevelControl5};


}  // namespace

// --- levelControl -----------------------------------------------------------------------

levelControl::levelControl(int number, HardwareState& state)
    : juce::Slider(number <= 2 ? juce::Slider::RotaryHorizontalVerticalDrag : juce::Slider::LinearVertical,
                   juce::Slider::NoTextBox),
      number_(number),
      state_(state) {
  // Whole steps from 0 to 9 fit the one block byte that valueChanged() writes. The control stays
  // disabled until deviceReady().
  setRange(0, kLevelMaximum, 1);
  setEnabled(false);
}

// A user's change: the change pattern on this control's byte. Values set from
// the block come without notification and never arrive here.
void levelControl::valueChanged() {
  // The slider works in doubles: 6.0 on control 2 is stored as 6 in byte 16.
  const uint8_t value = uint8_t(juce::roundToInt(getValue()));
  const size_t at = byte();
  state_.change([at, value](UiParaBlock& block) { block[at] = value; });
}

// --- battery_icon -----------------------------------------------------------------------

void battery_icon::setLevel(int level) {
  // A level out of range leaves the last image standing, and a repeated one costs no repaint. So
  // level_ is 0 only before the first accepted level and never exceeds 6.
  if (level < 1 || level > kAnimationSteps || level == level_) return;
  level_ = level;
  repaint();
}

void battery_icon::paint(juce::Graphics& g) {
  if (level_ == 0) return;
  // Level 1 uses image 0 and level 6 image 5; the return above keeps the index from becoming -1.
  const juce::Image image = uiImage(images::kBatteryLevels[level_ - 1], images::Role::Only);
  if (image.isValid()) g.drawImage(image, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

// --- left_panel -------------------------------------------------------------------------

left_panel::left_panel(std::unique_ptr<hard_panel> hardware, const SoftwarePageMaker& makeSoftware)
    : hardware_(hardware ? std::move(hardware) : std::make_unique<hard_panel>()),
      software_(makeSoftware ? makeSoftware() : nullptr) {
  // Covers both an empty maker and one that returned null, so software_ can be dereferenced from
  // here on without a test.
  if (!software_) software_ = std::make_unique<absent_software_page>();
  const std::pair<juce::ToggleButton*, mode_btn_lookfeel*> modeButtons[] = {
      {&hardwareButton_, &hardwareLook_}, {&softwareButton_, &softwareLook_}, {&soundEffectButton_, &soundEffectLook_}};
  for (auto [button, look] : modeButtons) {
    button->setButtonText(utf8(look->imageSet().caption));
    button->setLookAndFeel(look);
    // The button flips before onClick runs, so the handlers set the states they want explicitly
    // instead of relying on the flip.
    button->setClickingTogglesState(true);
    addAndMakeVisible(*button);
  }
  hardwareButton_.onClick = [this] { hardwareClicked(); };
  softwareButton_.onClick = [this] { softwareClicked(); };
  soundEffectButton_.onClick = [this] { soundEffectClicked(); };
  hardwareButton_.setToggleState(true, juce::dontSendNotification);

  for (int n = 1; n <= 5; ++n) {
    // The control keeps a reference to the hardware page's state, so hardware_ has to outlive
    // levels_. The declaration order ensures it, as members are destroyed in reverse.
    auto control = std::make_unique<levelControl>(n, hardware_->state());
    control->setLookAndFeel(n <= 2 ? static_cast<juce::LookAndFeel*>(&knobLook_) : &faderLook_);
    // The value in a small bubble beside the control while it is moved or
    // pointed at, as audio panels show it (the images carry no scale); drawn
    // inside this page, so no window of its own shows a black box without a
    // compositor.
    control->setPopupDisplayEnabled(true, true, this);
    addAndMakeVisible(*control);
    levels_[size_t(n - 1)] = std::move(control);
  }

  const float fontHeight = float(layoutTable()[layout::kLabelFontHeight]);
  for (juce::Label* label : {&status_, &projection_, &batteryLabel_}) {
    label->setFont(juce::Font(fontHeight));
    label->setColour(juce::Label::textColourId, kStatusColour);
    label->setJustificationType(juce::Justification::centredLeft);
    addChildComponent(*label);
  }
  status_.setText(utf8(kStatusNoDevice), juce::dontSendNotification);
  status_.setVisible(true);
  projection_.setText(utf8(kProjectionText), juce::dontSendNotification);
  batteryLabel_.setText(utf8(kBatteryText), juce::dontSendNotification);
  addChildComponent(batteryIcon_);

  addAndMakeVisible(recorder_);
  addAndMakeVisible(*hardware_);
  addChildComponent(software_->component());
  addChildComponent(soundPad_);

  // Linked only now, when the controls, labels and software page that a device event reaches
  // through this panel exist.
  hardware_->setLeftPanel(this);
  hardware_->setSoftwarePage(software_.get());

  // At start: hardware mode, its routing asked of the software page, the
  // mode strip cleared.
  software_->applyPreset(false);
  software_->modeStrip().allOff();
}

left_panel::~left_panel() {
  stopTimer();
  // hardware_ is declared before software_ and so is destroyed after it; clearing both pointers
  // keeps it from holding the address of something already gone.
  hardware_->setLeftPanel(nullptr);
  hardware_->setSoftwarePage(nullptr);
  for (juce::ToggleButton* button : {&hardwareButton_, &softwareButton_, &soundEffectButton_})
    button->setLookAndFeel(nullptr);
  for (auto& control : levels_) control->setLookAndFeel(nullptr);
}

void left_panel::paint(juce::Graphics& g) {
  g.fillAll(juce::Colour(0xFF15181C));
  const juce::Image image = uiImage(images::kMainBackground, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

void left_panel::resized() {
  hardwareButton_.setBounds(layoutBounds(layout::kHardwareModeButton));
  softwareButton_.setBounds(layoutBounds(layout::kSoftwareModeButton));
  soundEffectButton_.setBounds(layoutBounds(layout::kSoundEffectButton));
  for (int n = 0; n < 5; ++n) levels_[size_t(n)]->setBounds(layoutBounds(kLevelEntries[n]));
  status_.setBounds(layoutBounds(layout::kStatusLabel));
  projection_.setBounds(layoutBounds(layout::kProjectionLabel));
  batteryLabel_.setBounds(layoutBounds(layout::kBatteryLabel));
  batteryIcon_.setBounds(layoutBounds(layout::kBatteryIcon));
  recorder_.setBounds(layoutBounds(layout::kRecorderPage));
  hardware_->setBounds(layoutBounds(layout::kHardwarePage));
  software_->component().setBounds(layoutBounds(layout::kSoftwarePage));
  soundPad_.setBounds(layoutBounds(layout::kSoundPadPage));
}

// The recorder page is not among these and stays visible in every mode.
void left_panel::showPages(bool hardware, bool software, bool soundPad) {
  hardware_->setVisible(hardware);
  software_->component().setVisible(software);
  soundPad_.setVisible(soundPad);
}

void left_panel::postToMainPanel(const char* command) { postNotification(mainPanel_, command); }

// --- the mode buttons -------------------------------------------------------------------

void left_panel::hardwareClicked() {
  software_->applyPreset(false);
  // The mutex is recursive, so a callee on this thread can take it again without a deadlock.
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  // A click on the button while it is on flips it off, so it is set on again: hardware mode cannot
  // be left by its own button.
  hardwareButton_.setToggleState(true, juce::dontSendNotification);
  softwareButton_.setToggleState(false, juce::dontSendNotification);
  soundEffectButton_.setToggleState(false, juce::dontSendNotification);
  showPages(true, false, false);
  hardware_->state().setOperatingMode(false);
  software_->closeEffectList();
  postToMainPanel(kStopSoft);
  hardwareButton_.setToggleState(true, juce::dontSendNotification);
  software_->modeStrip().allOff();
}

void left_panel::softwareClicked() {
  // The click has already flipped the button: the hardware button tells which
  // mode the click came from.
  if (!hardwareButton_.getToggleState()) {
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    showPages(false, true, false);
    softwareButton_.setToggleState(true, juce::dontSendNotification);
    soundEffectButton_.setToggleState(false, juce::dontSendNotification);
    return;
  }
  software_->applyPreset(true);
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  if (!software_->deviceOpen()) {
    // The level controls are enabled by deviceReady() and disabled by deviceLost(), so the first
    // one tells whether a device is present and which alert fits.
    const bool deviceReady = levels_[0]->isEnabled();
    showInfoAlert(utf8(deviceReady ? kSoftwareFailedWithDevice : kSoftwareFailedNoDevice));
    // Undoes the flip made by the click. The hardware button and the visible page have not been
    // touched yet, so the panel stays in hardware mode.
    softwareButton_.setToggleState(false, juce::dontSendNotification);
    return;
  }
  softwareButton_.setToggleState(true, juce::dontSendNotification);
  hardwareButton_.setToggleState(false, juce::dontSendNotification);
  soundEffectButton_.setToggleState(false, juce::dontSendNotification);
  showPages(false, true, false);
  // Just the value 1 posts the start, and a missing entry counts as 1. With 0 or 2 software mode
  // is entered with the start toggle off.
  const bool autoOpen = ini::getInt(programPath(kSettingsFile), "pset", "auto_open", kAutoOpenDefault) == 1;
  hardware_->state().setOperatingMode(true);
  if (autoOpen) postToMainPanel(kStartSoft);
  software_->setStartToggle(autoOpen);
  softwareButton_.setToggleState(true, juce::dontSendNotification);
  software_->modeStrip().setEffectToDeviceOutput(true, juce::sendNotificationSync);
  software_->modeStrip().setPlaybackLoopback(false, juce::sendNotificationSync);
}

void left_panel::soundEffectClicked() {
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  // The hardware and software buttons keep their state, so the mode goes on behind the sound pad
  // and softwareClicked() can tell how to return.
  soundEffectButton_.setToggleState(true, juce::dontSendNotification);
  showPages(false, false, true);
}

// --- device operations ------------------------------------------------------------------

void left_panel::setLevelsEnabled(bool enabled) {
  for (auto& control : levels_) control->setEnabled(enabled);
}

void left_panel::setLibraryPaneEnabled(bool enabled) {
  if (libraryPane_ != nullptr) libraryPane_->setEnabled(enabled);
  software_->setEffectListEnabled(enabled);
}

void left_panel::deviceLost() {
  // The software button is left on, so softwareMode() still holds when the device comes back and
  // deviceReady() sends the operating mode again.
  if (softwareMode()) {
    software_->setStartToggle(false);
    software_->modeStrip().setEffectToDeviceOutput(false, juce::sendNotificationSync);
    software_->modeStrip().setPlaybackLoopback(false, juce::sendNotificationSync);
  }
  setLevelsEnabled(false);
  status_.setText(utf8(kStatusDeviceLost), juce::dontSendNotification);
  projection_.setVisible(false);
  batteryLabel_.setVisible(false);
  batteryIcon_.setVisible(false);
  setLibraryPaneEnabled(false);
  recorder_.stopRecordingIfActive();
  // Left true, charging_ would make the next charge-on message return early, with the battery
  // still hidden and no timer running.
  reading_ = false;
  charging_ = false;
  stopTimer();
}

void left_panel::deviceConnecting() {
  reading_ = true;
  // A charging animation already under way restarts from step 1 too. The text begins without dots
  // and gets its first one after 500 ms.
  step_ = 1;
  startTimer(kAnimationPeriodMs);
  status_.setText(utf8(kStatusReading), juce::dontSendNotification);
}

// The reading animation ends here; a charging animation that shares the timer
// goes on.
void left_panel::deviceReady() {
  if (softwareMode()) hardware_->state().setOperatingMode(true);
  setLevelsEnabled(true);
  setLibraryPaneEnabled(true);
  reading_ = false;
  if (!charging_) stopTimer();
  status_.setText(utf8(kStatusFound) + juce::String::fromUTF8(deviceType().c_str()), juce::dontSendNotification);
}

// --- notifications and the animation ----------------------------------------------------

void left_panel::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  if (note == nullptr) return;
  if (note->command == kNewPara) {
    UiParaBlock block;
    {
      std::lock_guard<std::recursive_mutex> lock(parameterLock());
      // Copying keeps the lock short and lets the controls below all read from one consistent
      // block.
      block = hardware_->state().block();
    }
    // Control 1 reads byte 15 and control 5 byte 19. A notification here would write the block's
    // own values back as if the user had moved the controls.
    for (auto& control : levels_) control->setValue(double(block[control->byte()]), juce::dontSendNotification);
    projection_.setVisible(block[para::kProjection] == 1);
  } else if (note->command == kBatteryPara) {
    batteryLabel_.setVisible(true);
    batteryIcon_.setVisible(true);
    const int level = note->argument.getIntValue();
    // getIntValue() stops at the first non-digit, so without the digit test "3x" would pass as 3.
    // "0" or an empty argument gives 0: the battery is shown, but the last level stays.
    if (note->argument.containsOnly("0123456789") && level >= 1) {
      batteryLevel_ = level;
      batteryIcon_.setLevel(level);
    }
  } else if (note->command == kChargeOn) {
    if (charging_) return;
    batteryLabel_.setVisible(true);
    batteryIcon_.setVisible(true);
    charging_ = true;
    // While reading, the timer already runs; charging then joins at the current step, say 4, and
    // leaves the dots undisturbed.
    if (!reading_) {
      step_ = 1;
      startTimer(kAnimationPeriodMs);
    }
  } else if (note->command == kChargeOff) {
    if (!charging_) return;
    charging_ = false;
    if (!reading_) stopTimer();
    // The animation's last frame is no level: the last one the device reported is.
    if (batteryLevel_ >= 1) batteryIcon_.setLevel(batteryLevel_);
  }
}

void left_panel::showReadingStep() {
  status_.setText(utf8(kStatusReading) + juce::String::repeatedString(".", step_), juce::dontSendNotification);
}

void left_panel::timerCallback() {
  // With both flags set, one tick serves both: step 3 gives three dots and battery level 3.
  if (reading_) showReadingStep();
  if (charging_) batteryIcon_.setLevel(step_);
  // Counts from 1 to 6 and wraps: 5 % 6 + 1 is 6, and 6 % 6 + 1 is 1. It never becomes 0, which
  // setLevel() would ignore.
  step_ = step_ % kAnimationSteps + 1;
}

}  // namespace norix::panel
