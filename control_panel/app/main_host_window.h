#pragma once
// MainHostWindow: the control panel's one window. It chooses the layout once
// while it is built, owns main_panel (and with it every page), the audio
// device manager of software mode and the plug-in format manager.
//
// Title bar: close only hides the window (the program stays in the tray);
// maximise opens the firmware update window when an update is offered, and is
// shown only while one is; a double-click in the title bar opens the device
// information window; minimise is ordinary.
//
// Message thread only.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "control_panel/shell/layout.h"
#include "control_panel/app/main_panel.h"
#include "control_panel/software/software_device_manager.h"

namespace norix::panel {

inline constexpr char kApplicationName[] = "Velmo控制面板";
inline constexpr char kApplicationVersion[] = "1.0.0";

class MainHostWindow : public juce::DocumentWindow {
 public:
  // Tests pass the hardware and software pages they want; by default the
  // hardware page binds the HID library.
  explicit MainHostWindow(std::unique_ptr<hard_panel> hardware = nullptr,
                          std::unique_ptr<SoftwarePage> software = nullptr);
  ~MainHostWindow() override;

  main_panel& mainPanel() { return *panel_; }
  hard_panel& hardwarePage() { return panel_->hardwarePage(); }
  juce::AudioDeviceManager& audioDeviceManager() { return deviceManager_; }
  juce::AudioPluginFormatManager& formatManager() { return formatManager_; }

  void closeButtonPressed() override;
  void maximiseButtonPressed() override;
  void mouseDoubleClick(const juce::MouseEvent& event) override;
  // The content fills the window below the title bar, edge to edge.
  juce::BorderSize<int> getBorderThickness() override { return {}; }
  // main_panel keeps its own size (wider than the window) below the title bar.
  void resized() override;

  bool updateButtonShown() const;
  // The title-bar buttons are made anew when the look changes; the update button keeps its state.
  void lookAndFeelChanged() override;

 private:
  void showUpdateButton(bool shown);

  bool updateShown_ = false;

  SoftwareDeviceManager deviceManager_;
  juce::AudioPluginFormatManager formatManager_;
  main_panel* panel_ = nullptr;  // owned as the content component
};

// [pset] pmode of set.ini and the primary display's density.
LayoutKind chooseLayoutForThisScreen();

}  // namespace norix::panel
