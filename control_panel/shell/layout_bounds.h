#pragma once
// A layout table rectangle as a JUCE rectangle, for the components that lay
// their children out from the table in use. Message thread only.
#include <juce_graphics/juce_graphics.h>

#include "control_panel/shell/layout.h"

namespace norix::panel {

inline juce::Rectangle<int> layoutBounds(int entry) {
  const LayoutRect r = layoutRect(entry);
  return {r.x, r.y, r.width, r.height};
}

}  // namespace norix::panel
