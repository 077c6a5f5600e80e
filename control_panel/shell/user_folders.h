#pragma once
// The user's own folders the panel offers in its file choosers and writes
// its reports to, as the desktop names them (XDG user directories).
// Message thread.
#include <juce_core/juce_core.h>

namespace norix::panel {

// The user's desktop folder (XDG_DESKTOP_DIR, else ~/Desktop).
juce::File desktopFolder();

}  // namespace norix::panel
