#pragma once
// record_panel: the recorder page inside left_panel. For now an empty page
// that has no take to stop; the recorder fills it.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::panel {

class record_panel : public juce::Component {
 public:
  record_panel() = default;

  // Ends a take being written; nothing when none is.
  void stopRecordingIfActive() {}
};

}  // namespace norix::panel
