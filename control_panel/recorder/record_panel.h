#pragma once
// record_panel: the recorder page inside left_panel, at the layout's recorder
// rectangle. It paints the page background and holds the recorder's controls,
// the recPanel made with it.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/recorder/rec_panel.h"

namespace norix::panel {

class record_panel : public juce::Component {
 public:
  record_panel();

  recPanel& recorder() { return recorder_; }
  // Ends a take being written; nothing when none is. left_panel calls it
  // when the device is lost.
  void stopRecordingIfActive() { recorder_.stopRecordingIfActive(); }

  void paint(juce::Graphics& g) override;
  void resized() override { recorder_.setBounds(getLocalBounds()); }

 private:
  recPanel recorder_;
};

}  // namespace norix::panel
