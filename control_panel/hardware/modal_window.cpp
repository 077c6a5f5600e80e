#include "control_panel/hardware/modal_window.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

ModalWindowFrame::ModalWindowFrame(const char* title, const images::ImageSet& titleStrip)
    : juce::DocumentWindow(juce::String::fromUTF8(title), kWindowColour, juce::DocumentWindow::closeButton),
      look_(titleStrip) {
  setLookAndFeel(&look_);
  setUsingNativeTitleBar(false);
  setTitleBarHeight(titleStrip.size.height);
  setResizable(false, false);
}

ModalWindowFrame::~ModalWindowFrame() {
  // The windows beneath repaint where this one was: without a compositor the
  // X server may leave its pixels on them until something else repaints.
  const juce::Rectangle<int> area = getScreenBounds();
  auto& desktop = juce::Desktop::getInstance();
  for (int i = 0; i < desktop.getNumComponents(); ++i)
    if (juce::Component* other = desktop.getComponent(i); other != this && other->getScreenBounds().intersects(area))
      other->repaint(other->getLocalArea(nullptr, area));
  clearContentComponent();
  setLookAndFeel(nullptr);
}

void ModalWindowFrame::setView(juce::Component& view) { setContentNonOwned(&view, true); }

void ModalWindowFrame::open(juce::Point<int> topLeft) {
  // The place is relative to the button; on a screen too small for it the
  // window is moved inside the screen: a modal window whose close button lies
  // off the screen could never be closed, and the program would stay blocked.
  // A window ending exactly at the screen's edge looks cut off: a margin where it fits.
  juce::Rectangle<int> bounds(topLeft.x, topLeft.y, getWidth(), getHeight());
  if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForPoint(topLeft)) {
    const juce::Rectangle<int> screen = display->userArea, inner = screen.reduced(kScreenMargin);
    const bool roomForMargin = inner.getWidth() >= bounds.getWidth() && inner.getHeight() >= bounds.getHeight();
    bounds = bounds.constrainedWithin(roomForMargin ? inner : screen);
  }
  setTopLeftPosition(bounds.getPosition());
  setVisible(true);
  enterModalState(true, nullptr, true);
  raiseOnceManaged(*this);
}

void ModalWindowFrame::close() {
  if (isCurrentlyModal(false)) {
    exitModalState(0);
  } else {
    // Never made modal (a test that built one): nobody else deletes it.
    juce::MessageManager::callAsync(
        [self = juce::Component::SafePointer<juce::Component>(this)] { delete self.getComponent(); });
  }
}

}  // namespace norix::panel
