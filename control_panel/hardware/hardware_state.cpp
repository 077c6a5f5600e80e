/*
 * Turns the HID library's event codes into changes of the held device data and calls on the sink.
 * An event typically reads fresh data through an exported function, updates the connection state,
 * then notifies the pages, so they find the new data in place. Edits go the other way: they are
 * written to the shared block under parameterLock and sent to the device. Exports that are not
 * bound are skipped, so the remaining steps of an event may run on data read earlier.
 */
#include "control_panel/hardware/hardware_state.h"

#include <cstdio>

#include "control_panel/shell/parameter_lock.h"
#include "control_panel/shell/message_names.h"

namespace norix::panel {

namespace {

std::string& typeText() {
  static std::string type;
  return type;
}

constexpr char kOpenDeviceFailed[] = "打开设备失败，请重新拔插设备";

}  // namespace

const std::string& deviceType() { return typeText(); }
void setDeviceType(std::string type) { typeText() = std::move(type); }

HardwareState::HardwareState(HidExports exports, HardwareEventSink& sink) : exports_(exports), sink_(sink) {}

bool HardwareState::olderR700() const { return isOlderR700(deviceType(), hardwareVersion_); }

void HardwareState::handleEvent(int code) {
  // The mask drops the higher bits: 0x0107 is handled as 7, and -1 becomes 255, which is ignored.
  switch (code & 0xFF) {
    case 1:
      return deviceLost();
    case 2:
      return deviceInfoReady();
    case 3:
      return parametersChanged();
    case 4:
      return batteryReport();
    case 5:
      return updateProgress();
    case 6:
      return updateOffer();
    case 7:
      return deviceArrived();
    case 8:
      return chargeReport();
    default:
      return;
  }
}

// The library's result is only printed, so callers do not learn of a failed send. The flush is
// needed because the text has no newline.
void HardwareState::send(UiParaBlock& block) {
  if (exports_.SendUIPara == nullptr) return;
  const int result = exports_.SendUIPara(block.data());
  std::printf("%d", result);
  std::fflush(stdout);
}

// Setting a byte to the value it already holds returns false and sends nothing. True means the
// block changed, not that the device took it. The lock is held while `write` runs and during the
// send.
bool HardwareState::change(const std::function<void(UiParaBlock&)>& write) {
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  UiParaBlock copy = block_;
  write(copy);
  if (copy == block_) return false;
  block_ = copy;
  send(block_);
  return true;
}

void HardwareState::setOperatingMode(bool software) {
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  block_[para::kOperatingMode] = software ? 1 : 0;
  send(block_);
}

void HardwareState::readBlock() {
  if (exports_.getUIPara == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(parameterLock());
  exports_.getUIPara(block_.data());
}

// The state becomes Absent only after the notifications, so a sink that asks for it meanwhile gets
// the earlier one. The version numbers and deviceType keep the last device's values.
void HardwareState::deviceLost() {
  info_.fill(0);
  {
    std::lock_guard<std::recursive_mutex> lock(parameterLock());
    block_.fill(0);
  }
  update_.clearTexts();
  sink_.showUpdateButton(false);
  sink_.notifyDeviceInfoWindow();
  sink_.notifySoftwarePage("OFF");
  sink_.leftPanelDeviceLost();
  sink_.disablePage();
  sink_.settingsWindowsDeviceLost();
  state_ = ConnectionState::Absent;
}

void HardwareState::deviceInfoReady() {
  state_ = ConnectionState::Ready;
  if (exports_.getDeviceInfo == nullptr) return;
  exports_.getDeviceInfo(info_.data());
  // Versions and model are stored before any sink call, since adaptToModel and olderR700 depend on
  // them.
  firmwareVersion_ = versionNumber(info_, info::kFirmware);
  hardwareVersion_ = versionNumber(info_, info::kHardware);
  setDeviceType(infoText(info_, info::kModel));
  sink_.leftPanelDeviceReady();
  if (!sink_.activateSoftwarePage()) sink_.showAlert(kOpenDeviceFailed);
  sink_.notifyDeviceInfoWindow();
  sink_.adaptToModel();
  sink_.repaintPage();
}

// Without getUIPara the block is not read, but the page still refreshes from
// what it holds and a connecting device still becomes ready.
void HardwareState::parametersChanged() {
  readBlock();
  sink_.refreshPage();
  // Only the first report after an arrival announces the device; later ones just refresh the page.
  if (state_ == ConnectionState::Connecting) {
    state_ = ConnectionState::Ready;
    sink_.notifyDeviceInfoWindow();
    sink_.notifySoftwarePage("ON");
    sink_.leftPanelDeviceReady();
  }
}

void HardwareState::batteryReport() {
  readBlock();
  const uint8_t battery = block_[para::kBattery];
  // Zero bypasses batteryLevel and leaves the page unrefreshed.
  if (battery == 0) {
    sink_.notifyLeftPanel(kBatteryPara, "0");
    return;
  }
  sink_.notifyLeftPanel(kBatteryPara, std::to_string(batteryLevel(battery)));
  sink_.refreshPage();
}

// Without getUpdateInfo only the reads are skipped.
void HardwareState::updateProgress() {
  readUpdateInfo();
  sink_.notifyProgress();
}

void HardwareState::updateOffer() {
  // Clearing first keeps an earlier offer's texts from surviving when nothing is read.
  update_.clearTexts();
  readUpdateInfo();
  sink_.showUpdateButton(true);
}

void HardwareState::readUpdateInfo() {
  if (exports_.getUpdateInfo == nullptr) return;
  exports_.getUpdateInfo(&update_.progress, update_.firmware.data(), update_.hardware.data(),
                         update_.description.data());
}

void HardwareState::deviceArrived() {
  // A repeated arrival while Connecting or Ready is ignored, so it cannot set a ready device back.
  if (state_ != ConnectionState::Absent) return;
  state_ = ConnectionState::Connecting;
  sink_.notifyDeviceInfoWindow();
  sink_.notifySoftwarePage("Connect");
  sink_.leftPanelDeviceConnecting();
}

void HardwareState::chargeReport() {
  readBlock();
  sink_.notifyLeftPanel(block_[para::kChargeState] == para::kChargingState ? kChargeOn
                                                                              : kChargeOff,
                        "");
}

}  // namespace norix::panel
