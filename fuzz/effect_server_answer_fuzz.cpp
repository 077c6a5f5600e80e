// An effect server's answer as the download thread handles it: the raw bytes
// as received, the body (plain or chunked), the XML parse and the list
// document's rules over every category.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control_panel/library/server_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The answer's debug lines would fill the fuzzer's output.
  setenv("NORIX_DEBUG_LOG", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto list = norix::panel::parseServerAnswer(received);
  if (list == nullptr || !norix::panel::isEffectList(*list)) return 0;
  for (const juce::String& category : norix::panel::serverCategories(*list))
    for (const juce::String& effect : norix::panel::serverEffects(*list, category))
      (void)norix::panel::isUsableEffectName(effect);
  return 0;
}
