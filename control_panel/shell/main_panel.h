#pragma once
// main_panel: the content of the main window, (layout 0 + layout 2) wide and
// layout 1 high, so its side area stays outside the window until the
// software-effect page widens the window. It holds left_panel, always
// visible, and the effect library pane in the side area, hidden at start.
//
// Messages handled: "start soft", "stop soft", "show effect list".
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "control_panel/shell/left_panel.h"

namespace norix::panel {

class main_panel : public juce::Component, public juce::MessageListener {
 public:
  explicit main_panel(std::unique_ptr<hard_panel> hardware = nullptr, std::unique_ptr<SoftwarePage> software = nullptr);
  ~main_panel() override;

  left_panel& leftPanel() { return left_; }
  hard_panel& hardwarePage() { return left_.hardwarePage(); }
  juce::Component& effectLibraryPane() { return library_; }

  void resized() override;
  void handleMessage(const juce::Message& message) override;

 private:
  left_panel left_;
  // The effect library beside the software page.
  juce::Component library_;
};

}  // namespace norix::panel
