#include "control_panel/shell/user_folders.h"

namespace norix::panel {

juce::File desktopFolder() { return juce::File::getSpecialLocation(juce::File::userDesktopDirectory); }

}  // namespace norix::panel
