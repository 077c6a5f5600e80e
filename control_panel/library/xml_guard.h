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
