/*
 * Collects version facts from the program folder, the operating system and the open window, has
 * them composed into one text, and writes that to the desktop. exportVersionReport drives the
 * sequence: gatherVersionReport fills the inputs, composeVersionReport turns them into text, and
 * an alert follows the write. The about box stands apart and reads the panel's version file again
 * by itself.
 */
#include "control_panel/app/shell_actions.h"

#include "common/ini_file.h"
#include "control_panel/hardware/hard_panel.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/program_folder.h"
#include "common/control_records.h"
#include "control_panel/software/soft_panel.h"

namespace norix::panel {

namespace {

// GetPrivateProfileString's buffer for DriverVer: 250 characters and the terminator.
constexpr size_t kDriverVerBuffer = 251;

}  // namespace

VersionReportInputs gatherVersionReport(MainHostWindow* window) {
  VersionReportInputs in;
  in.panelVersion = firstLineOf(programPath(kVersionFile));
  in.system = readSystemVersion();
  // The major version read just above picks the INF file, so the system has to be queried first.
  in.driverVer =
      ini::getString(programPath(driverInfFor(in.system.major)), "Version", "DriverVer", "", kDriverVerBuffer);
  if (window != nullptr) {
    const DeviceInfoRecord& record = window->hardwarePage().state().deviceInfo();
    const size_t offsets[5] = {info::kName, info::kModel, info::kFirmware, info::kHardware, info::kSerial};
    for (size_t i = 0; i < 5; ++i) in.device[i] = infoText(record, offsets[i]);
    // The software page may be of another type; the cast then gives null, and the friendly name
    // and version code keep their defaults.
    if (auto* page = dynamic_cast<soft_panel*>(&window->mainPanel().leftPanel().softwarePage())) {
      in.friendlyName = page->friendlyName();
      if (page->statusValid()) in.driverVersionCode = page->statusWord(norix::StatusRecord::kVersionCode);
    }
  }
  return in;
}

void exportVersionReport(MainHostWindow* window) {
  const std::string text = composeVersionReport(gatherVersionReport(window));
  const juce::File folder = desktopFolder();
  // The folder is created first because writing a file does not create its parent folder.
  folder.createDirectory();
  const juce::File file = folder.getChildFile(juce::String::fromUTF8(kVersionReportFile));
  // Bytes as composed: UTF-8 without a byte-order mark, "\r\n" line ends.
  file.replaceWithData(text.data(), text.size());
  showInfoAlert(juce::String::fromUTF8(kVersionReportSaved));
}

juce::String aboutText() {
  return juce::String::fromUTF8("Velmo") + juce::String::fromUTF8("控制面板 ") +
         juce::String::fromUTF8(firstLineOf(programPath(kVersionFile)).c_str());
}

void showAbout() { showInfoAlert(juce::String::fromUTF8("关于"), aboutText()); }

}  // namespace norix::panel
