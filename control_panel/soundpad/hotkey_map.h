#pragma once
// HotkeyMap: hotkey code -> sound name, and its file "setting/hotkey.xml" in
// the program folder.
//
// The file is UTF-8 without byte-order mark or line breaks:
//   <?xml version="1.0" encoding="UTF - 8"?><hotkey>
//   <item file="NAME"  key="CODE" />   one per entry, NAME the sound name's UTF-8
//                                      bytes in the memory-block base-64 form,
//                                      CODE in decimal, two spaces between
//   </hotkey>
// Reading takes any well-formed XML: every child element of the root, whatever
// its name, gives one entry from its first attribute (the name) and its second
// (the code), by position. A missing or unreadable file gives an empty map.
//
// No framework; any thread (the sound pad uses it on the message thread).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "control_panel/soundpad/hotkey_code.h"

namespace norix::panel {

inline constexpr char kHotkeyFile[] = "setting/hotkey.xml";

// Codes in ascending order; the original's map has no defined order, so any serves.
using HotkeyMap = std::map<HotkeyCode, std::string>;

// The first code whose sound is `name`, or 0.
HotkeyCode firstCodeOf(const HotkeyMap& map, const std::string& name);

// The file's text for a map.
std::string hotkeyFileText(const HotkeyMap& map);
// The map a file's text gives; nullopt for text that is not well-formed XML
// with a root element (an entry whose name does not decode is skipped).
std::optional<HotkeyMap> parseHotkeyFile(std::string_view text);

// Reads the file: an empty map when it is missing or unreadable.
HotkeyMap readHotkeyFile(const std::string& path);
// Deletes the file and creates it again (with its folder) holding the map;
// false when it could not be written.
bool writeHotkeyFile(const std::string& path, const HotkeyMap& map);

}  // namespace norix::panel
