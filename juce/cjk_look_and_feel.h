#pragma once
// Chinese text in JUCE on Linux. JUCE indexes only .ttf/.otf/.pfb/.pcf files,
// and the CJK fonts Debian ships are .ttc collections, so naming them draws
// empty boxes and there is no per-glyph fallback. The collection is therefore
// read into memory and its first face (WenQuanYi Micro Hei covers Latin and
// CJK) becomes the default sans-serif typeface of the look-and-feel.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::gui {

// Font files tried in order; the first that loads is used.
juce::StringArray cjkFontCandidates();

// The CJK typeface, loaded once per process; nullptr when no candidate loads.
juce::Typeface::Ptr cjkTypeface();

// A look-and-feel whose default sans-serif typeface is the CJK one. Bold
// fonts get the same glyphs drawn twice, a fraction of the height apart (the
// collection has no bold face, and JUCE does not embolden on its own).
class CjkLookAndFeel : public juce::LookAndFeel_V4 {
 public:
  // Dark text on light surfaces unless told otherwise.
  explicit CjkLookAndFeel(ColourScheme scheme = getLightColourScheme());
  juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

  // False when no CJK font could be loaded: JUCE's own fallback is then used.
  bool hasCjkTypeface() const { return regular_ != nullptr; }

 private:
  juce::Typeface::Ptr regular_;
  juce::Typeface::Ptr bold_;
};

}  // namespace norix::gui
