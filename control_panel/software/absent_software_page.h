#pragma once
// The software page's stand-in while the program has no software mode: it
// never holds a control-device handle, so the software button reports that
// software mode cannot open, and its operations change nothing.
//
// Message thread only.
#include "control_panel/software/mode_panel.h"
#include "control_panel/software/software_page.h"

namespace norix::panel {

class absent_software_page : public juce::Component, public juce::MessageListener, public SoftwarePage {
 public:
  absent_software_page() : modeStrip_(*this) { addAndMakeVisible(modeStrip_); }

  juce::Component& component() override { return *this; }
  mode_panel& modeStrip() override { return modeStrip_; }
  bool deviceOpen() const override { return false; }
  // Nothing to open: no failure to report.
  bool activate() override { return true; }
  juce::MessageListener& notifications() override { return *this; }
  void applyPreset(bool) override {}
  void setStartToggle(bool) override {}
  void closeEffectList() override {}
  void setPlaybackLoopback(bool) override {}
  void setVoiceFilter(bool) override {}
  void setEffectToDeviceOutput(bool) override {}

  void handleMessage(const juce::Message&) override {}
  void resized() override {
    const LayoutRect r = layoutRect(layout::kModePanel);
    modeStrip_.setBounds(r.x, r.y, r.width, r.height);
  }

 private:
  mode_panel modeStrip_;
};

}  // namespace norix::panel
