#pragma once
// The frame of every window the hardware page opens (settings, preset,
// effect-sound, name and update windows): a document window with only a
// close button, its title strip drawn by eq_window_lookfeel, the view edge to
// edge below it, opened modally at a given top-left kept inside the screen,
// and deleted when its modal state ends. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "control_panel/shell/image_looks.h"

namespace norix::panel {

// The gap kept between a window and the screen's edge where the screen is large enough.
inline constexpr int kScreenMargin = 16;

class ModalWindowFrame : public juce::DocumentWindow {
 public:
  ModalWindowFrame(const char* title, const images::ImageSet& titleStrip);
  ~ModalWindowFrame() override;

  // Shows the window with its top-left at `topLeft` (screen coordinates;
  // moved inside the screen where it would not fit, kScreenMargin clear of its
  // edges when the screen has room) and makes it modal; it
  // deletes itself when it is closed.
  void open(juce::Point<int> topLeft);
  // Ends the modal state (the window is then deleted).
  void close();

  juce::BorderSize<int> getBorderThickness() override { return {}; }

 protected:
  // The view, owned by the derived window and sized before this is called.
  void setView(juce::Component& view);

 private:
  eq_window_lookfeel look_;
};

}  // namespace norix::panel
