#pragma once
// left_panel: the main page inside main_panel. It holds the three mode buttons
// and the pages behind them (hardware, software, sound pad), the recorder
// page, the five level controls, and the device's status: the status label,
// the projection label and the battery. hard_panel's events call its device
// operations; its notifications arrive as messages.
//
// Messages handled: "hard_have_new_para", "hard_have_battery_para" ("0".."6"),
// "hard_have_charge_para_on", "hard_have_charge_para_off". Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

#include "control_panel/hardware/hard_panel.h"
#include "control_panel/recorder/record_panel.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/software/software_page.h"
#include "control_panel/soundpad/special_voice_panel.h"

namespace norix::panel {

inline constexpr char kStatusNoDevice[] = "未找到Velmo设备";
inline constexpr char kStatusDeviceLost[] = "未找到Velmo声卡";
inline constexpr char kStatusReading[] = "Velmo声卡读取";
inline constexpr char kStatusFound[] = "找到Velmo";
inline constexpr char kProjectionText[] = "投屏模式";
inline constexpr char kBatteryText[] = "电池:";
inline constexpr char kSoftwareFailedWithDevice[] =
    "打开软件模式失败,请将声卡和电脑断开连接，静置10秒，再将声卡接入电脑";
inline constexpr char kSoftwareFailedNoDevice[] = "打开软件模式失败,请检查设备是否插上,或者软件是否安装正确.";

// One of the five level controls: control n (1..5) writes block byte 14 + n.
// Controls 1 and 2 are rotary knobs, 3 to 5 vertical faders; 0..9 in steps of 1.
class levelControl : public juce::Slider {
 public:
  levelControl(int number, HardwareState& state);
  int number() const { return number_; }
  size_t byte() const { return size_t(14 + number_); }

 private:
  void valueChanged() override;

  int number_;
  HardwareState& state_;
};

// The battery icon: one of the six level images; none until a level arrives.
class battery_icon : public juce::Component {
 public:
  void setLevel(int level);  // 1..6
  int level() const { return level_; }
  void paint(juce::Graphics& g) override;

 private:
  int level_ = 0;
};

class left_panel : public juce::Component, public juce::MessageListener, public LeftPanelLink, private juce::Timer {
 public:
  // Builds the software page once the hardware page is built.
  using SoftwarePageMaker = std::function<std::unique_ptr<SoftwarePage>()>;
  // The hardware page is built with the panel (it binds the HID library), the
  // software page after it by `makeSoftware` (none, or one that makes none: the
  // stand-in without software mode); tests pass their own.
  explicit left_panel(std::unique_ptr<hard_panel> hardware = nullptr, const SoftwarePageMaker& makeSoftware = {});
  ~left_panel() override;

  // Where "start soft" and "stop soft" go (main_panel), and the effect library
  // pane that follows the device.
  void setMainPanel(juce::MessageListener* mainPanel) { mainPanel_ = mainPanel; }
  void setEffectLibraryPane(juce::Component* pane) { libraryPane_ = pane; }

  hard_panel& hardwarePage() { return *hardware_; }
  SoftwarePage& softwarePage() { return *software_; }
  record_panel& recorderPage() { return recorder_; }
  special_voice_panel& soundPadPage() { return soundPad_; }
  juce::String statusText() const { return status_.getText(); }

  juce::ToggleButton& hardwareButton() { return hardwareButton_; }
  juce::ToggleButton& softwareButton() { return softwareButton_; }
  juce::ToggleButton& soundEffectButton() { return soundEffectButton_; }
  levelControl& level(int number) { return *levels_[size_t(number - 1)]; }
  juce::Label& projectionLabel() { return projection_; }
  juce::Label& batteryLabel() { return batteryLabel_; }
  battery_icon& batteryIcon() { return batteryIcon_; }
  bool reading() const { return reading_; }
  bool charging() const { return charging_; }
  int animationStep() const { return step_; }
  bool animating() const { return isTimerRunning(); }
  // Software mode is on while its button is.
  bool softwareMode() const { return softwareButton_.getToggleState(); }

  // The mode buttons' algorithm, as a click runs it.
  void hardwareClicked();
  void softwareClicked();
  void soundEffectClicked();

  void paint(juce::Graphics& g) override;
  void resized() override;
  void handleMessage(const juce::Message& message) override;

  // LeftPanelLink
  void deviceLost() override;
  void deviceConnecting() override;
  void deviceReady() override;
  juce::MessageListener& notifications() override { return *this; }

 private:
  void timerCallback() override;
  void showPages(bool hardware, bool software, bool soundPad);
  void setLevelsEnabled(bool enabled);
  void setLibraryPaneEnabled(bool enabled);
  void postToMainPanel(const char* command);
  void showReadingStep();

  std::unique_ptr<hard_panel> hardware_;
  std::unique_ptr<SoftwarePage> software_;
  record_panel recorder_;
  special_voice_panel soundPad_;
  juce::MessageListener* mainPanel_ = nullptr;
  juce::Component* libraryPane_ = nullptr;

  // Looks first: they outlive the controls that use them.
  mode_btn_lookfeel hardwareLook_{images::kHardwareMode};
  mode_btn_lookfeel softwareLook_{images::kSoftwareMode};
  mode_btn_lookfeel soundEffectLook_{images::kSoundEffectMode};
  rotate_slider_look_v3 knobLook_;
  Linear_slider_look faderLook_;
  juce::ToggleButton hardwareButton_;
  juce::ToggleButton softwareButton_;
  juce::ToggleButton soundEffectButton_;
  std::array<std::unique_ptr<levelControl>, 5> levels_;
  juce::Label status_;
  juce::Label projection_;
  juce::Label batteryLabel_;
  battery_icon batteryIcon_;

  // The status display: device found but not yet read, battery charging, and
  // the step 1..6 both animations share on the one 500 ms timer.
  bool reading_ = false;
  bool charging_ = false;
  // The last level the device reported (1..6), 0 before any.
  int batteryLevel_ = 0;
  int step_ = 1;
};

}  // namespace norix::panel
