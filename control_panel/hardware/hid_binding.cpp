/*
 * Loads the HID control library and fills a HidExports with the addresses found by name, leaving
 * null for whatever is absent.
 */
#include "control_panel/hardware/hid_binding.h"

#include <dlfcn.h>

#include "common/debug_output.h"

namespace norix::panel {

namespace {

// Function is deduced from the field passed as `out`, and the cast checks nothing, so the field's
// declared type must match the export's real signature.
template <typename Function>
void lookUp(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

HidExports bindHidLibrary(const std::string& path) {
  HidExports exports;
  // Never closed: the library's thread and callback live as long as the program.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    debugOutput("load hidctrllib fail");
    return exports;
  }
  lookUp(library, hidctrl::kInitHidCtrlName, exports.initHIDCtrl);
  lookUp(library, hidctrl::kSendUiParaName, exports.SendUIPara);
  lookUp(library, hidctrl::kGetUiParaName, exports.getUIPara);
  lookUp(library, hidctrl::kGetDeviceInfoName, exports.getDeviceInfo);
  lookUp(library, hidctrl::kGetUpdateInfoName, exports.getUpdateInfo);
  lookUp(library, hidctrl::kUpdateTexiaoName, exports.updateTexiao);
  return exports;
}

}  // namespace norix::panel
