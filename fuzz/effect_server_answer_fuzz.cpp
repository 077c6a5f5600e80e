// An effect server's answer as the download thread handles it: the raw bytes
// as received, the body (plain or chunked), the XML parse and the list
// document's rules over its categories: each distinct category name once, the
// first kCategoriesLooked of them (each look walks the list: looking up every one
// of many thousands would spend the run on the same walk, not on new input).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "control_panel/library/server_list.h"

namespace {
constexpr size_t kCategoriesLooked = 64;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The answer's debug lines would fill the fuzzer's output.
  setenv("NORIX_DEBUG_LOG", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto list = norix::panel::parseServerAnswer(received);
  if (list == nullptr || !norix::panel::isEffectList(*list)) return 0;
  std::set<std::string> looked;
  for (const juce::String& category : norix::panel::serverCategories(*list)) {
    if (looked.size() == kCategoriesLooked) break;
    if (!looked.insert(category.toStdString()).second) continue;
    for (const juce::String& effect : norix::panel::serverEffects(*list, category))
      (void)norix::panel::isUsableEffectName(effect);
  }
  return 0;
}
