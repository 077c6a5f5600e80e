/*
 * Builds the window content from left_panel and the effect library pane, and reacts to commands
 * posted as my_message. Bounds and window size come from the layout table. left_ gets pointers to
 * this component and to the pane, valid until the destructor clears them.
 */
#include "control_panel/shell/main_panel.h"

#include "control_panel/shell/layout.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {

namespace {

constexpr char kStartSoft[] = "start soft";
constexpr char kStopSoft[] = "stop soft";
constexpr char kShowEffectList[] = "show effect list";

juce::Rectangle<int> bounds(int entry) {
  const LayoutRect r = layoutRect(entry);
  return {r.x, r.y, r.width, r.height};
}

}  // namespace

main_panel::main_panel(std::unique_ptr<hard_panel> hardware, std::unique_ptr<SoftwarePage> software)
    : left_(std::move(hardware), std::move(software)) {
  addAndMakeVisible(left_);
  addChildComponent(library_);
  left_.setMainPanel(this);
  left_.setEffectLibraryPane(&library_);
  const LayoutTable& t = layoutTable();
  // Comes after both children are added, since setSize calls resized() at once, which places them;
  // the hidden pane gets its bounds too.
  setSize(t[layout::kWindowWidth] + t[layout::kSideWidth], t[layout::kWindowHeight]);
}

// library_ is declared after left_ and so is destroyed first; left_ must drop its pointer before
// that.
main_panel::~main_panel() {
  left_.setMainPanel(nullptr);
  left_.setEffectLibraryPane(nullptr);
}

void main_panel::resized() {
  left_.setBounds(bounds(layout::kLeftPanel));
  library_.setBounds(bounds(layout::kEffectLibraryPane));
}

void main_panel::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  if (note == nullptr) return;
  if (note->command == kShowEffectList) {
    library_.setVisible(true);
  } else if (note->command == kStartSoft || note->command == kStopSoft) {
    // Software mode opens its audio device here once the software page exists.
  }
}

}  // namespace norix::panel
