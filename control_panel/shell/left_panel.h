#pragma once
// left_panel: the main page inside main_panel. It shows the device's status
// and holds the pages behind the mode buttons; here it carries its background,
// the status label and the hardware page, and answers the device operations
// hard_panel's events call.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "control_panel/hardware/hard_panel.h"

namespace norix::panel {

inline constexpr char kStatusNoDevice[] = "未找到Velmo设备";
inline constexpr char kStatusDeviceLost[] = "未找到Velmo声卡";
inline constexpr char kStatusReading[] = "Velmo声卡读取";
inline constexpr char kStatusFound[] = "找到Velmo";

class left_panel : public juce::Component, public juce::MessageListener, public LeftPanelLink {
 public:
  // The hardware page is built with the panel (it binds the HID library); tests pass their own.
  explicit left_panel(std::unique_ptr<hard_panel> hardware = nullptr);
  ~left_panel() override;

  hard_panel& hardwarePage() { return *hardware_; }
  juce::String statusText() const { return status_.getText(); }

  void paint(juce::Graphics& g) override;
  void resized() override;
  void handleMessage(const juce::Message& message) override;

  // LeftPanelLink
  void deviceLost() override;
  void deviceConnecting() override;
  void deviceReady() override;
  juce::MessageListener& notifications() override { return *this; }

 private:
  juce::Label status_;
  std::unique_ptr<hard_panel> hardware_;
};

}  // namespace norix::panel
