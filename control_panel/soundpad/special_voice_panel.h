#pragma once
// special_voice_panel: the sound-pad page inside left_panel, shown by the
// sound-effect mode button. For now an empty page; the sound pad fills it.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::panel {

class special_voice_panel : public juce::Component {
 public:
  special_voice_panel() = default;
};

}  // namespace norix::panel
