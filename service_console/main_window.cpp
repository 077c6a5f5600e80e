/*
 * Creates the main component, fits the window round it and passes the close button on to the
 * application's normal quit path.
 */
#include "service_console/main_window.h"

#include "service_console/main_content_component.h"

namespace norix::console {

MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::white,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton) {
  setUsingNativeTitleBar(true);
  // Passing true sizes the window to its content, so the size used for centring below is already
  // the right one.
  setContentOwned(new MainContentComponent(), true);
  centreWithSize(getWidth(), getHeight());
  setVisible(true);
}

void MainWindow::closeButtonPressed() { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

}  // namespace norix::console
