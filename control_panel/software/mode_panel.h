#pragma once
// mode_panel: the software page's strip of three toggles that mirror the
// switches the software page keeps: playback loopback, voice filter and
// effect to device output. A click calls the page's operation of the same
// name; the page's refresh sets the toggles without notification.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/shell/image_looks.h"

namespace norix::panel {

class SoftwarePage;

inline constexpr char kLoopbackText[] = "播放内录";
inline constexpr char kVoiceFilterText[] = "消除人声";
inline constexpr char kEffectOutputText[] = "效果输出";

class mode_panel : public juce::Component {
 public:
  explicit mode_panel(SoftwarePage& page);
  ~mode_panel() override;

  // With notification: a toggle whose state changes calls its operation.
  void setPlaybackLoopback(bool on, juce::NotificationType notification);
  void setVoiceFilter(bool on, juce::NotificationType notification);
  void setEffectToDeviceOutput(bool on, juce::NotificationType notification);
  // The three toggles off with notification, so the switches follow.
  void allOff();
  // The software page's refresh: the toggles take the switches' state without notification.
  void refresh(bool playbackLoopback, bool voiceFilter, bool effectToDeviceOutput);

  bool playbackLoopback() const { return loopback_.getToggleState(); }
  bool voiceFilter() const { return voiceFilter_.getToggleState(); }
  bool effectToDeviceOutput() const { return effectOutput_.getToggleState(); }

  void resized() override;

 private:
  SoftwarePage& page_;
  my_toggle_lookfeel_v2 look_;
  juce::ToggleButton loopback_;
  juce::ToggleButton voiceFilter_;
  juce::ToggleButton effectOutput_;
};

}  // namespace norix::panel
