#include "control_panel/library/server_list.h"

#include <algorithm>

#include "common/debug_output.h"
#include "common/ini_file.h"
#include "control_panel/library/server_fetch.h"
#include "control_panel/library/xml_guard.h"
#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace {

// The XML parser recurses once per element level: a hostile server must not
// run the download thread out of stack. Real lists are three levels deep.
constexpr int kMaxElementDepth = 256;

// Whether the framework's XML parser may be given the text. It is refused
//  - when a processing instruction ("<?") stands anywhere but at the start:
//    the parser loops for ever on one followed by text inside an element;
//  - when the parser would parse an entity's text as markup: a declaration
//    ("<!" other than a comment or CDATA) or "&<" (reparsesEntityText);
//  - when elements could nest beyond kMaxElementDepth: every "<name" counts
//    as an opening, every "</" and "/>" as a closing, wherever they stand
//    (inside comments too, so the estimate errs on the deep side);
//  - when a hexadecimal character reference is cut off by the end of the text:
//    the parser reads on beyond it (cutsHexReference);
//  - when a character reference stands for a value beyond U+10FFFF: the parser
//    writes bytes that are no UTF-8, and copies of its text read beyond them
//    (refersBeyondUnicode);
//  - when a character is written in more bytes than it needs: the parser reads
//    it as the character, which the tests on the bytes do not see
//    (hasOverlongSequence).
// The tests are on the raw text, whatever the parser would make of it.
// Effect lists and effect files have none of these.
bool safeForParser(std::string_view text) {
  if (hasOverlongSequence(text)) return false;
  if (text.find("<?", 1) != std::string_view::npos) return false;
  if (cutsHexReference(text) || refersBeyondUnicode(text) || reparsesEntityText(text)) return false;
  // Only a "<" or a "/" opens or closes: the walk goes from one to the next (each found by
  // the C library's byte search, which an answer of several kilobytes costs little).
  int depth = 0;
  size_t nextOpen = text.find('<'), nextSlash = text.find('/');
  for (size_t i = std::min(nextOpen, nextSlash); i != std::string_view::npos && i + 1 < text.size();
       i = std::min(nextOpen, nextSlash)) {
    const char c = text[i], next = text[i + 1];
    if ((c == '<' && next == '/') || (c == '/' && next == '>')) {
      if (depth > 0) --depth;
    } else if (c == '<' && next != '?' && next != '!' && ++depth > kMaxElementDepth) {
      return false;
    }
    if (c == '<')
      nextOpen = text.find('<', i + 1);
    else
      nextSlash = text.find('/', i + 1);
  }
  return true;
}

}  // namespace

std::string serverAddress() {
  return ini::getString(programPath(kSettingsFile), kServerSection, kServerAddressKey, kDefaultServerAddress,
                        kServerAddressBuffer);
}

std::unique_ptr<juce::XmlElement> parseServerAnswer(std::string_view received) {
  const ResponseBody answer = responseBody(received);
  debugOutput(answer.chunked ? "chunked" : "not chunked");
  const std::string_view text = bodyText(answer.body);
  std::unique_ptr<juce::XmlElement> root;
  if (juce::CharPointer_UTF8::isValidString(text.data(), int(text.size())) && safeForParser(text))
    root = juce::parseXML(juce::String::fromUTF8(text.data(), int(text.size())));
  if (root == nullptr) debugOutput("parse fail");
  return root;
}

std::unique_ptr<juce::XmlElement> fetchServerXml(const juce::String& path, const std::function<bool()>& stop) {
  return fetchServerXml(serverAddress(), path, stop);
}

std::unique_ptr<juce::XmlElement> fetchServerXml(const std::string& address, const juce::String& path,
                                                 const std::function<bool()>& stop) {
  const std::string escaped = escapeServerPath(path.toStdString());
  const std::string request = buildServerRequest(parseServerAddress(address), escaped);
  const std::optional<std::string> received = exchangeWithServer(parseServerAddress(address), request, stop);
  if (!received) {
    debugOutput("connect fail");
    return nullptr;
  }
  debugOutput(request);
  if (!received->empty()) debugOutput("first http package not zero");
  return parseServerAnswer(*received);
}

bool isEffectList(const juce::XmlElement& list) { return list.getTagName().equalsIgnoreCase("effect"); }

juce::StringArray serverCategories(const juce::XmlElement& list, int* skipped) {
  juce::StringArray names;
  int left = 0;
  for (auto* child : list.getChildIterator()) {
    if (!child->getTagName().equalsIgnoreCase("category")) continue;
    const juce::String name = child->getNumAttributes() > 0 ? child->getAttributeValue(0) : juce::String();
    if (isUsableEffectName(name))
      names.add(name);
    else
      ++left;
  }
  if (skipped != nullptr) *skipped = left;
  return names;
}

namespace {

juce::StringArray effectsUnder(const juce::XmlElement& category, size_t& visits) {
  juce::StringArray names;
  for (auto* effect : category.getChildIterator()) {
    ++visits;
    if (!effect->isTextElement()) names.add(effect->getAllSubText().trim());
  }
  return names;
}

}  // namespace

juce::StringArray serverEffects(const juce::XmlElement& list, const juce::String& category) {
  for (auto* child : list.getChildIterator()) {
    if (!child->hasAttribute("description") || child->getStringAttribute("description") != category) continue;
    size_t visits = 0;
    return effectsUnder(*child, visits);
  }
  return {};
}

ServerEffects::ServerEffects(const juce::XmlElement& list) {
  for (auto* child : list.getChildIterator()) {
    ++visits_;
    if (child->hasAttribute("description")) first_.try_emplace(child->getStringAttribute("description"), child);
  }
}

juce::StringArray ServerEffects::effects(const juce::String& category) const {
  const auto found = first_.find(category);
  return found == first_.end() ? juce::StringArray() : effectsUnder(*found->second, visits_);
}

bool isUsableEffectName(const juce::String& name) {
  if (name.isEmpty() || name == "." || name == ".." || name.containsAnyOf("/\\:")) return false;
  for (auto p = name.getCharPointer(); !p.isEmpty();)
    if (const juce::juce_wchar c = p.getAndAdvance(); c < 0x20 || c == 0x7F) return false;
  return true;
}

juce::String serverEffectPath(const juce::String& category, const juce::String& effect) {
  return juce::String(kServerEffectFolder) + category + "/" + effect + ".filtergraph";
}

}  // namespace norix::panel
