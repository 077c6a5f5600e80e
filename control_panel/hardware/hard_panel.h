#pragma once
// hard_panel: the hardware-mode page of the main window. It owns the shared
// UiParaBlock, DeviceInfoRecord and UpdateInfo (through HardwareState), binds
// the HID library at the end of its construction, and handles the library's
// events on the message thread: hidCallback only posts "hid_callback" here.
//
// The parts of the program its events reach are links that those parts set
// when they exist (left_panel, the software page, the settings windows, the
// main window's update button); a link not set is skipped.
//
// Messages handled: "hid_callback" (argument: the event code), "set to hard",
// "set to soft". Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "control_panel/hardware/hardware_state.h"

namespace norix::panel {

// left_panel as hard_panel's events use it.
class LeftPanelLink {
 public:
  virtual ~LeftPanelLink() = default;
  virtual void deviceLost() = 0;
  virtual void deviceConnecting() = 0;
  virtual void deviceReady() = 0;
  virtual juce::MessageListener& notifications() = 0;
};

// The software page (soft_panel) as hard_panel's events use it.
class SoftwarePageLink {
 public:
  virtual ~SoftwarePageLink() = default;
  // Opens the control device; false on failure.
  virtual bool activate() = 0;
  virtual juce::MessageListener& notifications() = 0;
};

// The settings windows hard_panel opens, each set while open.
enum class SettingsWindow : int {
  Reverb,
  Eq,
  BassTreble,
  Texiao,
  Update,
  Tone,
  CommonEffect,
  DeviceInfo,
  Advanced,
  Count,
};

class SettingsWindowLink {
 public:
  virtual ~SettingsWindowLink() = default;
  virtual juce::MessageListener& notifications() = 0;
  virtual void setContentsEnabled(bool enabled) = 0;
  virtual void closeWindow() = 0;
};

// The switches of the page: its text, layout entry and block byte. "充电"
// names its byte through chargeByte(), as it depends on the model.
struct HardSwitch {
  const char* text;
  int layoutEntry;
  size_t byte;
};

class hard_panel : public juce::Component,
                   public juce::MessageListener,
                   public juce::KeyListener,
                   private HardwareEventSink {
 public:
  // Binds the HID library of the program folder.
  hard_panel();
  // Uses the given exports instead (tests).
  explicit hard_panel(HidExports exports);
  ~hard_panel() override;

  HardwareState& state() { return state_; }

  void setLeftPanel(LeftPanelLink* link) { leftPanel_ = link; }
  void setSoftwarePage(SoftwarePageLink* link) { softwarePage_ = link; }
  void setSettingsWindow(SettingsWindow which, SettingsWindowLink* link) { windows_[size_t(which)] = link; }
  SettingsWindowLink* settingsWindow(SettingsWindow which) const { return windows_[size_t(which)]; }
  // The main window's update button: shown and enabled on an offer, hidden and disabled on loss.
  void setUpdateButtonHandler(std::function<void(bool shown)> handler) { updateButton_ = std::move(handler); }

  // Opens a settings window at `topLeft` (screen coordinates, already placed
  // by this page relative to the clicked button), runs it modally and clears
  // the window's link when it closes. Each opener is set by the window's own
  // code; a window without an opener does not open.
  using WindowOpener = std::function<void(hard_panel& page, juce::Point<int> topLeft)>;
  void setWindowOpener(SettingsWindow which, WindowOpener opener) { openers_[size_t(which)] = std::move(opener); }
  // The two windows the main window's title bar opens: the device information
  // window at the "原声" button's x, y - 19 and the update window (only while
  // an update is offered) at x + 5, y - 19. false when nothing was opened.
  bool openDeviceInfoWindow();
  bool openUpdateWindow();
  // Where a settings window opened from this page goes (screen coordinates),
  // from the screen position of the button that opens it, the layout in use
  // and the model.
  juce::Point<int> settingsWindowPlace(SettingsWindow which) const;
  // Opens a settings window of the page's buttons and Ctrl+K; false when it has no opener.
  bool openSettingsWindow(SettingsWindow which);

  // "hard_have_new_para" to left_panel, for a window that sent a byte the main page shows.
  void passNewParaToLeftPanel();
  // The 自定义 caption from the shared block, for a window that replaced the
  // custom scene: the device's next report may be a while.
  void showCustomSceneName();

  // The block byte of "充电": 44 on an older R700, else 38.
  size_t chargeByte() const;

  // The controls, for the panel's tests and the windows that sit beside them.
  juce::ToggleButton& sceneButton(int scene) { return *scenes_[size_t(scene)]; }
  juce::Label& sceneCaption(int scene) { return *captions_[size_t(scene)]; }
  juce::TextButton& settingsButton(SettingsWindow which);
  // The switches in the order of hardSwitches(); "48V" is the last.
  juce::ToggleButton& switchToggle(size_t index) { return *switches_[index]; }
  juce::ToggleButton& phoneStandardToggle() { return phoneStandard_; }
  juce::ToggleButton& phantomToggle() { return *switches_.back(); }
  juce::ComboBox& noiseReductionList() { return noiseReduction_; }
  juce::ComboBox& duckingList() { return ducking_; }
  static std::span<const HardSwitch> hardSwitches();

  void paint(juce::Graphics& g) override;
  void resized() override;
  void parentHierarchyChanged() override;
  void handleMessage(const juce::Message& message) override;
  // Ctrl+K opens the advanced window.
  bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;
  using juce::Component::keyPressed;

 private:
  void bind(HidExports exports);
  void buildControls();
  juce::Point<int> sceneButtonScreenPosition() const;
  juce::Point<int> buttonScreenPosition(const juce::Component& button) const;
  void sceneClicked(int scene);
  void switchClicked(size_t index);
  void phoneStandardClicked();
  void listChanged(juce::ComboBox& list, size_t byte);
  // "混响设置" and "常用效果设置" follow the scene: disabled under "原声".
  void enableSceneButtons();
  void setPhoneStandardText(bool hongKong);
  void setSceneButtons(int scene);

  // HardwareEventSink
  void refreshPage() override;
  void disablePage() override;
  void adaptToModel() override;
  void repaintPage() override;
  void showUpdateButton(bool shown) override;
  void notifyDeviceInfoWindow() override;
  void notifySoftwarePage(const std::string& argument) override;
  bool activateSoftwarePage() override;
  void showAlert(const std::string& text) override;
  void leftPanelDeviceLost() override;
  void leftPanelDeviceConnecting() override;
  void leftPanelDeviceReady() override;
  void notifyLeftPanel(const std::string& command, const std::string& argument) override;
  void settingsWindowsDeviceLost() override;
  void notifyProgress() override;

  HardwareState state_;
  LeftPanelLink* leftPanel_ = nullptr;
  SoftwarePageLink* softwarePage_ = nullptr;
  std::array<SettingsWindowLink*, size_t(SettingsWindow::Count)> windows_{};
  std::function<void(bool)> updateButton_;
  std::array<WindowOpener, size_t(SettingsWindow::Count)> openers_;

  // Looks first: they outlive the controls that use them.
  std::vector<std::unique_ptr<juce::LookAndFeel>> looks_;
  std::array<std::unique_ptr<juce::ToggleButton>, 5> scenes_;
  std::array<std::unique_ptr<juce::Label>, 5> captions_;
  std::vector<std::pair<SettingsWindow, std::unique_ptr<juce::TextButton>>> settingsButtons_;
  std::vector<std::unique_ptr<juce::ToggleButton>> switches_;
  juce::ToggleButton phoneStandard_;
  juce::ComboBox noiseReduction_;
  juce::ComboBox ducking_;
  // R7S and R6S: the phone standard toggle sits at its second place and "48V" shows.
  bool phantomModel_ = false;
  juce::Component::SafePointer<juce::Component> keyTarget_;
};

// The HID library's event callback: posts "hid_callback" with the code to the
// hard_panel that bound the library. Any thread; nothing once that page is gone.
int hidCallback(int code);

}  // namespace norix::panel
