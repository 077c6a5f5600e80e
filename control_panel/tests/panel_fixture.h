#pragma once
// What the panel's in-process GUI tests share: a program folder of their own
// (the built folder's files, a fresh "setting/"), HOME and the debug log in a
// scratch folder, JUCE set up as the program sets it up, and small helpers to
// run the message loop, catch alerts and save screenshots.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace norix::panel::testing {

// The scratch folder of this test process (HOME, program folder, debug log).
const std::string& scratchFolder();

// Runs the message loop until `done` or the limit; whether `done` came true.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000);
inline void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// "pset" "pmode" of the settings file; nullptr removes it.
void setPmode(const char* value);

// A snapshot of the component, as PNG into the test artifacts folder.
void saveScreenshot(juce::Component& component, const std::string& name);

// Every alert shown while this lives, instead of a window.
struct AlertLog {
  std::vector<std::pair<juce::String, juce::String>> alerts;
  AlertLog();
  ~AlertLog();
  // The texts only.
  std::vector<juce::String> texts() const;
};

// The debug log's lines so far.
std::vector<std::string> debugLines();

}  // namespace norix::panel::testing
