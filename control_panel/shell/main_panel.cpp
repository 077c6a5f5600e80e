#include "control_panel/shell/main_panel.h"

#include "control_panel/shell/layout.h"

namespace norix::panel {

main_panel::main_panel(std::unique_ptr<hard_panel> hardware) : left_(std::move(hardware)) {
  addAndMakeVisible(left_);
  const LayoutTable& t = layoutTable();
  setSize(t[layout::kWindowWidth] + t[layout::kSideWidth], t[layout::kWindowHeight]);
}

void main_panel::resized() {
  const LayoutRect r = layoutRect(layout::kLeftPanel);
  left_.setBounds(r.x, r.y, r.width, r.height);
}

void main_panel::handleMessage(const juce::Message&) {}

}  // namespace norix::panel
