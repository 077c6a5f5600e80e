#pragma once
// The console's window: native title bar, minimise and close buttons, the
// main component as its content, centred and shown when made. Closing it
// quits the application. Message thread.
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::console {

class MainWindow : public juce::DocumentWindow {
 public:
  explicit MainWindow(const juce::String& name);
  void closeButtonPressed() override;
};

}  // namespace norix::console
