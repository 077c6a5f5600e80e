/*
 * Shows two radio toggles in a modal window and stores the chosen one as pmode in the settings
 * file. The view reads the stored value once when built, and each click writes straight to the
 * file, so closing the window has nothing left to save.
 */
#include "control_panel/shell/panel_set.h"

#include "common/ini_file.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

namespace {

constexpr int kViewWidth = 340;
constexpr int kViewHeight = 204;
constexpr int kTitleHeight = 26;
constexpr int kToggleSide = 36;
constexpr int kRadioGroup = 1;

}  // namespace

norix_panel_set::norix_panel_set() {
  for (juce::ToggleButton* toggle : {&first_, &second_}) {
    toggle->setLookAndFeel(&look_);
    toggle->setRadioGroupId(kRadioGroup, juce::dontSendNotification);
    toggle->setClickingTogglesState(true);
    addAndMakeVisible(*toggle);
  }
  first_.setBounds(33, 56, kToggleSide, kToggleSide);
  second_.setBounds(184, 56, kToggleSide, kToggleSide);

  const juce::String pmode = juce::String::fromUTF8(ini::getString(programPath(kSettingsFile), "pset", "pmode", "").c_str());
  // A missing or empty value counts as "1" and selects second_; any other text, such as "2",
  // selects first_.
  if (pmode.isEmpty() || pmode == "1")
    second_.setToggleState(true, juce::dontSendNotification);
  else
    first_.setToggleState(true, juce::dontSendNotification);

  // The lambdas keep their own copy of the path, as this local is gone when a click arrives.
  const std::string settings = programPath(kSettingsFile);
  first_.onClick = [settings] { ini::writeString(settings, "pset", "pmode", "2"); };
  second_.onClick = [settings] { ini::writeString(settings, "pset", "pmode", "1"); };
  setSize(kViewWidth, kViewHeight);
}

norix_panel_set::~norix_panel_set() {
  first_.setLookAndFeel(nullptr);
  second_.setLookAndFeel(nullptr);
}

void norix_panel_set::paint(juce::Graphics& g) {
  g.fillAll(kWindowColour);
  const juce::Image image = uiImage(images::kPanelSettingsBackground, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

sub_norix_panel_set::sub_norix_panel_set()
    : juce::DocumentWindow(juce::String::fromUTF8("面板设置"), kWindowColour,
                           juce::DocumentWindow::closeButton),
      look_(images::kTitlePanelSettings) {
  setLookAndFeel(&look_);
  setUsingNativeTitleBar(false);
  setTitleBarHeight(kTitleHeight);
  // The window does not own view_, a member; true sizes the window around the view's 340 x 204, so
  // the title bar height must be set before.
  setContentNonOwned(&view_, true);
  setResizable(false, false);
  centreWithSize(getWidth(), getHeight());
}

// Both members die before the DocumentWindow base, which must therefore let go of view_ and look_
// here.
sub_norix_panel_set::~sub_norix_panel_set() {
  clearContentComponent();
  setLookAndFeel(nullptr);
}

void sub_norix_panel_set::closeButtonPressed() { exitModalState(0); }

sub_norix_panel_set* openPanelSettings() {
  auto* window = new sub_norix_panel_set();
  window->setVisible(true);
  // The last true makes JUCE delete the window once closeButtonPressed() ends the modal state, so
  // callers must not delete the returned pointer or keep it past closing.
  window->enterModalState(true, nullptr, true);
  raiseOnceManaged(*window);
  return window;
}

}  // namespace norix::panel
