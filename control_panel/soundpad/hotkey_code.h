#pragma once
// HotkeyCode: a sound's global hotkey as the original platform stores it, the
// Windows virtual-key code of the key in bits 16..31 and the modifiers in bits
// 0..2 (Alt, Ctrl, Shift); 0 is no hotkey. One table maps X key symbols to
// those virtual-key codes for every path that meets keys (the observer sees X
// key symbols; the framework's key codes on this platform are made from them).
//
// No framework and no display; any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace norix::panel {

using HotkeyCode = uint32_t;

inline constexpr HotkeyCode kHotkeyAlt = 1u << 0;
inline constexpr HotkeyCode kHotkeyCtrl = 1u << 1;
inline constexpr HotkeyCode kHotkeyShift = 1u << 2;
inline constexpr int kHotkeyKeyShift = 16;

// Windows virtual-key codes the sound pad names.
inline constexpr uint32_t kVkNumpad0 = 0x60;
inline constexpr uint32_t kVkNumpad1 = 0x61;
inline constexpr uint32_t kVkNumpad9 = 0x69;
inline constexpr uint32_t kVkF1 = 0x70;

inline constexpr uint32_t hotkeyKey(HotkeyCode code) { return code >> kHotkeyKeyShift; }
inline constexpr HotkeyCode hotkeyOf(uint32_t virtualKey, bool alt, bool ctrl, bool shift) {
  return (virtualKey << kHotkeyKeyShift) | (alt ? kHotkeyAlt : 0) | (ctrl ? kHotkeyCtrl : 0) | (shift ? kHotkeyShift : 0);
}

// The virtual-key code of an X key symbol, or 0 for a key without one. Letters
// of either case give the capital's code, as the key does on Windows.
uint32_t virtualKeyOfKeysym(uint32_t keysym);

// One key-down as X reports it: the key's symbols without and with Shift
// (levels 0 and 1 of its first group) and the modifiers held at that moment.
struct KeyDown {
  uint32_t baseKeysym = 0;
  uint32_t shiftedKeysym = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool numLock = false;
};

// The code an ordinary key-down gives, as the low-level keyboard hook builds
// it. nullopt for a system key-down (Alt held without Ctrl: Windows reports
// those apart and they trigger nothing) and for keys without a virtual-key code.
// A keypad digit key is the keypad digit when Num Lock and Shift differ, else
// its navigation key, as on Windows.
std::optional<HotkeyCode> hotkeyOfKeyDown(const KeyDown& key);

// The text a sound button shows for its hotkey: "Alt+", "Ctrl+", "Shift+" as
// held, then "小键盘N" for the keypad digits 1..9, else the key code as a
// character (F1, code 0x70, shows "p"). UTF-8.
std::string hotkeyButtonText(HotkeyCode code);

// The capture dialog's label for a captured code: "Ctrl+", "Shift+", "ALt+" as
// held, then "小键盘N" for the keypad digits 0..9, else the key code as a character.
std::string hotkeyCaptureText(HotkeyCode code);

}  // namespace norix::panel
