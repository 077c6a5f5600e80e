#include "juce/cjk_look_and_feel.h"

namespace norix::gui {
namespace {

// Horizontal distance between the two copies of an emboldened glyph, as a
// fraction of the font height (the unit glyph outlines are given in).
constexpr float kBoldOffsetEm = 0.045f;

// The base typeface's metrics and glyphs, each outline drawn a second time
// kBoldOffsetEm to the right. Both copies wind the same way, so the non-zero
// fill of the pair is the union of their ink and counters stay open.
class EmboldenedTypeface : public juce::Typeface {
 public:
  explicit EmboldenedTypeface(juce::Typeface::Ptr base)
      : juce::Typeface(base->getName(), "Bold"), base_(std::move(base)) {}

  float getAscent() const override { return base_->getAscent(); }
  float getDescent() const override { return base_->getDescent(); }
  float getHeightToPointsFactor() const override { return base_->getHeightToPointsFactor(); }
  float getStringWidth(const juce::String& text) override { return base_->getStringWidth(text); }
  void getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets) override {
    base_->getGlyphPositions(text, glyphs, xOffsets);
  }
  bool getOutlineForGlyph(int glyphNumber, juce::Path& path) override {
    juce::Path outline;
    if (!base_->getOutlineForGlyph(glyphNumber, outline)) return false;
    path = outline;
    path.addPath(outline, juce::AffineTransform::translation(kBoldOffsetEm, 0.0f));
    path.setUsingNonZeroWinding(true);
    return true;
  }

 private:
  juce::Typeface::Ptr base_;
};

juce::Typeface::Ptr loadFirstCandidate() {
  for (const auto& name : cjkFontCandidates()) {
    juce::File file(name);
    juce::MemoryBlock data;
    if (!file.existsAsFile() || !file.loadFileAsData(data) || data.getSize() == 0) continue;
    // JUCE's FreeType wrapper copies the data, so the block may go.
    if (auto typeface = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize()))
      return typeface;
  }
  return nullptr;
}

}  // namespace

juce::StringArray cjkFontCandidates() {
  return {
      "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
  };
}

juce::Typeface::Ptr cjkTypeface() {
  static juce::Typeface::Ptr typeface = loadFirstCandidate();
  return typeface;
}

CjkLookAndFeel::CjkLookAndFeel(ColourScheme scheme) : juce::LookAndFeel_V4(scheme), regular_(cjkTypeface()) {
  if (regular_ != nullptr) {
    bold_ = new EmboldenedTypeface(regular_);
    setDefaultSansSerifTypeface(regular_);
  }
}

juce::Typeface::Ptr CjkLookAndFeel::getTypefaceForFont(const juce::Font& font) {
  if (regular_ != nullptr && font.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
    return font.isBold() ? bold_ : regular_;
  return juce::LookAndFeel_V4::getTypefaceForFont(font);
}

}  // namespace norix::gui
