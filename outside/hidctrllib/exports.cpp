// The library's six exports. The library is loaded once by path and never
// unloaded; its state lives in one process-wide HidLibrary whose event thread
// is stopped when the process exits.
#include "outside/hidctrllib/hid_library.h"
#include "outside/hidctrllib/hidctrllib.h"
#include "outside/hidctrllib/report_channel.h"

namespace {

norix::hidctrl::HidLibrary& library() {
  static norix::hidctrl::HidLibrary instance(
      []() -> std::unique_ptr<norix::hidctrl::ReportChannel> { return norix::hidctrl::WireReportChannel::open(); });
  return instance;
}

}  // namespace

#define NORIX_EXPORT __attribute__((visibility("default")))

extern "C" {

NORIX_EXPORT void initHIDCtrl(HidEventCallback callback) { library().init(callback); }

NORIX_EXPORT int SendUIPara(unsigned char* block) { return library().sendUiPara(block); }

NORIX_EXPORT int getUIPara(unsigned char* block) { return library().getUiPara(block); }

NORIX_EXPORT int getDeviceInfo(unsigned char* record) { return library().getDeviceInfo(record); }

NORIX_EXPORT int getUpdateInfo(int32_t* progress, char* firmware, char* hardware, char* description) {
  return library().getUpdateInfo(progress, firmware, hardware, description);
}

NORIX_EXPORT int updateTexiao(int slot, const char* path) { return library().updateTexiao(slot, path); }

}  // extern "C"

// The exports keep the types the panel looks them up with.
static_assert(std::is_same_v<decltype(&initHIDCtrl), InitHidCtrlFunction>);
static_assert(std::is_same_v<decltype(&SendUIPara), SendUiParaFunction>);
static_assert(std::is_same_v<decltype(&getUIPara), GetUiParaFunction>);
static_assert(std::is_same_v<decltype(&getDeviceInfo), GetDeviceInfoFunction>);
static_assert(std::is_same_v<decltype(&getUpdateInfo), GetUpdateInfoFunction>);
static_assert(std::is_same_v<decltype(&updateTexiao), UpdateTexiaoFunction>);
