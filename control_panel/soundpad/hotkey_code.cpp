/*
 * Translates X key symbols into virtual-key codes, packs a key-down and its modifiers into one
 * hotkey code, and turns such a code back into text. hotkeyOfKeyDown first chooses between the
 * event's two symbols, then has virtualKeyOfKeysym translate the chosen one and gives up on 0.
 * Both text functions write out the modifier bits and leave the key part to keyText. Nothing here
 * changes shared state, so calls can come in any order.
 */
#include "control_panel/soundpad/hotkey_code.h"

#include <X11/keysym.h>

#include <array>
#include <cstdio>

namespace norix::panel {

namespace {

// Several symbols may share a virtualKey, as XK_Return and XK_KP_Enter do, so the table is
// unambiguous only from symbol to code.
struct KeyName {
  uint32_t keysym;
  uint32_t virtualKey;
};

// X key symbols of the keys a streamer is likely to bind, with their
// virtual-key codes. Letters and digits are ranges below; the shifted
// symbols of the digit and punctuation keys are those of a US layout, so that
// a symbol typed with Shift still names its key.
constexpr KeyName kKeys[] = {
    {XK_BackSpace, 0x08}, {XK_Tab, 0x09}, {XK_ISO_Left_Tab, 0x09}, {XK_Return, 0x0D}, {XK_KP_Enter, 0x0D},
    {XK_Pause, 0x13}, {XK_Caps_Lock, 0x14}, {XK_Escape, 0x1B}, {XK_space, 0x20}, {XK_KP_Space, 0x20},
    {XK_Prior, 0x21}, {XK_KP_Prior, 0x21}, {XK_Next, 0x22}, {XK_KP_Next, 0x22}, {XK_End, 0x23}, {XK_KP_End, 0x23},
    {XK_Home, 0x24}, {XK_KP_Home, 0x24}, {XK_Left, 0x25}, {XK_KP_Left, 0x25}, {XK_Up, 0x26}, {XK_KP_Up, 0x26},
    {XK_Right, 0x27}, {XK_KP_Right, 0x27}, {XK_Down, 0x28}, {XK_KP_Down, 0x28}, {XK_Print, 0x2C},
    {XK_Insert, 0x2D}, {XK_KP_Insert, 0x2D}, {XK_Delete, 0x2E}, {XK_KP_Delete, 0x2E}, {XK_KP_Begin, 0x0C},
    {XK_Super_L, 0x5B}, {XK_Super_R, 0x5C}, {XK_Menu, 0x5D},
    {XK_KP_Multiply, 0x6A}, {XK_KP_Add, 0x6B}, {XK_KP_Separator, 0x6C}, {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E}, {XK_KP_Divide, 0x6F},
    {XK_Num_Lock, 0x90}, {XK_Scroll_Lock, 0x91},
    {XK_Shift_L, 0xA0}, {XK_Shift_R, 0xA1}, {XK_Control_L, 0xA2}, {XK_Control_R, 0xA3},
    {XK_Alt_L, 0xA4}, {XK_Meta_L, 0xA4}, {XK_Alt_R, 0xA5}, {XK_Meta_R, 0xA5}, {XK_ISO_Level3_Shift, 0xA5},
    {XK_semicolon, 0xBA}, {XK_colon, 0xBA}, {XK_equal, 0xBB}, {XK_plus, 0xBB}, {XK_comma, 0xBC}, {XK_less, 0xBC},
    {XK_minus, 0xBD}, {XK_underscore, 0xBD}, {XK_period, 0xBE}, {XK_greater, 0xBE}, {XK_slash, 0xBF},
    {XK_question, 0xBF}, {XK_grave, 0xC0}, {XK_asciitilde, 0xC0}, {XK_bracketleft, 0xDB}, {XK_braceleft, 0xDB},
    {XK_backslash, 0xDC}, {XK_bar, 0xDC}, {XK_bracketright, 0xDD}, {XK_braceright, 0xDD},
    {XK_apostrophe, 0xDE}, {XK_quotedbl, 0xDE},
    {XK_exclam, '1'}, {XK_at, '2'}, {XK_numbersign, '3'}, {XK_dollar, '4'}, {XK_percent, '5'},
    {XK_asciicircum, '6'}, {XK_ampersand, '7'}, {XK_asterisk, '8'}, {XK_parenleft, '9'}, {XK_parenright, '0'},
};

// keypadZero decides how 0x60 reads: as "小键盘0" when true, else as the character "`".
std::string keyText(uint32_t key, bool keypadZero) {
  char text[32];
  const uint32_t first = keypadZero ? kVkNumpad0 : kVkNumpad1;
  if (key >= first && key <= kVkNumpad9) {
    std::snprintf(text, sizeof text, "小键盘%d", int(key - kVkNumpad0));
    return text;
  }
  // "%c" of the code: the low byte as one character, as the original's formatting does.
  const unsigned char c = static_cast<unsigned char>(key);
  // 0x41 ends here as "A"; 0xBA goes on to the two-byte form, bytes C2 BA.
  if (c < 0x80) return std::string(1, char(c));
  // Codes past ASCII are Latin-1 characters; shown in UTF-8.
  return std::string{char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
}

}  // namespace

// Ranges are worked out by offset, so XK_F5 gives 0x70 + 4 = 0x74; other symbols need a linear
// search of kKeys.
uint32_t virtualKeyOfKeysym(uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 'A' + (keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return keysym;
  if (keysym >= XK_0 && keysym <= XK_9) return keysym;
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return kVkNumpad0 + (keysym - XK_KP_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return kVkF1 + (keysym - XK_F1);
  for (const KeyName& k : kKeys)
    if (k.keysym == keysym) return k.virtualKey;
  return 0;
}

std::optional<HotkeyCode> hotkeyOfKeyDown(const KeyDown& key) {
  if (key.alt && !key.ctrl) return std::nullopt;
  const bool keypadDigit = key.shiftedKeysym >= XK_KP_0 && key.shiftedKeysym <= XK_KP_9;
  // With Num Lock on and no Shift, XK_KP_7 is taken and gives 0x67; with both, the base symbol
  // XK_KP_Home gives 0x24. Other keys use the base symbol, so Shift+1 stays '1' plus the Shift
  // bit.
  const uint32_t keysym = keypadDigit && key.numLock != key.shift ? key.shiftedKeysym : key.baseKeysym;
  const uint32_t virtualKey = virtualKeyOfKeysym(keysym);
  // Without this check a key lacking a code would still pack its held modifiers into a non-zero
  // hotkey.
  if (virtualKey == 0) return std::nullopt;
  return hotkeyOf(virtualKey, key.alt, key.ctrl, key.shift);
}

std::string hotkeyButtonText(HotkeyCode code) {
  std::string text;
  if (code & kHotkeyAlt) text += "Alt+";
  if (code & kHotkeyCtrl) text += "Ctrl+";
  if (code & kHotkeyShift) text += "Shift+";
  return text + keyText(hotkeyKey(code), false);
}

// 0x600002 gives "Ctrl+小键盘0" here but "Ctrl+`" from hotkeyButtonText.
std::string hotkeyCaptureText(HotkeyCode code) {
  std::string text;
  if (code & kHotkeyCtrl) text += "Ctrl+";
  if (code & kHotkeyShift) text += "Shift+";
  if (code & kHotkeyAlt) text += "ALt+";
  return text + keyText(hotkeyKey(code), true);
}

}  // namespace norix::panel
