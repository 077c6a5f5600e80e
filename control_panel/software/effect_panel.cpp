/*
 * Turns clicks on the strip's toggles and list button into commands on the host's main queue, a
 * saved setting and a wider or narrower window. The constructor restores both toggles from the
 * settings file and wires the click handlers. Commands only go out from here; what comes back is
 * the label text, through handleMessage. listShown_ records whether the window currently carries
 * the extra library width, so each widening is undone once.
 */
#include "control_panel/software/effect_panel.h"

#include <utility>

#include "common/ini_file.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/graph_document.h"
#include "control_panel/software/software_mode_host.h"

namespace norix::panel {

namespace {

constexpr int kCaptionGap = 8;            // pixels between a toggle and its caption
constexpr int kStartCaptionWidth = 120;

}  // namespace

void effect_panel::postToMain(const char* command) { postNotification(&host_.mainQueue(), command); }

// A missing key reads as 1, so auto-open is on by default; a stored value other than 1 counts as
// off.
bool readAutoOpen() { return ini::getInt(programPath(kSettingsFile), "pset", "auto_open", 1) == 1; }

effect_panel::effect_panel(SoftwareModeHost& host) : host_(host) {
  const bool autoOpen = readAutoOpen();
  for (juce::ToggleButton* t : {&start_, &autoOpen_}) {
    t->setClickingTogglesState(true);
    t->setLookAndFeel(&toggleLook_);
    // Both toggles start from the one saved value. No notification is sent, so restoring a saved 1
    // does not itself post kStartSoft.
    t->setToggleState(autoOpen, juce::dontSendNotification);
    addAndMakeVisible(*t);
  }
  // The click has already flipped the toggle when this runs, so the state read here is the new
  // one.
  start_.onClick = [this] { postToMain(start_.getToggleState() ? kStartSoft : kStopSoft); };
  autoOpen_.onClick = [this] {
    // Saved at once on each click; the start toggle and the running effects are left as they are.
    ini::writeString(programPath(kSettingsFile), "pset", "auto_open",
                     std::to_string(autoOpen_.getToggleState() ? 1 : 0));
  };

  const LayoutTable& t = layoutTable();
  autoOpenLabel_.setText(juce::String::fromUTF8(kAutoOpenText), juce::dontSendNotification);
  startLabel_.setText(juce::String::fromUTF8(kStartToggleText), juce::dontSendNotification);
  for (juce::Label* l : {&autoOpenLabel_, &startLabel_}) {
    l->setColour(juce::Label::textColourId, juce::Colour(0xffa9a9a9));
    l->setFont(juce::Font(float(t[layout::kLabelFontHeight] + 1)));
    addAndMakeVisible(*l);
  }
  autoOpenLabel_.setJustificationType(juce::Justification::centred);
  startLabel_.setJustificationType(juce::Justification::centredLeft);

  listButton_.setButtonText(juce::String::fromUTF8(kEffectListText));
  listButton_.onClick = [this] { toggleEffectList(); };
  listButton_.setEnabled(false);  // until the sound card is found
  addAndMakeVisible(listButton_);

  label_.setColour(juce::Label::textColourId, juce::Colour(0xff5bcbfb));
  label_.setFont(juce::Font(float(t[layout::kLabelFontHeight] + 2)));
  addAndMakeVisible(label_);
}

effect_panel::~effect_panel() {
  // The toggles drop their pointer to toggleLook_ before the members are destroyed.
  for (juce::ToggleButton* t : {&start_, &autoOpen_}) t->setLookAndFeel(nullptr);
}

void effect_panel::resizeWindow(int byWidth) {
  // A panel without a parent is its own top-level component; it is then not resized.
  if (auto* window = getTopLevelComponent(); window != nullptr && window != this)
    window->setSize(window->getWidth() + byWidth, window->getHeight());
}

void effect_panel::toggleEffectList() {
  const int width = layoutTable()[layout::kEffectLibraryPane + 2];  // the library pane's width
  if (listShown_) {
    resizeWindow(-width);
    listShown_ = false;
    return;
  }
  // Opening widens the window before the command is posted; closing posts nothing.
  resizeWindow(width);
  postToMain(kShowEffectList);
  listShown_ = true;
}

void effect_panel::closeEffectList() {
  // Without this check a second call would take the library's width off again.
  if (!listShown_) return;
  resizeWindow(-layoutTable()[layout::kEffectLibraryPane + 2]);
  listShown_ = false;
}

void effect_panel::resized() {
  const juce::Rectangle<int> start = layoutBounds(layout::kStartToggle);
  start_.setBounds(start);
  // A toggle whose right edge is at 160 gets its caption at 168.
  startLabel_.setBounds(start.getRight() + kCaptionGap, start.getY(), kStartCaptionWidth, start.getHeight());
  // Both toggles draw the same image: the auto-open one as wide as the start toggle, so the
  // image keeps its proportions; its caption follows it.
  const juce::Rectangle<int> autoOpen = layoutBounds(layout::kAutoOpenToggle).withWidth(start.getWidth());
  autoOpen_.setBounds(autoOpen);
  autoOpenLabel_.setBounds(layoutBounds(layout::kAutoOpenLabel).withX(autoOpen.getRight() + kCaptionGap));
  listButton_.setBounds(layoutBounds(layout::kEffectListButton));
  label_.setBounds(layoutBounds(layout::kEffectLabel));
}

void effect_panel::handleMessage(const juce::Message& message) {
  // Other messages and commands are ignored.
  if (const my_message* m = asNotification(message); m != nullptr && m->command == kSetEffectLabel)
    label_.setText(m->argument, juce::dontSendNotification);
}

}  // namespace norix::panel
