#pragma once
// The binding of the device's HID control library: "hidctrllib.so" in the
// program folder, loaded by full path and never unloaded, each of its six
// exports looked up by name. A missing export stays null and every call site
// skips it; a library that cannot be loaded leaves every export null after
// the debug text "load hidctrllib fail".
#include <string>

#include "outside/hidctrllib/hidctrllib.h"

namespace norix::panel {

inline constexpr char kHidLibraryFile[] = "hidctrllib.so";

struct HidExports {
  InitHidCtrlFunction initHIDCtrl = nullptr;
  SendUiParaFunction SendUIPara = nullptr;
  GetUiParaFunction getUIPara = nullptr;
  GetDeviceInfoFunction getDeviceInfo = nullptr;
  GetUpdateInfoFunction getUpdateInfo = nullptr;
  UpdateTexiaoFunction updateTexiao = nullptr;
};

// Loads the library at `path`. Any ordinary thread (the message thread in the program).
HidExports bindHidLibrary(const std::string& path);

}  // namespace norix::panel
