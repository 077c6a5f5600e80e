#pragma once
// What the software page needs from the window it lives in: main_panel's
// message queue ("start soft", "stop soft", "show effect list"), its start and
// stop of software mode as direct actions (the ASIO buffer change closes and
// reopens the audio device around its request), the recorder page's running
// take, and whether left_panel's software-mode button is on.
//
// main_panel builds the software page with itself as the page's host; the
// page, and the strips it hands the host down to, keep it by reference.
//
// Message thread only.
#include <juce_events/juce_events.h>

#include <functional>

namespace norix::panel {

class SoftwareModeHost {
 public:
  virtual ~SoftwareModeHost() = default;
  virtual juce::MessageListener& mainQueue() = 0;
  // "start soft"; `then` runs once software mode started, after the user closed
  // the alert a failure to open the driver shows.
  virtual void startSoft(std::function<void()> then = {}) = 0;
  virtual void stopSoft() = 0;
  virtual void stopRecording() = 0;
  virtual bool softwareModeSelected() = 0;
};

}  // namespace norix::panel
