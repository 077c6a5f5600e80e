#pragma once
// The six exports of the device's HID control library, as the control panel
// looks them up by name in "hidctrllib.so" of its program folder. The panel
// includes this header for the function types only; it never links the
// library.
//
// Events reach the panel through the callback given to initHIDCtrl, on the
// library's own thread; only the low byte of the code means anything:
//   1 device lost, 2 device information ready, 3 parameters changed,
//   4 battery report, 5 update progress, 6 update offer, 7 device arrived,
//   8 charge report.
#include <cstdint>

extern "C" {

typedef int (*HidEventCallback)(int event);

// Called once, right after the library is bound: starts watching for the device.
typedef void (*InitHidCtrlFunction)(HidEventCallback callback);
// Sends the 197-byte parameter block; the result is only printed by the panel.
typedef int (*SendUiParaFunction)(unsigned char* block);
// Fills 197 bytes with the device's current parameter block (zeros without a device).
typedef int (*GetUiParaFunction)(unsigned char* block);
// Fills 250 bytes with the device information record (zeros without a device).
typedef int (*GetDeviceInfoFunction)(unsigned char* record);
// The update offer and progress: progress, firmware version (20 bytes),
// hardware version (20 bytes), description (1024 bytes).
typedef int (*GetUpdateInfoFunction)(int32_t* progress, char* firmware, char* hardware, char* description);
// Downloads the effect sound at `path` (system ANSI code page) into slot 1..9;
// 1 when the download has started, anything else is failure.
typedef int (*UpdateTexiaoFunction)(int slot, const char* path);

}  // extern "C"

namespace norix::hidctrl {

enum HidEvent : int {
  DeviceLost = 1,
  DeviceInfoReady = 2,
  ParametersChanged = 3,
  BatteryReport = 4,
  UpdateProgress = 5,
  UpdateOffer = 6,
  DeviceArrived = 7,
  ChargeReport = 8,
};

inline constexpr char kInitHidCtrlName[] = "initHIDCtrl";
inline constexpr char kSendUiParaName[] = "SendUIPara";
inline constexpr char kGetUiParaName[] = "getUIPara";
inline constexpr char kGetDeviceInfoName[] = "getDeviceInfo";
inline constexpr char kGetUpdateInfoName[] = "getUpdateInfo";
inline constexpr char kUpdateTexiaoName[] = "updateTexiao";

}  // namespace norix::hidctrl
