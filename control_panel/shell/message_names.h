#pragma once
// The command texts of the panel's notifications (my_message.h), declared
// once for senders and receivers; no JUCE, so the panel's logic posts them too.

namespace norix::panel {

// Every command text the panel posts, by its receiver.
// The hardware page, from the HID library's callback thread: the code as argument.
inline constexpr char kHidCallback[] = "hid_callback";
// From the hardware page to left_panel and the open settings windows: the block changed.
inline constexpr char kNewPara[] = "hard_have_new_para";
// To the device information window (no argument) and the software page ("ON", "OFF", "Connect").
inline constexpr char kNewDeviceInfo[] = "hard_have_new_device_info";
// To the firmware update and special-effect windows: the library's progress changed.
inline constexpr char kNewProcess[] = "hard_have_new_process";
// To left_panel: the battery level "0".."6", charging on and off.
inline constexpr char kBatteryPara[] = "hard_have_battery_para";
inline constexpr char kChargeOn[] = "hard_have_charge_para_on";
inline constexpr char kChargeOff[] = "hard_have_charge_para_off";
// To the sound pad's grid: play a sound by name or by path, stop, reload the
// sound folder, redraw the buttons.
inline constexpr char kPlay[] = "play";
inline constexpr char kPlayPath[] = "play_path";
inline constexpr char kStopPlay[] = "stop_play";
inline constexpr char kReloadAllSounds[] = "reload all sounds";
inline constexpr char kRefreshButtons[] = "refresh buttons";
// The effect library pane's own queue and the effect label.
inline constexpr char kChangeCategory[] = "change category";
inline constexpr char kSetEffectLabel[] = "set effect label";
inline constexpr char kLoadNewEffect[] = "load new effect";
inline constexpr char kShowDownloadSuccess[] = "show download success";
inline constexpr char kShowDownloadFail[] = "show download fail";
inline constexpr char kShowDownloadSaveFail[] = "show download save fail";
// To main_panel from the software page.
inline constexpr char kStartSoft[] = "start soft";
inline constexpr char kStopSoft[] = "stop soft";
inline constexpr char kShowEffectList[] = "show effect list";
// To the effect workspace.
inline constexpr char kLoadDefault[] = "load default";
inline constexpr char kUnload[] = "unload";

}  // namespace norix::panel
