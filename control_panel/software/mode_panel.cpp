/*
 * Links three toggle buttons to three on/off operations of the page. A click, or a setter called
 * with notification, changes a toggle's state and its onClick passes the new state on; a silent
 * change only alters what is shown. allOff uses the first way and refresh the second.
 */
#include "control_panel/software/mode_panel.h"

#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/software/software_page.h"

namespace norix::panel {

mode_panel::mode_panel(SoftwarePage& page) : page_(page) {
  const std::pair<juce::ToggleButton*, const char*> toggles[] = {
      {&loopback_, kLoopbackText}, {&voiceFilter_, kVoiceFilterText}, {&effectOutput_, kEffectOutputText}};
  for (auto [toggle, text] : toggles) {
    toggle->setButtonText(juce::String::fromUTF8(text));
    toggle->setClickingTogglesState(true);
    toggle->setLookAndFeel(&look_);
    addAndMakeVisible(*toggle);
  }
  // The handlers read the state after the toggle has flipped, so the page receives the new value.
  loopback_.onClick = [this] { page_.setPlaybackLoopback(loopback_.getToggleState()); };
  voiceFilter_.onClick = [this] { page_.setVoiceFilter(voiceFilter_.getToggleState()); };
  effectOutput_.onClick = [this] { page_.setEffectToDeviceOutput(effectOutput_.getToggleState()); };
}

// The toggles must let go of look_ before it is destroyed, as JUCE does not own a component's
// look-and-feel.
mode_panel::~mode_panel() {
  for (juce::ToggleButton* toggle : {&loopback_, &voiceFilter_, &effectOutput_}) toggle->setLookAndFeel(nullptr);
}

// A toggle's onClick runs for a state change sent with notification, so the
// operation follows exactly when the state changed.
void mode_panel::setPlaybackLoopback(bool on, juce::NotificationType notification) {
  loopback_.setToggleState(on, notification);
}

void mode_panel::setVoiceFilter(bool on, juce::NotificationType notification) {
  voiceFilter_.setToggleState(on, notification);
}

void mode_panel::setEffectToDeviceOutput(bool on, juce::NotificationType notification) {
  effectOutput_.setToggleState(on, notification);
}

// Sent synchronously, so the page's operations have run by the time this returns. A toggle that is
// already off sends nothing: with only loopback on, the page gets one call.
void mode_panel::allOff() {
  setPlaybackLoopback(false, juce::sendNotificationSync);
  setVoiceFilter(false, juce::sendNotificationSync);
  setEffectToDeviceOutput(false, juce::sendNotificationSync);
}

// Silent, because the values describe what is already in force; notifying would carry out the
// operations again.
void mode_panel::refresh(bool playbackLoopback, bool voiceFilter, bool effectToDeviceOutput) {
  setPlaybackLoopback(playbackLoopback, juce::dontSendNotification);
  setVoiceFilter(voiceFilter, juce::dontSendNotification);
  setEffectToDeviceOutput(effectToDeviceOutput, juce::dontSendNotification);
}

// The toggles' rectangles are in the strip's own coordinates.
void mode_panel::resized() {
  loopback_.setBounds(layoutBounds(layout::kLoopbackToggle));
  voiceFilter_.setBounds(layoutBounds(layout::kVoiceFilterToggle));
  effectOutput_.setBounds(layoutBounds(layout::kEffectOutputToggle));
}

}  // namespace norix::panel
