/*
 * Polls the driver on a background thread and shows each answer as text. run() does not touch the
 * editor: it posts a message, and handleMessage() sets the text on the message thread. The thread
 * starts once the editor is set up and is stopped before the members are destroyed.
 */
#include "service_console/status_panel.h"

#include "common/status_text.h"

namespace norix::console {

StatusPanel::StatusPanel(ConsoleDevice& device) : juce::Thread("status"), device_(device) {
  editor_.setMultiLine(true);
  editor_.setReadOnly(true);
  editor_.setScrollbarsShown(true);
  editor_.setFont(juce::Font(juce::Font::getDefaultMonospacedFontName(), 14.0f, juce::Font::plain));
  addAndMakeVisible(editor_);
  startThread();
}

StatusPanel::~StatusPanel() { stopThread(-1); }

void StatusPanel::resized() { editor_.setBounds(getLocalBounds()); }

// Status thread.
void StatusPanel::run() {
  int waits = 0;
  while (!threadShouldExit()) {
    wait(1);
    // The first 300 waits go back to the loop's exit test; the 301st falls through to a request.
    if (++waits <= kWaitsBetweenRequests) continue;
    waits = 0;
    StatusRecord status{};
    if (readStatus(device_, status))
      postMessage(new MyMsg(MyMsg::kNewStatusText, juce::String(statusInfoText(status))));
  }
}

void StatusPanel::handleMessage(const juce::Message& message) {
  if (const auto* msg = dynamic_cast<const MyMsg*>(&message))
    if (msg->code == MyMsg::kNewStatusText) editor_.setText(msg->text, false);
}

}  // namespace norix::console
