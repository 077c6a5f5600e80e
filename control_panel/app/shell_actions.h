#pragma once
// What the tray menu does besides quitting: the version report and the about box.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/shell/user_folders.h"
#include "control_panel/shell/version_report.h"

namespace norix::panel {

class MainHostWindow;

// The report's inputs from the program folder, the hardware page (when the
// window exists) and this system.
VersionReportInputs gatherVersionReport(MainHostWindow* window);
// Writes "版本信息.txt" to the desktop (UTF-8, no byte-order mark) and shows where it is.
// A failure to write is not reported: the alert is shown in every case.
void exportVersionReport(MainHostWindow* window);

// "关于": "Velmo" + "控制面板 " + the first line of current_version.txt.
juce::String aboutText();
void showAbout();

}  // namespace norix::panel
