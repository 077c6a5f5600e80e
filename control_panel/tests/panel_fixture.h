#pragma once
// What the panel's in-process GUI tests share: a program folder of their own
// (the built folder's files, a fresh "setting/"), HOME and the debug log in a
// scratch folder, JUCE set up as the program sets it up (gui_session.h, whose
// helpers come with it), alerts caught and the debug log read.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control_panel/tests/gui_session.h"

namespace norix::panel::testing {

// The scratch folder of this test process (HOME, program folder, debug log).
const std::string& scratchFolder();

// "pset" "pmode" of the settings file; nullptr removes it.
void setPmode(const char* value);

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
