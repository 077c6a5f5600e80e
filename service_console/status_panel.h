#pragma once
// The "Info" page: a read-only text dump of the driver's status record,
// refreshed by its own thread about every 300 ms for the whole run. The thread
// hands each text to the message thread as a posted MyMsg; failed requests are
// skipped and leave the text as it was.
#include <juce_gui_basics/juce_gui_basics.h>

#include "service_console/console_device.h"

namespace norix::console {

// Posted from the status thread; code kNewStatusText carries the whole text.
class MyMsg : public juce::Message {
 public:
  static constexpr int kNewStatusText = 3;
  MyMsg(int codeIn, juce::String textIn) : code(codeIn), text(std::move(textIn)) {}
  const int code;
  const juce::String text;
};

class StatusPanel : public juce::Component, private juce::Thread, private juce::MessageListener {
 public:
  // The thread waits this many 1 ms steps and one more between requests.
  static constexpr int kWaitsBetweenRequests = 300;

  // Starts the thread at once; the destructor stops it.
  explicit StatusPanel(ConsoleDevice& device);
  ~StatusPanel() override;

  void resized() override;

  juce::String text() const { return editor_.getText(); }

 private:
  void run() override;
  void handleMessage(const juce::Message& message) override;

  ConsoleDevice& device_;
  juce::TextEditor editor_;
};

}  // namespace norix::console
