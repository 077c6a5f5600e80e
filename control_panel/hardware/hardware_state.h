#pragma once
// What hard_panel knows of the device and how the HID library's events change
// it: the one shared UiParaBlock, the DeviceInfoRecord and UpdateInfo, the
// derived version numbers and model, connectionState, the change pattern every
// control uses, and the handling of the eight events with the notifications
// they send. The pages the notifications reach are behind HardwareEventSink,
// which hard_panel implements.
//
// Message thread only, except that writers of the block hold parameterLock.
#include <functional>
#include <string>

#include "control_panel/hardware/hid_binding.h"
#include "control_panel/hardware/para_block.h"

namespace norix::panel {

enum class ConnectionState : int { Absent = 0, Connecting = 1, Ready = 2 };

// What the events do outside the state. Each names the part of the program it reaches.
class HardwareEventSink {
 public:
  virtual ~HardwareEventSink() = default;
  // hard_panel: refresh its controls from the block, enable itself, pass
  // "hard_have_new_para" to its parent page and to every open settings window
  // and enable their contents.
  virtual void refreshPage() = 0;
  virtual void disablePage() = 0;
  // hard_panel: adapt to the model after a record was read; then repaint.
  virtual void adaptToModel() = 0;
  virtual void repaintPage() = 0;
  // The main window's update (maximise) button: shown and enabled, or hidden and disabled.
  virtual void showUpdateButton(bool shown) = 0;
  // "hard_have_new_device_info" without argument to the device information window, if open.
  virtual void notifyDeviceInfoWindow() = 0;
  // "hard_have_new_device_info" with "ON", "OFF" or "Connect" to the software page.
  virtual void notifySoftwarePage(const std::string& argument) = 0;
  // The software page's activate operation (it opens the control device); false on failure.
  virtual bool activateSoftwarePage() = 0;
  // An information alert titled "提示".
  virtual void showAlert(const std::string& text) = 0;
  // left_panel's operations and notifications.
  virtual void leftPanelDeviceLost() = 0;
  virtual void leftPanelDeviceConnecting() = 0;
  virtual void leftPanelDeviceReady() = 0;
  virtual void notifyLeftPanel(const std::string& command, const std::string& argument) = 0;
  // Of the open settings windows: disable the contents of the reverb, EQ,
  // bass/treble, electric voice, common-effect and firmware update windows and
  // close the special-effect and advanced windows.
  virtual void settingsWindowsDeviceLost() = 0;
  // "hard_have_new_process" to the firmware update and special-effect windows, if open.
  virtual void notifyProgress() = 0;
};

class HardwareState {
 public:
  HardwareState(HidExports exports, HardwareEventSink& sink);

  // hidCallback's code, on the message thread; only the low byte counts.
  void handleEvent(int code);

  // The change pattern: under parameterLock, copy the block, let `write` change
  // the copy, and when any of the 197 bytes differs store it and send it
  // (when SendUIPara is bound). true when the block changed.
  bool change(const std::function<void(UiParaBlock&)>& write);
  // "set to hard" / "set to soft": byte 45 = 0 / 1 and a send without comparison.
  void setOperatingMode(bool software);

  // The shared block; read it under parameterLock when another writer may be active.
  UiParaBlock& block() { return block_; }
  const DeviceInfoRecord& deviceInfo() const { return info_; }
  const UpdateInfo& updateInfo() const { return update_; }
  ConnectionState connectionState() const { return state_; }
  int firmwareVersionNumber() const { return firmwareVersion_; }
  int hardwareVersionNumber() const { return hardwareVersion_; }
  bool olderR700() const;
  const HidExports& exports() const { return exports_; }
  // hard_panel binds the library at the end of its construction.
  void setExports(HidExports exports) { exports_ = exports; }

 private:
  void deviceLost();
  void deviceInfoReady();
  void parametersChanged();
  void batteryReport();
  void updateProgress();
  void updateOffer();
  void deviceArrived();
  void chargeReport();
  void readBlock();
  void readUpdateInfo();
  void send(UiParaBlock& block);

  HidExports exports_;
  HardwareEventSink& sink_;
  UiParaBlock block_{};
  DeviceInfoRecord info_{};
  UpdateInfo update_;
  ConnectionState state_ = ConnectionState::Absent;
  int firmwareVersion_ = kUnreadVersionNumber;
  int hardwareVersion_ = kUnreadVersionNumber;
};

// deviceType: the model text (UTF-8) of the device last read, process-wide,
// read by every page that varies by model. Message thread.
const std::string& deviceType();
void setDeviceType(std::string type);

}  // namespace norix::panel
