#pragma once
// The "Format" page: sample rate, ASIO buffer, USB transfer length, voice cut
// and dodge as five combo boxes, and "Reset ASIO". It reads the driver's
// status once when made; each choice is sent at once and its result is not
// shown. Message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

#include "service_console/console_device.h"
#include "service_console/format_settings.h"

namespace norix::console {

class RatePanel : public juce::Component {
 public:
  // Layout in pixels.
  static constexpr int kLabelX = 20, kFirstRowY = 20, kRowPitch = 40;
  static constexpr int kLabelWidth = 120, kComboWidth = 120, kRowHeight = 20, kComboGap = 10;
  static constexpr int kResetWidth = 100, kResetGap = 20;

  explicit RatePanel(ConsoleDevice& device);

  void resized() override;

  // Selects each combo as the record says, without sending anything; disables
  // "dodge" for drivers older than version code 108.
  void applyStatus(const StatusRecord& status);

  juce::ComboBox& combo(SettingIndex setting) { return combos_[size_t(setting)]; }
  juce::TextButton& resetButton() { return reset_; }

 private:
  void choiceMade(SettingIndex setting);
  void askResetAsio();

  ConsoleDevice& device_;
  std::array<juce::Label, 5> labels_;
  std::array<juce::ComboBox, 5> combos_;
  juce::TextButton reset_{"Reset ASIO"};
};

}  // namespace norix::console
