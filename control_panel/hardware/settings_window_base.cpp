/*
 * Gives the settings windows their common frame and drawing helpers. A derived window hands its
 * view to setView, then open() registers the window with the page, places it and makes it modal.
 * Notifications arrive through handleMessage and make the view reload from the shared state.
 * Closing first removes the registration and then leaves the modal state, which deletes the
 * window.
 */
#include "control_panel/hardware/settings_window_base.h"

#include "control_panel/shell/layout.h"
#include "control_panel/shell/parameter_lock.h"

namespace norix::panel {

namespace {

const juce::Colour kWindowColour(0xFF1A1A1A);
const juce::Colour kValueText(0xFFE6E6E6);

}  // namespace

UiParaBlock copyOfBlock(HardwareState& state) {
  // Held until the copy is complete, so the caller gets one consistent block and can read it
  // without the lock.
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  return state.block();
}

void styleValueLabel(juce::Label& label) {
  label.setJustificationType(juce::Justification::centred);
  label.setColour(juce::Label::textColourId, kValueText);
  label.setFont(juce::Font(float(layoutTable()[layout::kLabelFontHeight])));
  // Clicks pass through the label to the component beneath it.
  label.setInterceptsMouseClicks(false, false);
}

void placeAt(juce::Component& component, int layoutIndex) {
  const LayoutRect r = layoutRect(layoutIndex);
  component.setBounds(r.x, r.y, r.width, r.height);
}

void paintImage(juce::Graphics& g, const images::ImageSet& set, juce::Point<int> at) {
  const juce::Image image = uiImage(set, images::Role::Only);
  // An image that could not be loaded is skipped; in paintBackground the fill drawn beforehand
  // then remains visible.
  if (image.isValid()) g.drawImageAt(image, at.x, at.y);
}

void paintBackground(juce::Graphics& g, const images::ImageSet& set, juce::Point<int> at) {
  g.fillAll(kWindowColour);
  paintImage(g, set, at);
}

SettingsWindowFrame::SettingsWindowFrame(hard_panel& page, SettingsWindow which, const char* title,
                                         const images::ImageSet& titleStrip)
    : juce::DocumentWindow(juce::String::fromUTF8(title), kWindowColour, juce::DocumentWindow::closeButton),
      page_(&page),
      which_(which),
      look_(titleStrip) {
  setLookAndFeel(&look_);
  setUsingNativeTitleBar(false);
  setTitleBarHeight(titleStrip.size.height);
  setResizable(false, false);
}

SettingsWindowFrame::~SettingsWindowFrame() {
  // The page drops its pointer before the window is taken apart. The look is released last because
  // look_ is destroyed before the DocumentWindow base.
  forget();
  clearContentComponent();
  setLookAndFeel(nullptr);
}

void SettingsWindowFrame::setView(juce::Component& view) {
  view_ = &view;
  // Not owned, because the view is a member of the derived window and must not be deleted by the
  // frame. `true` sizes the window to the view, and open() relies on that size.
  setContentNonOwned(&view, true);
}

void SettingsWindowFrame::open(juce::Point<int> topLeft) {
  if (hard_panel* p = page()) p->setSettingsWindow(which_, this);
  // The place is relative to the button; on a screen too small for it the
  // window is moved inside the screen: a modal window whose close button lies
  // off the screen could never be closed, and the program would stay blocked.
  juce::Rectangle<int> bounds(topLeft.x, topLeft.y, getWidth(), getHeight());
  // Without a display for the point the position stays as asked. On a work area 1920 wide, a
  // window 648 wide asked for at x = 1600 moves to 1272.
  if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForPoint(topLeft))
    bounds = bounds.constrainedWithin(display->userArea);
  setTopLeftPosition(bounds.getPosition());
  setVisible(true);
  // The last argument deletes the window when its modal state ends, so it must have been created
  // with new.
  enterModalState(true, nullptr, true);
}

void SettingsWindowFrame::forget() {
  // Clears the entry only if it still points to this window, so a later window of the same kind
  // stays registered. This also makes the second call, from the destructor after closeWindow,
  // harmless.
  if (hard_panel* p = page(); p != nullptr && p->settingsWindow(which_) == this) p->setSettingsWindow(which_, nullptr);
}

void SettingsWindowFrame::closeWindow() {
  forget();
  // `false` counts the window as modal even when another modal window is in front of it. In the
  // other branch the SafePointer becomes null if the window is deleted before the callback runs.
  if (isCurrentlyModal(false)) {
    exitModalState(0);
  } else {
    // Never made modal (a test that built one): nobody else deletes it.
    juce::MessageManager::callAsync([self = juce::Component::SafePointer<juce::Component>(this)] { delete self.getComponent(); });
  }
}

void SettingsWindowFrame::setContentsEnabled(bool enabled) {
  // Only the view and the controls in it are disabled; the title bar's close button belongs to the
  // window and still works.
  if (view_ != nullptr) view_->setEnabled(enabled);
}

void SettingsWindowFrame::handleNotification(const my_message& note) {
  if (note.command != kNewParaCommand) return;
  // A view of another type gives a null cast, and the notification then has no effect.
  if (auto* view = dynamic_cast<SettingsView*>(view_)) view->refreshFromState();
}

void SettingsWindowFrame::handleMessage(const juce::Message& message) {
  if (const my_message* note = asNotification(message)) handleNotification(*note);
}

}  // namespace norix::panel
