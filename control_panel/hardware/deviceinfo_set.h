#pragma once
// The device information window (a double-click on the main window's title
// bar): sub_window_deviceinfo_set around norix_deviceinfo_set (260 x 190),
// five rows of caption and value from DeviceInfoRecord, converted from the
// ANSI code page. Without a device every value is a single space. While open,
// "hard_have_new_device_info" refreshes it from a copy of the record.
//
// Message thread only.
#include <array>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

inline constexpr int kDeviceInfoRows = 5;

class norix_deviceinfo_set : public juce::Component {
 public:
  explicit norix_deviceinfo_set(const DeviceInfoRecord& record);

  void refresh(const DeviceInfoRecord& record);
  void paint(juce::Graphics& g) override;

  juce::String caption(int row) const { return captions_[size_t(row)].getText(); }
  juce::String value(int row) const { return values_[size_t(row)].getText(); }

 private:
  std::array<juce::Label, kDeviceInfoRows> captions_;
  std::array<juce::Label, kDeviceInfoRows> values_;
};

class sub_window_deviceinfo_set : public SettingsWindowFrame {
 public:
  explicit sub_window_deviceinfo_set(hard_panel& page);
  norix_deviceinfo_set& content() { return view_; }

 protected:
  void handleNotification(const my_message& note) override;

 private:
  norix_deviceinfo_set view_;
};

}  // namespace norix::panel
