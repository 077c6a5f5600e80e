#pragma once
// A check on text before the framework's XML parser is given it.
#include <cctype>
#include <string_view>

namespace norix::panel {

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

}  // namespace norix::panel
