#include "control_panel/library/server_list.h"

#include "common/debug_output.h"
#include "common/ini_file.h"
#include "control_panel/library/server_fetch.h"
#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace {

// The XML parser recurses once per element level: a hostile server must not
// run the download thread out of stack. Real lists are three levels deep.
constexpr int kMaxElementDepth = 256;

// Whether the framework's XML parser may be given the text. It is refused
//  - when elements nest beyond kMaxElementDepth (an estimate on the raw text:
//    every "<name" opens, every "</" and "/>" closes);
//  - when a processing instruction ("<?") stands anywhere but at the start:
//    the parser loops for ever on one followed by text inside an element;
//  - when it holds a document type or entity declaration ("<!" other than a
//    comment or CDATA): the parser expands entities without a limit.
// Effect lists and effect files have none of these.
bool safeForParser(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '/' && text[i + 1] == '>') {
      if (depth > 0) --depth;
      continue;
    }
    if (text[i] != '<') continue;
    const char next = text[i + 1];
    if (next == '/') {
      if (depth > 0) --depth;
    } else if (next == '?') {
      if (i != 0) return false;
      const size_t end = text.find("?>", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if (next == '!') {
      const bool comment = text.compare(i, 4, "<!--") == 0, cdata = text.compare(i, 9, "<![CDATA[") == 0;
      if (!comment && !cdata) return false;
      const size_t end = text.find(comment ? "-->" : "]]>", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else if (++depth > kMaxElementDepth) {
      return false;
    }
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

juce::StringArray serverCategories(const juce::XmlElement& list) {
  juce::StringArray names;
  for (auto* child : list.getChildIterator())
    if (child->getTagName().equalsIgnoreCase("category"))
      names.add(child->getNumAttributes() > 0 ? child->getAttributeValue(0) : juce::String());
  return names;
}

juce::StringArray serverEffects(const juce::XmlElement& list, const juce::String& category) {
  juce::StringArray names;
  for (auto* child : list.getChildIterator()) {
    if (!child->hasAttribute("description") || child->getStringAttribute("description") != category) continue;
    for (auto* effect : child->getChildIterator())
      if (!effect->isTextElement()) names.add(effect->getAllSubText().trim());
    break;
  }
  return names;
}

bool isUsableEffectName(const juce::String& name) {
  return name.isNotEmpty() && name != "." && name != ".." && !name.containsAnyOf("/\\:");
}

juce::String serverEffectPath(const juce::String& category, const juce::String& effect) {
  return juce::String(kServerEffectFolder) + category + "/" + effect + ".filtergraph";
}

}  // namespace norix::panel
