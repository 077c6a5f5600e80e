#pragma once
// main_panel: the content of the main window, (layout 0 + layout 2) wide and
// layout 1 high, so its side area stays outside the window until the
// software-effect page widens the window. It holds left_panel, always
// visible, and the effect library pane in the side area, hidden at start. It
// builds the software page, which owns the effect workspace, with itself as
// the page's host. It starts and stops software mode: "start soft" opens the
// ASIO driver as the audio device and has the page's workspace load the
// effect, "stop soft" closes the device.
//
// Messages handled: "start soft", "stop soft", "show effect list".
// Message thread only.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "control_panel/library/effect_list.h"
#include "control_panel/app/left_panel.h"
#include "control_panel/software/software_mode_host.h"

namespace norix::panel {

inline constexpr char kAsioDriverName[] = "norixAudioDriverasioPro";
inline constexpr char kAudioDeviceStateKey[] = "audioDeviceState";
inline constexpr char kAsioMissingText[] =
    "找不到ASIO驱动,请联系Velmo客服;或者先退出杀毒软件和Velmo面板,再管理员身份运行安装目录的 ASIO修复.bat 自行修复.";
// Software mode asks for this many channels each way; the driver gives what it has.
inline constexpr int kSoftwareChannels = 256;

// The per-user settings file of the application (recent effects, the audio
// device state); a file of the same options when no application object runs.
juce::PropertiesFile* userSettings();

class main_panel : public juce::Component, public juce::MessageListener, private SoftwareModeHost {
 public:
  main_panel(juce::AudioDeviceManager& devices, juce::AudioPluginFormatManager& formats,
             std::unique_ptr<hard_panel> hardware = nullptr, std::unique_ptr<SoftwarePage> software = nullptr);
  ~main_panel() override;

  left_panel& leftPanel() { return left_; }
  hard_panel& hardwarePage() { return left_.hardwarePage(); }
  effect_list& effectLibraryPane() { return library_; }
  juce::AudioDeviceManager& audioDevices() { return devices_; }

  void resized() override;
  void handleMessage(const juce::Message& message) override;

  // SoftwareModeHost: "start soft" and "stop soft" as direct actions.
  void startSoft(std::function<void()> then = {}) override;
  void stopSoft() override;

 private:
  juce::MessageListener& mainQueue() override { return *this; }
  void stopRecording() override;
  bool softwareModeSelected() override;

  juce::AudioDeviceManager& devices_;
  left_panel left_;
  // The effect library beside the software page.
  effect_list library_;
};

}  // namespace norix::panel
