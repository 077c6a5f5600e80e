#pragma once
// The framework's memory-block base-64 text form, used by the effect files
// (plug-in state) and the hotkey file (sound names): the decimal byte count, a
// ".", then 6 bits per character, least significant bit first, drawn from the
// alphabet ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+".
// The last character carries the remaining bits in its low end, zeros above.
//
// Stands alone; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norix::memory_block {

std::string toBase64Text(std::span<const uint8_t> bytes);

// The bytes a text carries: exactly as many as the count says, whatever
// follows; bits the characters do not supply are zero, characters past the
// count are ignored, and characters outside the alphabet are skipped, as the
// framework's reader does. nullopt when there is no "." or the count is not a
// plain decimal number (the framework would take "-1" as a count and size a
// block from it), or when the count exceeds the bytes the characters carry by
// more than 64 (a block is never much larger than its text).
std::optional<std::vector<uint8_t>> fromBase64Text(std::string_view text);

}  // namespace norix::memory_block
