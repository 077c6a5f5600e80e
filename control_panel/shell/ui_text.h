#pragma once
// The panel's texts are UTF-8 literals in the source; JUCE strings take them
// through this one conversion.
#include <juce_core/juce_core.h>

namespace norix::panel {

inline juce::String utf8(const char* text) { return juce::String::fromUTF8(text); }

}  // namespace norix::panel
