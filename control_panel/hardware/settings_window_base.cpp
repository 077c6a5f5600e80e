/*
 * Shared behaviour of the settings windows: small layout and painting helpers, and a frame that
 * ties its lifetime to the page's registration. Opening registers the window with the page, and
 * closing or destroying it takes that entry back. In between, messages reach handleMessage, pass
 * through the virtual handleNotification and end in a refresh of the view from the shared block.
 */
#include "control_panel/hardware/settings_window_base.h"

#include "control_panel/shell/layout.h"
#include "control_panel/shell/parameter_lock.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

namespace {

const juce::Colour kValueText(0xFFE6E6E6);

}  // namespace

// The return value is copied before the guard releases the lock, so the caller gets one consistent
// block and can read it unlocked.
UiParaBlock copyOfBlock(HardwareState& state) {
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  return state.block();
}

void styleValueLabel(juce::Label& label) {
  label.setJustificationType(juce::Justification::centred);
  label.setColour(juce::Label::textColourId, kValueText);
  label.setFont(juce::Font(float(layoutTable()[layout::kLabelFontHeight])));
  // Clicks fall through to whatever lies under the label.
  label.setInterceptsMouseClicks(false, false);
}

void placeAt(juce::Component& component, int layoutIndex) {
  const LayoutRect r = layoutRect(layoutIndex);
  component.setBounds(r.x, r.y, r.width, r.height);
}

void paintImage(juce::Graphics& g, const images::ImageSet& set, juce::Point<int> at) {
  const juce::Image image = uiImage(set, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, at.x, at.y);
}

void paintBackground(juce::Graphics& g, const images::ImageSet& set, juce::Point<int> at) {
  g.fillAll(kWindowColour);
  paintImage(g, set, at);
}

SettingsWindowFrame::SettingsWindowFrame(hard_panel& page, SettingsWindow which, const char* title,
                                         const images::ImageSet& titleStrip)
    : ModalWindowFrame(title, titleStrip), page_(&page), which_(which) {}

SettingsWindowFrame::~SettingsWindowFrame() { forget(); }

void SettingsWindowFrame::setView(juce::Component& view) {
  view_ = &view;
  ModalWindowFrame::setView(view);
}

void SettingsWindowFrame::open(juce::Point<int> topLeft) {
  if (hard_panel* p = page()) {
    p->setSettingsWindow(which_, this);
    // A window as narrow as the main window stays within its width, so it opens over the
    // page it belongs to, near its button, rather than hanging out past the main window.
    if (juce::Component* main = p->getTopLevelComponent(); main != nullptr && main != p && main->isOnDesktop()) {
      const juce::Rectangle<int> area = main->getScreenBounds();
      // The width test keeps jlimit's upper bound from falling below its lower one. With a main
      // window spanning 100 to 900, a 648-wide window asked for at x 500 opens at 252; y is left
      // alone.
      if (getWidth() <= area.getWidth()) topLeft.x = juce::jlimit(area.getX(), area.getRight() - getWidth(), topLeft.x);
    }
  }
  ModalWindowFrame::open(topLeft);
}

// Clears the entry only if it still points at this window, so a late destructor cannot unregister
// another one in the same place. Calling it twice is harmless, and a page already destroyed reads
// as null.
void SettingsWindowFrame::forget() {
  if (hard_panel* p = page(); p != nullptr && p->settingsWindow(which_) == this) p->setSettingsWindow(which_, nullptr);
}

void SettingsWindowFrame::closeWindow() {
  forget();
  close();
}

void SettingsWindowFrame::setContentsEnabled(bool enabled) {
  if (view_ != nullptr) view_->setEnabled(enabled);
}

void SettingsWindowFrame::handleNotification(const my_message& note) {
  if (note.command != kNewPara) return;
  // A view that is not a SettingsView is left untouched.
  if (auto* view = dynamic_cast<SettingsView*>(view_)) view->refreshFromState();
}

void SettingsWindowFrame::handleMessage(const juce::Message& message) {
  if (const my_message* note = asNotification(message)) handleNotification(*note);
}

}  // namespace norix::panel
