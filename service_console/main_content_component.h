#pragma once
// The console's main component: the device, the page buttons, the connection
// label, the three pages and the watchdog. The watchdog thread asks the driver
// for its status every 50 ms and, once the driver reports its streams stopped,
// closes the device for the rest of the run; the pages then see their requests
// refused. Message thread, apart from the watchdog.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

#include "common/control_device.h"
#include "service_console/console_device.h"
#include "service_console/graph_editor_panel.h"
#include "service_console/rate_panel.h"
#include "service_console/status_panel.h"

namespace norix::console {

class MainContentComponent : public juce::Component, private juce::Thread {
 public:
  static constexpr int kWidth = 900, kHeight = 400;            // pixels
  static constexpr int kLabelHeight = 20;                      // pixels
  static constexpr int kButtonWidth = 100, kButtonHeight = 30;  // pixels
  static constexpr int kPagesTop = 30;                          // pixels
  static constexpr int kWatchdogPeriodMs = 50;

  MainContentComponent();
  ~MainContentComponent() override;

  void paint(juce::Graphics& g) override;
  void resized() override;

  // Hides all pages and shows the one of page button `index` (0 Wire, 1 Format, 2 Info).
  void showPage(int index);

  juce::String statusText() const { return status_.getText(); }
  bool deviceOpen() const { return device_.isOpen(); }
  GraphEditorPanel& wirePage() { return *graphPanel_; }
  RatePanel& formatPage() { return *ratePanel_; }
  StatusPanel& infoPage() { return *statusPanel_; }
  juce::TextButton& pageButton(int index) {
    return index == 0 ? wireButton_ : index == 1 ? formatButton_ : infoButton_;
  }

 private:
  void run() override;
  // Wire, Format, Info: the order of the page buttons.
  std::array<juce::Component*, 3> pages() const;

  ControlDevice device_{ControlVariant::ServiceConsole};
  ControlDeviceRequests requests_{device_};
  juce::TextButton wireButton_{"Wire"}, formatButton_{"Format"}, infoButton_{"Info"};
  juce::Label status_;
  // Made in the order format, info, routing; destroyed before the device closes.
  std::unique_ptr<RatePanel> ratePanel_;
  std::unique_ptr<StatusPanel> statusPanel_;
  std::unique_ptr<GraphEditorPanel> graphPanel_;
};

}  // namespace norix::console
