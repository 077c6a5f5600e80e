#include "control_panel/app/shell_actions.h"

#include "common/ini_file.h"
#include "control_panel/hardware/hard_panel.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/program_folder.h"
#include "common/control_records.h"

namespace norix::panel {

namespace {

// GetPrivateProfileString's buffer for DriverVer: 250 characters and the terminator.
constexpr size_t kDriverVerBuffer = 251;

}  // namespace

VersionReportInputs gatherVersionReport(MainHostWindow* window) {
  VersionReportInputs in;
  in.panelVersion = firstLineOf(programPath(kVersionFile));
  in.system = readSystemVersion();
  in.driverVer =
      ini::getString(programPath(driverInfFor(in.system.major)), "Version", "DriverVer", "", kDriverVerBuffer);
  if (window != nullptr) {
    const DeviceInfoRecord& record = window->hardwarePage().state().deviceInfo();
    const size_t offsets[5] = {info::kName, info::kModel, info::kFirmware, info::kHardware, info::kSerial};
    for (size_t i = 0; i < 5; ++i) in.device[i] = infoText(record, offsets[i]);
    const SoftwarePage& page = window->mainPanel().leftPanel().softwarePage();
    in.friendlyName = page.friendlyName();
    in.driverVersionCode = page.driverVersionCode();
  }
  return in;
}

void exportVersionReport(MainHostWindow* window) {
  const std::string text = composeVersionReport(gatherVersionReport(window));
  const juce::File folder = desktopFolder();
  folder.createDirectory();
  const juce::File file = folder.getChildFile(juce::String::fromUTF8(kVersionReportFile));
  // Bytes as composed: UTF-8 without a byte-order mark, "\r\n" line ends.
  const bool written = file.replaceWithData(text.data(), text.size());
  // The place as this system names it, not a Windows desktop folder.
  showInfoAlert(juce::String::fromUTF8(written ? kVersionReportSavedAt : kVersionReportNotSaved) +
                file.getFullPathName() + juce::String::fromUTF8(kVersionReportSendIt));
}

juce::String aboutText() {
  return juce::String::fromUTF8("Velmo") + juce::String::fromUTF8("控制面板 ") +
         juce::String::fromUTF8(firstLineOf(programPath(kVersionFile)).c_str());
}

void showAbout() { showInfoAlert(juce::String::fromUTF8("关于"), aboutText()); }

}  // namespace norix::panel
