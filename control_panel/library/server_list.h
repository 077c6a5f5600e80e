#pragma once
// The effect server's documents as the effect library reads them: fetching one
// (fetchServerXml) and the rules of the effect list ("effect" root,
// "category" children named by their first attribute, the effects of a
// category under the first child whose "description" names it).
#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace norix::panel {

inline constexpr char kServerSection[] = "server";
inline constexpr char kServerAddressKey[] = "addr";
// Where the settings name no server. A placeholder name that resolves nowhere
// until the effect server's host is known; users and scripts/run set their own.
inline constexpr char kDefaultServerAddress[] = "effects.norix-audio.example";
// The address holds at most 249 characters (a buffer of 250).
inline constexpr size_t kServerAddressBuffer = 250;

inline constexpr char kServerListPath[] = "/NorixUploadFile/R600/list.xml";
inline constexpr char kServerEffectFolder[] = "/NorixUploadFile/R600/";

// [server] addr of the settings file, else the default.
std::string serverAddress();

// The parsed body (up to its first zero byte) of an answer as received, or
// none: no valid UTF-8, no XML document, or a text the framework's parser
// cannot take safely (nested too deep, a processing instruction after the
// start, a document type declaration). Writes
// "chunked" / "not chunked" and "parse fail" to the debug output.
std::unique_ptr<juce::XmlElement> parseServerAnswer(std::string_view received);

// GET `path` from the server of the settings and parse the answer (see
// server_fetch.h). Download thread only; `stop` as in exchangeWithServer.
std::unique_ptr<juce::XmlElement> fetchServerXml(const juce::String& path, const std::function<bool()>& stop = {});
std::unique_ptr<juce::XmlElement> fetchServerXml(const std::string& address, const juce::String& path,
                                                 const std::function<bool()>& stop = {});

// The list document's rules. isEffectList: the root is named "effect" (any case).
bool isEffectList(const juce::XmlElement& list);
// The names of the root's "category" children (any case), document order,
// leaving out each name that is no usable name (it would go into the next
// request line and name a folder); their number in `skipped` when given.
juce::StringArray serverCategories(const juce::XmlElement& list, int* skipped = nullptr);
// The effects of `category`: the trimmed texts of the children of the first
// child of the root whose "description" equals it exactly; empty when none.
// One walk of the list: for more than one look-up, ServerEffects.
juce::StringArray serverEffects(const juce::XmlElement& list, const juce::String& category);

// serverEffects for any number of look-ups in one list: one walk of the root's
// children finds the first of each description, and a look-up walks only the
// children of its own category (and compares its name with a logarithmic number
// of descriptions), so looking up every category visits each element once. The list must
// outlive the index and stay unchanged.
class ServerEffects {
 public:
  explicit ServerEffects(const juce::XmlElement& list);
  juce::StringArray effects(const juce::String& category) const;
  // Elements visited so far, by the walk of the list and by the look-ups.
  size_t visits() const { return visits_; }

 private:
  // Ordered, not hashed: the names come from the server, which could choose ones
  // that collide in a hash, and a look-up must stay logarithmic whatever they are.
  std::map<juce::String, const juce::XmlElement*> first_;
  mutable size_t visits_ = 0;
};

// A category or effect name (from the server or typed) that may become a local
// folder or file name and part of a request line: not empty, not "." or "..",
// without "/", "\" or ":" and without control characters (CR and LF among them).
bool isUsableEffectName(const juce::String& name);

// The server path of one effect.
juce::String serverEffectPath(const juce::String& category, const juce::String& effect);

}  // namespace norix::panel
