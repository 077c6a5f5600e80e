#include "control_panel/soundpad/hotkey_map.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/memory_block_text.h"

namespace norix::panel {

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF - 8\"?>";
// A file larger than this is not one this program wrote (each entry takes a few dozen bytes).
constexpr size_t kMaxFileBytes = 16u << 20;
// Nesting deeper than this is not read.
constexpr int kMaxDepth = 64;

// A small reader of well-formed XML, enough for the hotkey file: the prolog
// (declaration, comments, processing instructions, a doctype without an
// internal subset), one root element, and the root's children with their
// attributes in order. Character data, CDATA and deeper elements are skipped.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  struct Element {
    std::vector<std::pair<std::string, std::string>> attributes;
  };

  // The root's child elements; nullopt when the text is not well-formed.
  std::optional<std::vector<Element>> rootChildren() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    if (!skipMisc()) return std::nullopt;
    if (!peek('<')) return std::nullopt;
    std::vector<Element> children;
    if (!element(0, &children)) return std::nullopt;
    if (!skipMisc() || at_ != text_.size()) return std::nullopt;
    return children;
  }

 private:
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool startsWith(std::string_view s) const { return text_.substr(at_, s.size()) == s; }
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }
  bool skipPast(std::string_view end) {
    const size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }
  static bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || (static_cast<unsigned char>(c) >= 0x80);
  }
  bool name(std::string& out) {
    const size_t first = at_;
    while (at_ < text_.size() && isNameChar(text_[at_])) ++at_;
    if (at_ == first) return false;
    const char c = text_[first];
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') return false;
    out.assign(text_.substr(first, at_ - first));
    return true;
  }

  // Comments, processing instructions (the declaration among them), a doctype and blanks.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!--")) {
        at_ += 4;
        if (!skipPast("-->")) return false;
      } else if (startsWith("<!DOCTYPE")) {
        const size_t close = text_.find('>', at_);
        const size_t subset = text_.find('[', at_);
        if (close == std::string_view::npos || (subset != std::string_view::npos && subset < close)) return false;
        at_ = close + 1;
      } else {
        return true;
      }
    }
  }

  // An attribute value with its entity and character references resolved.
  bool attributeValue(std::string& out) {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
    const char quote = text_[at_++];
    out.clear();
    while (at_ < text_.size() && text_[at_] != quote) {
      const char c = text_[at_];
      if (c == '<') return false;
      if (c != '&') {
        out += c;
        ++at_;
        continue;
      }
      const size_t semicolon = text_.find(';', at_);
      if (semicolon == std::string_view::npos || semicolon - at_ > 12) return false;
      const std::string_view ref = text_.substr(at_ + 1, semicolon - at_ - 1);
      at_ = semicolon + 1;
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        uint32_t code = 0;
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        for (char d : digits) {
          int v = -1;
          if (d >= '0' && d <= '9') v = d - '0';
          else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
          else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
          if (v < 0) return false;
          code = code * (hex ? 16 : 10) + uint32_t(v);
          if (code > 0x10FFFF) return false;
        }
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code < 0x80) out += char(code);
        else if (code < 0x800) out += {char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F))};
        else if (code < 0x10000)
          out += {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
        else
          out += {char(0xF0 | (code >> 18)), char(0x80 | ((code >> 12) & 0x3F)), char(0x80 | ((code >> 6) & 0x3F)),
                  char(0x80 | (code & 0x3F))};
      } else {
        return false;
      }
    }
    if (at_ >= text_.size()) return false;
    ++at_;
    return true;
  }

  // One element at `at_` ('<'), its content and end tag. At depth 0 its child
  // elements go into `children`.
  bool element(int depth, std::vector<Element>* children, Element* self = nullptr) {
    if (depth > kMaxDepth) return false;
    ++at_;
    std::string tag;
    if (!name(tag)) return false;
    Element scratch;
    Element& record = self != nullptr ? *self : scratch;
    for (;;) {
      const bool spaced = at_ < text_.size() && isSpace(text_[at_]);
      skipSpace();
      if (startsWith("/>")) {
        at_ += 2;
        return true;
      }
      if (peek('>')) {
        ++at_;
        break;
      }
      if (!spaced) return false;
      std::string attribute, value;
      if (!name(attribute)) return false;
      skipSpace();
      if (!peek('=')) return false;
      ++at_;
      skipSpace();
      if (!attributeValue(value)) return false;
      for (const auto& [existing, unused] : record.attributes)
        if (existing == attribute) return false;
      record.attributes.emplace_back(std::move(attribute), std::move(value));
    }
    // Content up to the matching end tag.
    for (;;) {
      const size_t lt = text_.find('<', at_);
      if (lt == std::string_view::npos) return false;
      at_ = lt;
      if (startsWith("</")) {
        at_ += 2;
        std::string end;
        if (!name(end) || end != tag) return false;
        skipSpace();
        if (!peek('>')) return false;
        ++at_;
        return true;
      }
      if (startsWith("<!--")) {
        at_ += 4;
        if (!skipPast("-->")) return false;
      } else if (startsWith("<![CDATA[")) {
        if (!skipPast("]]>")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else {
        if (children != nullptr) {
          Element child;
          if (!element(depth + 1, nullptr, &child)) return false;
          children->push_back(std::move(child));
        } else if (!element(depth + 1, nullptr)) {
          return false;
        }
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A decimal integer as the framework reads one: optional blanks and sign, then
// digits up to the first other character, wrapped to 32 bits.
HotkeyCode decimalCode(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + uint32_t(text[at] - '0');
  return negative ? 0u - value : value;
}

// Whether the byte count before the "." is no more than the characters after it
// carry (6 bits each). The decoder would give a stated count of zero bytes past
// the characters, so a file claiming a name of a billion bytes in a few
// characters would cost a billion bytes of memory; no writer makes such a name.
bool countFitsCharacters(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const uint64_t carried = uint64_t(text.size() - dot - 1) * 6 / 8;
  uint64_t count = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + uint64_t(text[i] - '0');
    if (count > carried) return false;
  }
  return true;
}

}  // namespace

HotkeyCode firstCodeOf(const HotkeyMap& map, const std::string& name) {
  for (const auto& [code, sound] : map)
    if (sound == name) return code;
  return 0;
}

std::string hotkeyFileText(const HotkeyMap& map) {
  std::string text = std::string(kDeclaration) + "<hotkey>";
  for (const auto& [code, name] : map) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    text += "<item file=\"" + memory_block::toBase64Text({bytes, name.size()}) + "\"  key=\"" + std::to_string(code) +
            "\" />";
  }
  return text + "</hotkey>";
}

std::optional<HotkeyMap> parseHotkeyFile(std::string_view text) {
  XmlReader reader(text);
  const auto children = reader.rootChildren();
  if (!children) return std::nullopt;
  HotkeyMap map;
  for (const auto& child : *children) {
    if (child.attributes.size() < 2 || !countFitsCharacters(child.attributes[0].second)) continue;
    const auto name = memory_block::fromBase64Text(child.attributes[0].second);
    if (!name) continue;
    map[decimalCode(child.attributes[1].second)] = std::string(name->begin(), name->end());
  }
  return map;
}

HotkeyMap readHotkeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, size_t(in.gcount()));
    if (text.size() > kMaxFileBytes) return {};
  }
  return parseHotkeyFile(text).value_or(HotkeyMap{});
}

bool writeHotkeyFile(const std::string& path, const HotkeyMap& map) {
  std::error_code error;
  std::filesystem::remove(path, error);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text = hotkeyFileText(map);
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  return bool(out);
}

}  // namespace norix::panel
