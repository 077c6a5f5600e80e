// An effect server's answer as the download thread handles it: the raw bytes
// as received, the body (plain or chunked), the XML parse and the list
// document's rules over its categories, the effects of every category looked up
// as the panel looks them up (each name once: the index makes the whole in work
// linear in the list).
//
// The framework's pool of element and attribute names is collected after each
// input: it keeps every name it has seen for 30 s (a growing cost of each
// look-up when the names are a fuzzer's), and the names an input added would
// make libFuzzer take it for a leak and run it again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "control_panel/library/server_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The answer's debug lines go nowhere, as when nobody listens: with a log file
  // named, every line would open and close it, most of the run's time.
  unsetenv("NORIX_DEBUG_LOG");
  return 0;
}

namespace {

void answer(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto list = norix::panel::parseServerAnswer(received);
  if (list == nullptr || !norix::panel::isEffectList(*list)) return;
  const norix::panel::ServerEffects index(*list);
  std::set<std::string> looked;
  for (const juce::String& category : norix::panel::serverCategories(*list)) {
    if (!looked.insert(category.toStdString()).second) continue;
    for (const juce::String& effect : index.effects(category)) (void)norix::panel::isUsableEffectName(effect);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  answer(data, size);
  juce::StringPool::getGlobalPool().garbageCollect();
  return 0;
}
