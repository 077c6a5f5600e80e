#pragma once
// The panel display settings window ("面板显示设置"): a modal window with the
// title strip "面板设置340_26.jpg" around norix_panel_set, whose two image
// toggles choose the layout of the next start: the first writes [pset] pmode
// "2" (normal), the second "1" (small).
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/shell/image_looks.h"

namespace norix::panel {

class norix_panel_set : public juce::Component {
 public:
  norix_panel_set();
  ~norix_panel_set() override;

  juce::ToggleButton& normalToggle() { return first_; }
  juce::ToggleButton& smallToggle() { return second_; }

  void paint(juce::Graphics& g) override;

 private:
  my_toggle_lookfeel_v3 look_;
  juce::ToggleButton first_;
  juce::ToggleButton second_;
};

class sub_norix_panel_set : public juce::DocumentWindow {
 public:
  sub_norix_panel_set();
  ~sub_norix_panel_set() override;
  norix_panel_set& view() { return view_; }
  void closeButtonPressed() override;

 private:
  eq_window_lookfeel look_;
  norix_panel_set view_;
};

// Opens the window modally (the caller does not wait); it deletes itself when closed.
sub_norix_panel_set* openPanelSettings();

}  // namespace norix::panel
