#pragma once
// Whether a GUI program can open its windows. Without a display a JUCE program
// exits quietly with status 0, so the programs check first and say why.
#include <string>

namespace norix::gui {

// True when DISPLAY names an X server that accepts a connection; otherwise
// false with the reason in `why`. Call before JUCE starts.
bool displayAvailable(std::string& why);

}  // namespace norix::gui
