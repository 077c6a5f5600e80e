#pragma once
// A progress value p of the HID library (0..1000, in tenths of a percent) as
// the firmware update and the effect-sound replacement windows write it:
// p / 10 as a decimal number, with its tenth only when it is not zero
// ("45.3%", "45%").
#include <string>

namespace norix::panel {

inline std::string progressPercentText(int progress) {
  std::string text = std::to_string(progress / 10);
  if (progress % 10 != 0) text += "." + std::to_string(progress % 10);
  return text + "%";
}

}  // namespace norix::panel
