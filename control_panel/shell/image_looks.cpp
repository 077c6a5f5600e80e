/*
 * Paints the panel's controls, alert boxes and title bars from image files picked by control
 * state. A paint call reaches a draw method here, which derives a role from the control, has
 * uiImage turn set and role into a file, and stretches or rotates the result into place. Nothing
 * is preloaded: paths are built from the program and layout folders at each paint, so the layout
 * has to be selected before the first one. The shared state is JUCE's image cache and a static
 * list of missing paths already reported, neither guarded here, hence the single thread.
 */
#include "control_panel/shell/image_looks.h"

#include <set>
#include <string>

#include "common/debug_output.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/program_folder.h"

namespace norix::panel {

using images::ImageSet;
using images::Role;

namespace {

// Searches for the name because imagePath wants the file's index in the set. A null name or one
// not in the set gives an invalid image without a report.
juce::Image imageOfFile(const ImageSet& set, const char* name) {
  if (name == nullptr) return {};
  for (int i = 0; i < set.fileCount; ++i) {
    if (set.files[size_t(i)].name != name) continue;
    const std::string path = images::imagePath(programFolder(), layoutFolder(), set, i);
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    // The cache keeps a decoded image per file; a missing file yields an
    // invalid image, said once in the debug output.
    if (file.existsAsFile()) return juce::ImageCache::getFromFile(file);
    // Paints repeat many times a second, so without this set one absent file would flood the debug
    // output. Only the message is suppressed: the disk is checked again at each call, so a file
    // that turns up later is drawn.
    static std::set<std::string> reported;
    if (reported.insert(path).second) debugOutput("missing image " + path);
    return {};
  }
  return {};
}

// Width and height are scaled separately, so the image's proportions are not kept; callers that
// need a square pass a square.
void drawFilling(juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> area) {
  if (image.isValid()) g.drawImage(image, area, juce::RectanglePlacement::stretchToFit);
}

// The image turned by `angle` (radians, clockwise from its own upright) around its
// centre, scaled into the square of side `side` centred in `area`.
void drawTurned(juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> area, float angle) {
  // An invalid image has width and height 0, which the scale factors below would divide by.
  if (!image.isValid()) return;
  const float scaleX = area.getWidth() / float(image.getWidth());
  const float scaleY = area.getHeight() / float(image.getHeight());
  // The order matters: scaling and moving bring the image onto the area first, so the turn can use
  // the area's centre in target coordinates. A 200 px image for a 100 px area at x = 10 is halved,
  // moved to 10..110, then turned about x = 60.
  g.drawImageTransformed(image, juce::AffineTransform::scale(scaleX, scaleY)
                                    .translated(area.getX(), area.getY())
                                    .rotated(angle, area.getCentreX(), area.getCentreY()));
}

// The square of the largest side that fits, centred.
juce::Rectangle<float> knobArea(int x, int y, int w, int h) {
  // For 80 x 60 the side is 60 and the square starts 10 px right of x.
  const float side = float(std::min(w, h));
  return juce::Rectangle<float>(float(x), float(y), float(w), float(h)).withSizeKeepingCentre(side, side);
}

const juce::Colour kTextColour(0xFFE6E6E6);
const juce::Colour kDisabledText(0xFF7A7A7A);

}  // namespace

// Falls back from the role to Normal, then to the set's first file, so a set need not list each
// role. The fallback looks at the table, not the disk: a listed file that is missing draws nothing
// rather than the Normal image.
juce::Image uiImage(const ImageSet& set, Role role) {
  const char* name = set.fileFor(role);
  if (name == nullptr) name = set.fileFor(Role::Normal);
  if (name == nullptr && set.fileCount > 0) name = set.files[0].name;
  return imageOfFile(set, name);
}

// Disabled wins over everything, then the toggle state, then the mouse. The result may be a role
// the set lacks, such as Disabled or Normal, which uiImage resolves.
Role buttonRole(const ImageSet& set, const juce::Button& button, bool over, bool down) {
  if (!button.isEnabled()) return Role::Disabled;
  const bool on = button.getToggleState();
  if (on) {
    // A lit button ignores hovering, and shows a press only if the set has OnPressed. Sets without
    // an On file show Pressed as their lit state.
    if (down && set.fileFor(Role::OnPressed)) return Role::OnPressed;
    return set.fileFor(Role::On) ? Role::On : Role::Pressed;
  }
  if (down && set.fileFor(Role::Pressed)) return Role::Pressed;
  // Also taken for a press when the set has no Pressed file, so the button still reacts.
  if ((over || down) && set.fileFor(Role::Over)) return Role::Over;
  return Role::Normal;
}

namespace {

const juce::Colour kAlertText(0xFFE6E6E6);
const juce::Colour kAlertOutline(0xFF4A4A4A);
const juce::Colour kInfoIcon(0xFF3C8DDE);
const juce::Colour kWarningIcon(0xFFE0A030);
// The icon's square, inside the column JUCE's alert layout keeps free for it
// left of the text (80 px wide).
constexpr float kIconSide = 40.0f;
constexpr float kIconLeft = 20.0f;
constexpr float kIconTop = 22.0f;
// The icon ends at 20 + 40 = 60, leaving 20 px before the text at 80.
constexpr int kIconColumn = 80;

void drawAlertIcon(juce::Graphics& g, juce::MessageBoxIconType type, juce::Rectangle<float> area) {
  juce::Path shape;
  juce::String glyph;
  if (type == juce::MessageBoxIconType::WarningIcon) {
    shape.addTriangle(area.getCentreX(), area.getY(), area.getRight(), area.getBottom(), area.getX(), area.getBottom());
    shape = shape.createPathWithRoundedCorners(4.0f);
    g.setColour(kWarningIcon);
    glyph = "!";
  } else {
    shape.addEllipse(area);
    g.setColour(kInfoIcon);
    // Any type other than warning and info gets the question mark; drawAlertBox keeps NoIcon from
    // getting here.
    glyph = type == juce::MessageBoxIconType::InfoIcon ? "i" : "?";
  }
  g.fillPath(shape);
  g.setColour(kWindowColour);
  g.setFont(juce::Font(area.getHeight() * 0.6f, juce::Font::bold));
  // A triangle is narrow at the top, so its glyph is centred in the lower three quarters: for a 40
  // px icon the centre moves down 5 px.
  const juce::Rectangle<float> glyphArea =
      type == juce::MessageBoxIconType::WarningIcon ? area.withTrimmedTop(area.getHeight() * 0.25f) : area;
  g.drawText(glyph, glyphArea, juce::Justification::centred, false);
}

}  // namespace

// Set after the base has been built with the dark scheme, so these three colours replace the
// scheme's. drawAlertBox reads them back through the alert, which lets a single window override
// them.
dialog_lookfeel::dialog_lookfeel() : CjkLookAndFeel(getDarkColourScheme()) {
  setColour(juce::AlertWindow::backgroundColourId, kWindowColour);
  setColour(juce::AlertWindow::textColourId, kAlertText);
  setColour(juce::AlertWindow::outlineColourId, kAlertOutline);
}

// Ignores the text area JUCE passes in and places the text itself, 24 px from the left, or past
// the icon column when there is an icon.
void dialog_lookfeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                   juce::TextLayout& textLayout) {
  const juce::Rectangle<int> bounds = alert.getLocalBounds();
  g.fillAll(alert.findColour(juce::AlertWindow::backgroundColourId));
  g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
  g.drawRect(bounds, 1);
  int textLeft = 24;
  if (alert.getAlertType() != juce::MessageBoxIconType::NoIcon) {
    drawAlertIcon(g, alert.getAlertType(), {kIconLeft, kIconTop, kIconSide, kIconSide});
    textLeft = kIconColumn;
  }
  g.setColour(alert.findColour(juce::AlertWindow::textColourId));
  // The lines were already broken when the layout was made; this rectangle positions them and does
  // not wrap them again. A 400 px box with an icon gives 400 - 80 - 16 = 304 px.
  textLayout.draw(g, juce::Rectangle<int>(textLeft, 24, bounds.getWidth() - textLeft - 16,
                                          bounds.getHeight() - getAlertWindowButtonHeight() - 24)
                         .toFloat());
}

// Keeps a pointer so that setImageSet can switch sets; the set must outlive the look. A switch
// shows at the next paint, as the look triggers none.
ImageButtonLook::ImageButtonLook(const ImageSet& set, bool drawText) : set_(&set), drawText_(drawText) {}

void ImageButtonLook::drawImageFor(juce::Graphics& g, juce::Button& button, bool over, bool down) {
  drawFilling(g, uiImage(*set_, buttonRole(*set_, button, over, down)), button.getLocalBounds().toFloat());
}

void ImageButtonLook::drawText(juce::Graphics& g, juce::Button& button, juce::Rectangle<int> area) {
  if (!drawText_ || button.getButtonText().isEmpty()) return;
  g.setColour(button.isEnabled() ? kTextColour : kDisabledText);
  // Half the height up to 17: a 24 px button gets 12, and from 34 px on it stays 17. Text too wide
  // for its one line is squeezed to 80 % at most, then shortened.
  g.setFont(juce::Font(std::min(17.0f, float(area.getHeight()) * 0.5f)));
  g.drawFittedText(button.getButtonText(), area.reduced(4, 0), juce::Justification::centred, 1, 0.8f);
}

void ImageButtonLook::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool over,
                                           bool down) {
  drawImageFor(g, button, over, down);
}

void ImageButtonLook::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool) {
  drawText(g, button, button.getLocalBounds());
}

// A toggle gets a single paint call, so image and text are both drawn here, unlike a text button's
// two separate calls.
void ImageButtonLook::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool over, bool down) {
  drawImageFor(g, button, over, down);
  // Text over the chip, clear of its state dot at the left.
  drawText(g, button, button.getLocalBounds().withTrimmedLeft(button.getHeight() / 2));
}

void my_toggle_lookfeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool over, bool down) {
  auto area = button.getLocalBounds();
  // removeFromLeft also shrinks `area`, which is what leaves the text its place. The image cell is
  // twice as wide as high, 60 px at height 30, capped at the full width, where no room for text
  // remains.
  const auto image = area.removeFromLeft(std::min(area.getWidth(), area.getHeight() * 2));
  drawFilling(g, uiImage(*set_, buttonRole(*set_, button, over, down)), image.toFloat());
  drawText(g, button, area);
}

void my_toggle_lookfeel_v5::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool over, bool down) {
  drawImageFor(g, button, over, down);
  // The badge takes the left part of the image; the text goes to its right.
  drawText(g, button, button.getLocalBounds().withTrimmedLeft(int(float(button.getHeight()) * 1.4f)));
}

void rotate_slider_look::drawRotarySlider(juce::Graphics& g, int x, int y, int w, int h, float position,
                                          float startAngle, float endAngle, juce::Slider&) {
  const auto area = knobArea(x, y, w, h);
  drawFilling(g, uiImage(images::kRotaryDial, Role::Only), area);
  // `position` runs from 0 to 1 across the sweep. With a sweep from 1.2 pi to 2.8 pi, 0.5 gives 2
  // pi, the pointer upright.
  drawTurned(g, uiImage(images::kRotaryPointer, Role::Only), area, startAngle + position * (endAngle - startAngle));
}

void rotate_slider_look_v2::drawRotarySlider(juce::Graphics& g, int x, int y, int w, int h, float position,
                                             float startAngle, float endAngle, juce::Slider& slider) {
  const auto area = knobArea(x, y, w, h);
  const float angle = startAngle + position * (endAngle - startAngle);
  if (!slider.isEnabled()) {
    drawFilling(g, uiImage(images::kRotaryV2Scale, Role::Disabled), area);
  } else {
    drawFilling(g, uiImage(images::kRotaryV2Scale, Role::Normal), area);
    // The lit scale shows from the start of the sweep up to the value.
    juce::Path lit;
    // The wedge is 2 px larger than the knob's square and 0.05 rad wider at both ends, so marks at
    // its limits are not cut in half. Even at position 0 a sliver of 0.1 rad is lit.
    lit.addPieSegment(area.expanded(2.0f), startAngle - 0.05f, angle + 0.05f, 0.0f);
    // Restores the clip at the end of this block; otherwise the knob drawn afterwards would be cut
    // to the wedge.
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(lit);
    drawFilling(g, uiImage(images::kRotaryV2Scale, Role::Highlight), area);
  }
  drawTurned(g, uiImage(images::kRotaryV2Knob, Role::Normal), area, angle);
}

void rotate_slider_look_v3::drawRotarySlider(juce::Graphics& g, int x, int y, int w, int h, float position,
                                             float startAngle, float endAngle, juce::Slider& slider) {
  const auto area = knobArea(x, y, w, h);
  const bool enabled = slider.isEnabled();
  // Drawn before the knob so that it lies underneath, and not turned with it.
  if (enabled && (slider.isMouseOverOrDragging())) drawFilling(g, uiImage(images::kRotaryV3Halo, Role::Over), area);
  const Role role = !enabled ? Role::Disabled : slider.isMouseButtonDown() ? Role::Highlight : Role::Normal;
  drawTurned(g, uiImage(images::kRotaryV3Knob, role), area, startAngle + position * (endAngle - startAngle));
}

void Linear_slider_look::drawLinearSlider(juce::Graphics& g, int x, int y, int w, int h, float position, float,
                                          float, juce::Slider::SliderStyle, juce::Slider& slider) {
  const auto area = juce::Rectangle<int>(x, y, w, h).toFloat();
  const bool enabled = slider.isEnabled();
  drawFilling(g, uiImage(images::kLinearTrack, Role::Normal), area);
  {
    juce::Graphics::ScopedSaveState state(g);
    // `position` is the thumb centre in pixels, not a proportion. With y = 10, h = 200 and
    // position 60, the clip covers 60 to 210. The bar is drawn at full size and clipped, so its
    // picture stays aligned with the track instead of being squashed.
    g.reduceClipRegion(juce::Rectangle<float>(area.getX(), position, area.getWidth(), area.getBottom() - position)
                           .toNearestInt());
    drawFilling(g, uiImage(images::kLinearBar, enabled ? Role::Normal : Role::Disabled), area);
  }
  // A 40 x 200 fader gets min(50, 24) = 24. The thumb is centred on the position, so at either end
  // half of it reaches beyond the area.
  const float thumbH = std::min(area.getHeight() / 4, area.getWidth() * 0.6f);
  const Role thumb = !enabled ? Role::Disabled : slider.isMouseOverOrDragging() ? Role::Over : Role::Normal;
  drawFilling(g, uiImage(images::kLinearThumb, thumb),
              {area.getX(), position - thumbH / 2, area.getWidth(), thumbH});
}

void Linear_slider_look_v2::drawLinearSlider(juce::Graphics& g, int x, int y, int w, int h, float position, float,
                                             float, juce::Slider::SliderStyle, juce::Slider& slider) {
  const auto area = juce::Rectangle<int>(x, y, w, h).toFloat();
  const bool enabled = slider.isEnabled();
  drawFilling(g, uiImage(images::kLinearV2Track, enabled ? Role::Normal : Role::Disabled), area);
  // A disabled slider shows no filled part, only the disabled track and thumb.
  if (enabled) {
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(juce::Rectangle<float>(area.getX(), area.getY(), position - area.getX(), area.getHeight())
                           .toNearestInt());
    drawFilling(g, uiImage(images::kLinearV2Bar, Role::Normal), area);
  }
  const float side = std::min(area.getHeight(), 40.0f);
  const Role thumb = !enabled ? Role::Disabled : slider.isMouseOverOrDragging() ? Role::Over : Role::Normal;
  drawFilling(g, uiImage(images::kLinearV2Thumb, thumb),
              {position - side / 2, area.getCentreY() - side / 2, side, side});
}

namespace {

// The close button of a title strip.
class ImageCloseButton : public juce::Button {
 public:
  ImageCloseButton() : juce::Button("close") {}
  void paintButton(juce::Graphics& g, bool over, bool down) override {
    const Role role = down ? Role::Pressed : over ? Role::Over : Role::Normal;
    drawFilling(g, uiImage(images::kCloseButton, role), getLocalBounds().toFloat());
  }
};

}  // namespace

void eq_window_lookfeel::drawDocumentWindowTitleBar(juce::DocumentWindow&, juce::Graphics& g, int w, int h, int, int,
                                                    const juce::Image*, bool) {
  // Shows wherever the strip is transparent or its file is missing. No title text or icon is
  // painted.
  g.fillAll(juce::Colour(0xFF1B2027));
  drawFilling(g, uiImage(*title_, Role::Only), juce::Rectangle<float>(0, 0, float(w), float(h)));
}

juce::Button* eq_window_lookfeel::createDocumentWindowButton(int buttonType) {
  // The window that asked for the button takes ownership of it. Other button types keep the base
  // look's drawing.
  if (buttonType == juce::DocumentWindow::closeButton) return new ImageCloseButton();
  return dialog_lookfeel::createDocumentWindowButton(buttonType);
}

void eq_window_lookfeel::positionDocumentWindowButtons(juce::DocumentWindow&, int titleBarX, int titleBarY,
                                                       int titleBarW, int titleBarH, juce::Button* minimise,
                                                       juce::Button* maximise, juce::Button* close, bool) {
  // A 28 px bar gives min(24, 20) = 20 px buttons, 4 px from the top. In a bar 400 px wide from 0,
  // close sits at x = 376 and the next at 352.
  const int side = std::min(titleBarH - 4, 20);
  int x = titleBarX + titleBarW - side - 4;
  for (juce::Button* button : {close, maximise, minimise}) {
    // A window may lack some buttons; an absent one uses up no slot, so the rest close up to the
    // right.
    if (button == nullptr) continue;
    button->setBounds(x, titleBarY + (titleBarH - side) / 2, side, side);
    x -= side + 4;
  }
}

}  // namespace norix::panel
