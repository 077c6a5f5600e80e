#pragma once
// my_message: the control panel's notification, a command text and an
// argument text posted to a component's message queue and handled on the
// message thread. The queue owns and frees it; a message whose receiver is
// gone by then is dropped.
#include <juce_events/juce_events.h>

#include "control_panel/shell/message_names.h"

namespace norix::panel {

class my_message : public juce::Message {
 public:
  my_message(juce::String commandText, juce::String argumentText)
      : command(std::move(commandText)), argument(std::move(argumentText)) {}
  const juce::String command;
  const juce::String argument;
};

// Posts a notification to `target`'s queue; any thread. Nothing when target is null.
inline void postNotification(juce::MessageListener* target, const juce::String& command,
                             const juce::String& argument = {}) {
  if (target != nullptr) target->postMessage(new my_message(command, argument));
}

// The notification inside a received message, or nullptr for any other message.
inline const my_message* asNotification(const juce::Message& message) {
  return dynamic_cast<const my_message*>(&message);
}

}  // namespace norix::panel
