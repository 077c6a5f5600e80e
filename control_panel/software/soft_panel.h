#pragma once
// soft_panel: the page shown while the device works in software-effect mode.
// It owns its own control device for the kernel driver and uses it for the
// routing preset of the mode, the sample rate, the buffer sizes and the voice
// filter, keeps a copy of the driver's routing table and of its status, and
// polls the status (500 ms after activation, then every 100 ms) to shut the
// software mode down when the device goes away. It holds mode_panel,
// effect_panel and format_panel, and owns the effect workspace of software
// mode (a plain object, nothing of it shown), into which the host's "start
// soft" and the effect library load their effects (effectLoader()).
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <string>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/routing_table.h"
#include "control_panel/software/mode_panel.h"
#include "control_panel/software/software_page.h"
#include "control_panel/software/effect_panel.h"
#include "control_panel/software/format_panel.h"
#include "control_panel/software/graph_document.h"

namespace norix::panel {

inline constexpr int kFirstPollMs = 500;
// The control device refused the device folder (or its socket) because it is
// not this user's own or others may write to it: the alert says so, names the
// folder and what to do.
inline constexpr char kDeviceFolderRefused[] = "声卡的设备文件夹 ";
inline constexpr char kDeviceFolderRefusedAdvice[] =
    " 不是您自己的(它属于其他用户,或其他用户也能写入),为了安全,面板没有使用其中的声卡。\n"
    "请把环境变量 XDG_RUNTIME_DIR 设为您自己的文件夹,或删除这个文件夹后重新启动 norixd 和面板。";
inline constexpr int kPollMs = 100;

// The cells the two routing presets set, with their values.
struct PresetCell {
  size_t cell;
  uint32_t hardware;
  uint32_t software;
};
extern const std::array<PresetCell, 14> kRoutingPresetCells;

class soft_panel : public juce::Component, public juce::MessageListener, private juce::Timer, public SoftwarePage {
 public:
  // The workspace plays on `devices` with plug-ins of `formats`, its recent
  // effects in `settings` (may be null). `runtimeDir` empty: the default device directory.
  soft_panel(SoftwareModeHost& host, juce::AudioPluginFormatManager& formats, juce::AudioDeviceManager& devices,
             juce::PropertiesFile* settings, std::string runtimeDir = {});
  ~soft_panel() override;

  // SoftwarePage
  juce::Component& component() override { return *this; }
  mode_panel& modeStrip() override { return mode_; }
  bool deviceOpen() const override { return device_.isOpen(); }
  void applyPreset(bool software) override;
  void setStartToggle(bool on) override { effects_.setStart(on, juce::dontSendNotification); }
  juce::MessageListener* effectLabelTarget() override { return &effects_; }
  juce::MessageListener* effectLoader() override { return &workspace_.editor(); }
  SoftwareModeHost& host() const { return host_; }
  void closeEffectList() override { effects_.closeEffectList(); }
  void setEffectListEnabled(bool enabled) override { effects_.effectListButton().setEnabled(enabled); }
  void setPlaybackLoopback(bool on) override;
  void setVoiceFilter(bool on) override;
  void setEffectToDeviceOutput(bool on) override;
  // SoftwarePageLink: false when the control device does not open.
  bool activate() override;
  juce::MessageListener& notifications() override { return *this; }

  // format_panel's requests: whether the driver took them; values out of range
  // are refused before anything is sent.
  bool setSampleRate(int hz);
  bool setAsioBuffer(int frames);
  bool setUsbBuffer(int ms);

  bool statusValid() const { return statusValid_; }
  uint32_t statusWord(int word) const { return status_[size_t(word)]; }
  const RoutingTable& routing() const { return routing_; }
  // The control device's friendly name ("" before it was found).
  std::string friendlyName() const override { return device_.friendlyName(); }
  std::optional<uint32_t> driverVersionCode() const override {
    if (!statusValid_) return std::nullopt;
    return status_[size_t(StatusRecord::kVersionCode)];
  }
  bool polling() const { return isTimerRunning(); }

  effect_panel& effects() { return effects_; }
  format_panel& formats() { return formats_; }
  GraphDocumentComponent& workspace() { return workspace_; }

  void paint(juce::Graphics& g) override;
  void resized() override;
  void handleMessage(const juce::Message& message) override;

 private:
  void openDevice();
  bool readRouting();
  bool writeRouting();
  bool readStatus();
  int formatSet(int32_t item, int32_t value);
  void setCellPair(size_t first, size_t second, bool on);
  void refreshStrips();
  void timerCallback() override;

  SoftwareModeHost& host_;
  // The folder the control device looks in, as the user would find it.
  std::string runtimeFolder_;
  ControlDevice device_;
  // The refusal last told to the user; cleared by an open that succeeds.
  std::string toldRefusal_;
  RoutingTable routing_{};
  std::array<uint32_t, 10> status_{};
  bool statusValid_ = false;

  mode_panel mode_;
  effect_panel effects_;
  format_panel formats_;
  // After effects_, its label: it goes first.
  GraphDocumentComponent workspace_;
};

}  // namespace norix::panel
