#pragma once
// A check on text before the framework's XML parser is given it.
#include <cctype>
#include <algorithm>
#include <cstdint>
#include <string_view>

namespace norix::panel {

// Whether the text holds a character written in more bytes than it needs (an overlong
// sequence: "B" as C1 82, say). The framework's UTF-8 check lets such sequences pass and its
// parser reads them as the characters they stand for, so an "&", "<" or hexadecimal digit
// written so would slip past every test below, which look at the bytes. No UTF-8 writer makes
// them; the text is refused. `text` has passed the framework's check (each lead byte is
// followed by its continuation bytes); a zero byte ends it.
inline bool hasOverlongSequence(std::string_view text) {
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto second = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (byte == 0xC0 || byte == 0xC1 || (byte == 0xE0 && second < 0xA0) || (byte == 0xF0 && second < 0x90)) return true;
  }
  return false;
}

// Whether a hexadecimal character reference ("&#x" and hex digits) is cut off by the
// end of `text` or by a zero byte (where the parser takes the text to end). The
// parser's reader of such a reference steps over the character that ends its digits
// whatever it is, so a cut-off one makes it read on beyond the text. A reference
// stands anywhere here (inside a comment or CDATA too): the test errs on the
// refusing side, and effect lists and effect files hold none that is cut off.
inline bool cutsHexReference(std::string_view text) {
  for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    size_t i = at + 2;
    if (i >= text.size() || (text[i] != 'x' && text[i] != 'X')) continue;
    ++i;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || text[i] == '\0') return true;
  }
  return false;
}

// Whether a character reference ("&#" and decimal digits, or "&#x" and hexadecimal ones)
// stands for a value beyond U+10FFFF, read as the parser reads it: the parser writes such a
// value into its text as bytes that are no UTF-8, and a text made of several parts (all the
// text of an element with a child before it, say) is then copied with a length that the
// bytes do not fill, and read beyond its end. The parser reads a decimal reference's next
// 12 characters whatever they are (up to a ";"), each as a digit, and at most 8 hexadecimal
// digits; its value is a 32-bit signed character. `text` is valid UTF-8; a zero byte ends it,
// as the parser takes it. Like cutsHexReference it errs on the refusing side (a reference in a
// comment counts too); effect lists and effect files hold only characters of U+10FFFF and below.
inline bool refersBeyondUnicode(std::string_view text) {
  const size_t end = std::min(text.size(), text.find('\0'));
  // The character at `i` and the index after it.
  const auto next = [&](size_t& i) -> uint32_t {
    const auto byte = [&](size_t k) { return k < end ? uint32_t(static_cast<unsigned char>(text[k])) : 0u; };
    const uint32_t lead = byte(i);
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    uint32_t c = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (byte(i + k) & 0x3F);
    i += 1 + extra;
    return c;
  };
  for (size_t at = text.find("&#"); at < end; at = text.find("&#", at + 2)) {
    size_t i = at + 2;
    int64_t value = 0;
    if (i < end && (text[i] == 'x' || text[i] == 'X')) {
      ++i;
      for (int digits = 0; digits < 8 && i < end && std::isxdigit(static_cast<unsigned char>(text[i])); ++digits, ++i)
        value = value << 4 | (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    } else if (i < end && text[i] >= '0' && text[i] <= '9') {
      bool ended = false;  // by the end of the text (also right after 12 characters): nothing is written
      for (int chars = 0; chars < 12; ++chars) {
        if (i >= end) {
          ended = true;
          break;
        }
        if (text[i] == ';') break;
        value = value * 10 + (int64_t(next(i)) - '0');
      }
      if (ended || i >= end) continue;
    } else {
      continue;
    }
    const int32_t character = int32_t(uint32_t(uint64_t(value)));
    if (character < 0 || character > 0x10FFFF) return true;
  }
  return false;
}

// Whether the parser would take the text of an entity for markup of its own. An entity
// whose text begins with "<" (an unknown one written "&<...;", or one that a document type
// declares) is parsed again as a document that ends where the entity ends: a hexadecimal
// reference cut off by the entity's end then reads beyond it, and declared entities expand
// without a limit. Effect lists and effect files declare no entity (only comments and CDATA
// sections begin with "<!") and never write "&" right before "<".
inline bool reparsesEntityText(std::string_view text) {
  if (text.find("&<") != std::string_view::npos) return true;
  for (size_t at = text.find("<!"); at != std::string_view::npos; at = text.find("<!", at + 2))
    if (text.compare(at, 4, "<!--") != 0 && text.compare(at, 9, "<![CDATA[") != 0) return true;
  return false;
}

}  // namespace norix::panel
