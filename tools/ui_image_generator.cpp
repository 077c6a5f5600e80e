// norix-ui-images: renders every interface image of the control panel into a
// program folder, from the panel's own table of image sets, for both layout
// folders: flat controls whose states differ at a glance, captions in the
// system's CJK font, JPEG backgrounds of the sizes their names give.
//
//   norix-ui-images --out PROGRAM_FOLDER
//
// Runs at build time and needs no display. Exit status 0, 1 when a file
// could not be written or no CJK font exists, 2 on a usage error.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "control_panel/shell/layout.h"
#include "control_panel/shell/ui_images.h"
#include "juce/cjk_look_and_feel.h"

namespace {

using namespace norix::panel;
using namespace norix::panel::images;
using juce::Colour;

// The palette of the panel: dark surfaces, light text, one blue accent.
const Colour kSurfaceTop(0xFF262B33);
const Colour kSurfaceBottom(0xFF15181C);
const Colour kText(0xFFE6E6E6);
const Colour kDimText(0xFF7A7A7A);
const Colour kAccent(0xFF2A9BE0);
const Colour kAccentDark(0xFF1D6FA3);

struct StateColours {
  Colour fill, border, text;
};

// On and Highlight share one set of colours, and so do Pressed and OnPressed; a drawing that must
// tell such a pair apart has to do so by shape or text. Normal and Only leave the switch and take
// the return at the end.
StateColours coloursFor(Role role) {
  switch (role) {
    case Role::Disabled:
      return {Colour(0xFF33363B), Colour(0xFF44484E), kDimText};
    case Role::Over:
      return {Colour(0xFF3D4756), Colour(0xFF7FB4DC), juce::Colours::white};
    case Role::Pressed:
      return {kAccentDark, kAccent, juce::Colours::white};
    case Role::On:
    case Role::Highlight:
      return {kAccent, Colour(0xFF8CCBF2), juce::Colours::white};
    case Role::OnPressed:
      return {kAccentDark, kAccent, juce::Colours::white};
    case Role::Normal:
    case Role::Only:
      break;
  }
  return {Colour(0xFF2F353E), Colour(0xFF56606C), kText};
}

// The plain font is a fallback for a missing CJK typeface. main stops before any drawing in that
// case, so captions are normally set in the CJK font.
juce::Font fontOfHeight(float height) {
  if (auto typeface = norix::gui::cjkTypeface()) return juce::Font(typeface).withHeight(height);
  return juce::Font(height);
}

void drawCaption(juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, float height,
                 Colour colour, juce::Justification justification = juce::Justification::centred) {
  g.setColour(colour);
  g.setFont(fontOfHeight(height));
  // The text stays on one line and may be squeezed to 70 percent of its width before it is cut
  // short with an ellipsis. The call takes whole pixels, hence the rounding.
  g.drawFittedText(text, area.toNearestInt(), justification, 1, 0.7f);
}

// Both gradient points have the same x, so the shade runs straight down, lighter at the top. The
// border is one pixel wide and centred on its path; the half-pixel inset keeps it inside the
// filled area.
void drawPanel(juce::Graphics& g, juce::Rectangle<float> area, const StateColours& c, float corner) {
  g.setGradientFill(juce::ColourGradient(c.fill.brighter(0.12f), area.getX(), area.getY(), c.fill.darker(0.18f),
                                         area.getX(), area.getBottom(), false));
  g.fillRoundedRectangle(area, corner);
  g.setColour(c.border);
  g.drawRoundedRectangle(area.reduced(0.5f), corner, 1.0f);
}

// A knob's sweep: from 7:30 to 4:30 o'clock, in radians from twelve o'clock.
constexpr float kSweepStart = -2.356f;
// 2.356 is three quarters of pi, or 135 degrees, so the whole sweep is 270 degrees and is
// symmetric about twelve o'clock.
constexpr float kSweepEnd = 2.356f;

// What every image's drawing starts from: its set and file, its size, its state's colours
// and its caption.
struct ImageArea {
  // The drawing functions unpack this struct by position into eight names, so adding, removing or
  // reordering a field means changing every one of those bindings. The set and the file are
  // references: an ImageArea is only valid while both exist, which holds for the duration of
  // drawImage.
  const ImageSet& set;
  const File& file;
  int w;
  int h;
  juce::Rectangle<float> bounds;
  StateColours c;
  // The smaller of width and height, so proportions taken from it fit the image both ways: a 120
  // by 30 image gives 30.
  float shortSide;
  juce::String caption;
};

// A window background: a dark gradient and a border, the same for every model.
void drawBackground(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  g.setGradientFill(juce::ColourGradient(kSurfaceTop, 0, 0, kSurfaceBottom, 0, float(h), false));
  g.fillAll();
  g.setColour(Colour(0xFF30363F));
  g.drawRect(bounds, 1.0f);
}

// A window's title strip with its caption and an accent line.
void drawTitleStrip(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  g.setGradientFill(juce::ColourGradient(Colour(0xFF2D3540), 0, 0, Colour(0xFF1B2027), 0, float(h), false));
  g.fillAll();
  g.setColour(kAccent);
  // The accent line takes the last two pixel rows of the strip.
  g.fillRect(0.0f, float(h) - 2.0f, float(w), 2.0f);
  // The text keeps clear of 10 pixels at the left and 30 at the right. Its size follows the strip:
  // a height of 30 gives text 18 high.
  drawCaption(g, caption, bounds.withTrimmedLeft(10).withTrimmedRight(30), float(h) * 0.6f, kText,
              juce::Justification::centredLeft);
}

// The close button: a cross, on a red disc when pointed at or pressed.
void drawCloseIcon(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // Normal shows the bare cross. Over gets the bright disc, and any other role falls to the darker
  // one.
  if (file.role != Role::Normal) {
    g.setColour(file.role == Role::Over ? Colour(0xFFD9453A) : Colour(0xFF9E2F27));
    g.fillEllipse(bounds.reduced(1.0f));
  }
  g.setColour(juce::Colours::white);
  // An inset of 32 percent on each side leaves the cross 36 percent of a square image: at 25
  // pixels the inset is 8 and the cross 9 wide.
  const auto r = bounds.reduced(shortSide * 0.32f);
  g.drawLine(r.getX(), r.getY(), r.getRight(), r.getBottom(), 2.0f);
  g.drawLine(r.getRight(), r.getY(), r.getX(), r.getBottom(), 2.0f);
}

// A push button or a mode button (a bar under the one that is on), with its caption.
void drawButton(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The corner radius grows with the button up to a limit of 6: a short side of 20 gives 4, and
  // from 30 upwards it stays at 6.
  drawPanel(g, bounds.reduced(1.0f), c, std::min(6.0f, shortSide * 0.2f));
  if (set.style == Style::ModeButton && file.role == Role::On) {
    g.setColour(juce::Colours::white);
    // Trimming all but three pixels from the top leaves a bar along the bottom edge, 12 pixels
    // short of each side.
    g.fillRect(bounds.reduced(12, 0).withTrimmedTop(float(h) - 3));
  }
  // A one-glyph caption (a cross, an arrow) is the button's icon: large and bright.
  if (caption.length() == 1)
    drawCaption(g, caption, bounds.reduced(2.0f), shortSide * 0.8f, file.role == Role::Disabled ? c.text : juce::Colours::white);
  else if (caption.isNotEmpty())
    drawCaption(g, caption, bounds.reduced(3.0f), std::min(18.0f, float(h) * 0.42f), c.text);
}

// A toggle chip: a rounded panel with a state dot.
void drawChip(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The panel is inset by one pixel all round, so its short side is two less than the image's and
  // this radius is exactly half of it. The ends come out as half circles: 40 gives a panel of 38
  // and a radius of 19.
  drawPanel(g, bounds.reduced(1.0f), c, shortSide * 0.5f - 1.0f);
  // The state dot at the left; the look writes the toggle's text in the middle.
  const float d = shortSide * 0.36f;
  // When the height is the short side, the gap at the left equals the gaps above and below, as
  // 0.32 is half of what the dot's 0.36 leaves. At a height of 50 the dot is 18 wide and starts at
  // 16, 16.
  const auto dot = juce::Rectangle<float>(shortSide * 0.32f, (float(h) - d) / 2, d, d);
  g.setColour(file.role == Role::On ? juce::Colours::white : c.border);
  g.fillEllipse(dot);
}

// A check box: a tick when on, a dot when pointed at.
void drawCheck(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  const auto box = bounds.reduced(4.0f);
  drawPanel(g, box, c, 5.0f);
  if (file.role == Role::On) {
    juce::Path tick;
    // In a 40 by 40 image the box spans 4 to 36, and the tick runs from about (11, 20) down to
    // (18, 28) and up to (30, 12).
    tick.startNewSubPath(box.getX() + box.getWidth() * 0.22f, box.getCentreY());
    tick.lineTo(box.getX() + box.getWidth() * 0.43f, box.getBottom() - box.getHeight() * 0.25f);
    tick.lineTo(box.getRight() - box.getWidth() * 0.2f, box.getY() + box.getHeight() * 0.25f);
    g.setColour(juce::Colours::white);
    g.strokePath(tick, juce::PathStrokeType(3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
  } else if (file.role == Role::Over) {
    g.setColour(c.border);
    // The inset of 36 percent on each side leaves a dot 28 percent of the box wide, about 9 pixels
    // in a box of 32.
    g.fillEllipse(box.reduced(box.getWidth() * 0.36f));
  }
}

// The region switch: a badge with the region's character.
void drawSegment(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The panel behind the badge changes only for Disabled; the other states show in the badge
  // alone. Over sets neither flag below, so it draws the same picture as Normal.
  drawPanel(g, bounds.reduced(1.0f), coloursFor(file.role == Role::Disabled ? Role::Disabled : Role::Normal),
            shortSide * 0.5f - 1.0f);
  // The role carries two facts at once, the region and whether the button is held, and these two
  // flags separate them. OnPressed sets both; Normal sets neither.
  const bool hongKong = file.role == Role::On || file.role == Role::OnPressed;
  const bool pressed = file.role == Role::Pressed || file.role == Role::OnPressed;
  // The badge stays at the left for both regions; the character is what changes.
  const auto badge = juce::Rectangle<float>(3.0f, 3.0f, shortSide * 1.3f, float(h) - 6.0f);
  // Disabled is tested first; after that a held button takes the darker accent and all else the
  // plain accent, whichever region is shown.
  const Role badgeRole = file.role == Role::Disabled ? Role::Disabled : pressed ? Role::OnPressed : Role::On;
  drawPanel(g, badge, coloursFor(badgeRole), badge.getHeight() * 0.5f);
  drawCaption(g, juce::String::fromUTF8(hongKong ? "港" : "国"), badge, badge.getHeight() * 0.7f,
              coloursFor(badgeRole).text);
}

// An on/off switch: a track and its thumb.
void drawSwitch(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // Only On lights the track and moves the thumb to the right; every other role draws the off
  // position.
  const bool on = file.role == Role::On;
  const auto track = bounds.reduced(2.0f);
  g.setColour(on ? kAccent : Colour(0xFF4A5058));
  g.fillRoundedRectangle(track, track.getHeight() / 2);
  // The thumb keeps two pixels of track around it. In a 60 by 30 image the track spans 2 to 58 and
  // is 26 high, so the thumb is 22 wide and starts at x 34 when on, 4 when off.
  const float d = track.getHeight() - 4.0f;
  g.setColour(juce::Colours::white);
  g.fillEllipse(on ? track.getRight() - d - 2.0f : track.getX() + 2.0f, track.getY() + 2.0f, d, d);
}

// A knob body or a dial face; the knob body carries its pointer.
void drawKnob(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // A centred square keeps the knob round in an image of any shape. The inset of 16 percent leaves
  // a face 68 percent across, from 16 to 84 in a 100-pixel image. drawDialPointer uses the same
  // arithmetic, so at equal image sizes its pointer falls on this face; change both together.
  const auto face = bounds.withSizeKeepingCentre(shortSide, shortSide).reduced(shortSide * 0.16f);
  const Colour body = file.role == Role::Disabled ? Colour(0xFF3A3D42) : Colour(0xFF4A525E);
  // The gradient runs from corner to corner, which makes the light seem to come from the upper
  // left.
  g.setGradientFill(juce::ColourGradient(body.brighter(0.35f), face.getX(), face.getY(), body.darker(0.4f),
                                         face.getRight(), face.getBottom(), false));
  g.fillEllipse(face);
  g.setColour(Colour(0xFF20242A));
  g.drawEllipse(face, 1.5f);
  // A dial face is left bare because its pointer is an image of its own. The knob's pointer is
  // drawn at twelve o'clock, the zero from which the sweep angles are measured.
  if (set.style == Style::KnobBody) {
    const Colour pointer = file.role == Role::Highlight ? kAccent
                           : file.role == Role::Disabled ? kDimText
                                                         : juce::Colours::white;
    g.setColour(pointer);
    const float cx = face.getCentreX();
    // The line starts a little above the centre and stops short of the rim: in a 100-pixel image
    // it runs from about y 42 up to y 23.
    g.drawLine(cx, face.getCentreY() - face.getHeight() * 0.12f, cx, face.getY() + face.getHeight() * 0.1f, 3.0f);
  }
}

// The pointer drawn over a dial face.
void drawDialPointer(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  const auto face = bounds.withSizeKeepingCentre(shortSide, shortSide).reduced(shortSide * 0.16f);
  g.setColour(kAccent);
  const float cx = face.getCentreX();
  // Slightly longer and thicker than the knob body's pointer: in a 100-pixel image it runs from
  // about y 43 up to y 21.
  g.drawLine(cx, face.getCentreY() - face.getHeight() * 0.1f, cx, face.getY() + face.getHeight() * 0.08f, 3.5f);
}

// A knob's scale: eleven ticks over its sweep.
void drawScale(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  const Colour tick = file.role == Role::Highlight ? kAccent
                      : file.role == Role::Disabled ? Colour(0xFF45484D)
                                                    : Colour(0xFF8A939E);
  g.setColour(tick);
  const auto centre = bounds.getCentre();
  // The one-pixel margin leaves room for the two-pixel strokes at the image's edge. At 100 pixels
  // the ticks reach from radius 39 to 49.
  const float outer = shortSide * 0.5f - 1.0f;
  const float inner = outer - shortSide * 0.1f;
  for (int i = 0; i <= 10; ++i) {
    // Ten steps of 27 degrees make eleven ticks: the first at -135 degrees, the sixth straight up
    // at 0 and the last at 135.
    const float a = kSweepStart + (kSweepEnd - kSweepStart) * float(i) / 10.0f;
    // Angles count clockwise from twelve o'clock, so sine gives x and cosine gives y, subtracted
    // because y grows downwards. At the first tick both are about -0.707, which puts it at the
    // lower left.
    g.drawLine(centre.x + std::sin(a) * inner, centre.y - std::cos(a) * inner, centre.x + std::sin(a) * outer,
               centre.y - std::cos(a) * outer, 2.0f);
  }
}

// The ring around a knob that has the focus.
void drawHalo(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  g.setColour(kAccent.withAlpha(0.55f));
  // The stroke is centred on its path, so in a 100-pixel image the ring covers 6.5 to 11.5 pixels
  // from the edge and stays outside the knob's face, which starts at 16.
  g.drawEllipse(bounds.withSizeKeepingCentre(shortSide, shortSide).reduced(shortSide * 0.09f), shortSide * 0.05f);
}

// A fader's track: ticks on both sides of a groove.
void drawTrack(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The image's style, not its proportions, decides the direction, so a track that is wider than
  // high is still drawn upright when its style is TrackV.
  const bool vertical = set.style == Style::TrackV;
  const Colour groove = file.role == Role::Disabled ? Colour(0xFF2E3135) : Colour(0xFF0F1114);
  g.setColour(file.role == Role::Disabled ? Colour(0xFF44474C) : Colour(0xFF6D7681));
  for (int i = 0; i <= 10; ++i) {
    if (vertical) {
      // The first and last ticks stand 14 pixels from the ends, four inside the groove's ends. A
      // height of 200 puts them at 14 and 186, with 17.2 between neighbours.
      const float y = 14.0f + (float(h) - 28.0f) * float(i) / 10.0f;
      // Ticks 0, 5 and 10 are the long ones, marking both ends and the middle.
      const float len = i % 5 == 0 ? float(w) * 0.3f : float(w) * 0.18f;
      g.drawLine(0, y, len, y, 1.0f);
      g.drawLine(float(w) - len, y, float(w), y, 1.0f);
    } else {
      // The same scheme lying down, with wider margins: ticks start at 20 and the groove at 16.
      const float x = 20.0f + (float(w) - 40.0f) * float(i) / 10.0f;
      const float len = i % 5 == 0 ? float(h) * 0.22f : float(h) * 0.12f;
      g.drawLine(x, 0, x, len, 1.0f);
      g.drawLine(x, float(h) - len, x, float(h), 1.0f);
    }
  }
  g.setColour(groove);
  if (vertical)
    g.fillRoundedRectangle(float(w) / 2 - 3.0f, 10.0f, 6.0f, float(h) - 20.0f, 3.0f);
  else
    g.fillRoundedRectangle(16.0f, float(h) / 2 - 3.0f, float(w) - 32.0f, 6.0f, 3.0f);
}

// A fader's filled bar.
void drawBar(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The bar fills exactly the rectangle that drawTrack gives the groove, in either direction. If
  // one of them moves, the other has to follow, or the bar will no longer cover its groove.
  g.setColour(file.role == Role::Disabled ? Colour(0xFF55595F) : kAccent);
  if (set.style == Style::BarV)
    g.fillRoundedRectangle(float(w) / 2 - 3.0f, 10.0f, 6.0f, float(h) - 20.0f, 3.0f);
  else
    g.fillRoundedRectangle(16.0f, float(h) / 2 - 3.0f, float(w) - 32.0f, 6.0f, 3.0f);
}

// A fader's thumb.
void drawThumb(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The horizontal fader's thumb has a wider margin and a radius of half its width, which makes it
  // a disc in a square image. The vertical one is a nearly full-size block with small corners.
  const auto cap = set.style == Style::ThumbH ? bounds.reduced(6.0f) : bounds.reduced(2.0f);
  const StateColours t = coloursFor(file.role == Role::Over ? Role::Over : file.role);
  // The fill is lightened from the state's colour so that the thumb stands out from panels drawn
  // in the same state.
  drawPanel(g, cap, {t.fill.brighter(0.25f), t.border, t.text}, set.style == Style::ThumbH ? cap.getWidth() / 2 : 4.0f);
  g.setColour(file.role == Role::Disabled ? kDimText : kAccent);
  // The mark follows the shape: a line across the middle of the block, a dot in the centre of the
  // disc.
  if (set.style == Style::ThumbV)
    g.fillRect(cap.getX() + 4.0f, cap.getCentreY() - 1.0f, cap.getWidth() - 8.0f, 2.0f);
  else
    g.fillEllipse(cap.withSizeKeepingCentre(cap.getWidth() * 0.3f, cap.getHeight() * 0.3f));
}

// The battery gauge: one bar per level, coloured by how low it is.
void drawBattery(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  // The five pixels taken off the right make room for the battery's contact, which is three wide
  // and sits against the body's edge.
  const auto body = bounds.reduced(2.0f).withTrimmedRight(5.0f);
  g.setColour(kText);
  g.drawRoundedRectangle(body, 3.0f, 1.5f);
  g.fillRect(body.getRight(), body.getCentreY() - body.getHeight() * 0.2f, 3.0f, body.getHeight() * 0.4f);
  // Levels up to 1 are red, 2 is amber and 3 or more is green.
  const Colour bar = set.level <= 1 ? Colour(0xFFE04A3A) : set.level == 2 ? Colour(0xFFE8A33A) : Colour(0xFF4CC46A);
  g.setColour(bar);
  const auto inside = body.reduced(3.0f);
  // The inside is divided into six slots, so level 6 fills it, level 0 leaves it empty and a
  // higher level would run past the body. An inside width of 60 gives slots of 10, each with a bar
  // of 8 and one pixel free on both sides.
  const float step = inside.getWidth() / 6.0f;
  for (int i = 0; i < set.level; ++i)
    g.fillRect(inside.getX() + step * float(i) + 1.0f, inside.getY(), step - 2.0f, inside.getHeight());
}

// The application icon: the caption on an accent tile.
void drawAppIcon(juce::Graphics& g, const ImageArea& area) {
  const auto& [set, file, w, h, bounds, c, shortSide, caption] = area;
  g.setGradientFill(juce::ColourGradient(kAccent, 0, 0, kAccentDark, 0, float(h), false));
  g.fillRoundedRectangle(bounds.reduced(2.0f), shortSide * 0.2f);
  drawCaption(g, caption, bounds, float(h) * 0.7f, juce::Colours::white);
}

// Works out once what the drawing functions share, then picks one by style. A set without a
// caption gets an empty string, so no drawing function has to deal with a null.
void drawImage(juce::Graphics& g, const ImageSet& set, const File& file, int w, int h) {
  const ImageArea area{set,
                       file,
                       w,
                       h,
                       juce::Rectangle<float>(0, 0, float(w), float(h)),
                       coloursFor(file.role),
                       float(std::min(w, h)),
                       juce::String::fromUTF8(set.caption ? set.caption : "")};
  // Styles that differ only in direction or a detail share a function, which looks at the style
  // again. There is no default: a new style needs a case here, or its images keep only the
  // background they started with.
  switch (set.style) {
    case Style::Background:
      return drawBackground(g, area);
    case Style::TitleStrip:
      return drawTitleStrip(g, area);
    case Style::CloseIcon:
      return drawCloseIcon(g, area);
    case Style::Button:
    case Style::ModeButton:
      return drawButton(g, area);
    case Style::Chip:
      return drawChip(g, area);
    case Style::Check:
      return drawCheck(g, area);
    case Style::Segment:
      return drawSegment(g, area);
    case Style::Switch:
      return drawSwitch(g, area);
    case Style::KnobBody:
    case Style::Dial:
      return drawKnob(g, area);
    case Style::DialPointer:
      return drawDialPointer(g, area);
    case Style::Scale:
      return drawScale(g, area);
    case Style::Halo:
      return drawHalo(g, area);
    case Style::TrackV:
    case Style::TrackH:
      return drawTrack(g, area);
    case Style::BarV:
    case Style::BarH:
      return drawBar(g, area);
    case Style::ThumbV:
    case Style::ThumbH:
      return drawThumb(g, area);
    case Style::Battery:
      return drawBattery(g, area);
    case Style::AppIcon:
      return drawAppIcon(g, area);
  }
}

// Adds the set's extra texts on top of the finished drawing; a count of zero adds none.
void drawCaptions(juce::Graphics& g, const ImageSet& set, LayoutKind kind) {
  for (int i = 0; i < set.captionCount; ++i) {
    const Caption& c = set.captions[size_t(i)];
    juce::Rectangle<float> area;
    if (c.layoutIndex >= 0) {
      // The rectangle comes from the table of the layout being rendered, so a text follows its
      // control when the two layouts place it differently.
      const LayoutRect r = layoutRect(layoutTableOf(kind), c.layoutIndex);
      // The text is placed from the control's lower left corner, and a width of 0 means the
      // control's own. For a control at x 100, 60 wide with its bottom at 80, offsets 0 and 4 give
      // an area at 100, 84 that is 60 wide.
      area = {float(r.x + c.x), float(r.bottom() + c.y), float(c.width ? c.width : r.width), float(c.height)};
    } else {
      // A negative index means plain image coordinates. Here a width of 0 is not replaced, so the
      // caption has to state its own.
      area = {float(c.x), float(c.y), float(c.width), float(c.height)};
    }
    drawCaption(g, juce::String::fromUTF8(c.text), area, float(c.fontHeight), Colour(0xFFB8BEC6));
  }
}

bool writeImage(const juce::Image& image, const juce::File& file) {
  if (!file.getParentDirectory().createDirectory()) return false;
  // FileOutputStream continues at the end of an existing file, so without this a second run would
  // append the new image to the old one.
  file.deleteFile();
  juce::FileOutputStream out(file);
  if (!out.openedOk()) return false;
  // The extension alone decides the format; anything that is not a JPEG name is written as PNG.
  const bool jpeg = file.hasFileExtension("jpg;jpeg");
  if (jpeg) {
    juce::JPEGImageFormat format;
    format.setQuality(0.92f);
    return format.writeImageToStream(image, out);
  }
  juce::PNGImageFormat format;
  return format.writeImageToStream(image, out);
}

// Draws every file of one set for one layout, all at the same size. It stops at the first failure
// and leaves files already written in place. The counter is the caller's and keeps adding up over
// calls.
bool render(const juce::File& programFolder, const ImageSet& set, LayoutKind kind, int& written) {
  const Size size = set.sizeIn(kind);
  // Checked before an image is created, since one without pixels could not be drawn or saved.
  if (size.width <= 0 || size.height <= 0) {
    std::fprintf(stderr, "norix-ui-images: %s has no size\n", set.id);
    return false;
  }
  for (int i = 0; i < set.fileCount; ++i) {
    const File& file = set.files[size_t(i)];
    const std::string path = imagePath(programFolder.getFullPathName().toStdString(), layoutFolderOf(kind), set, i);
    const juce::File target(juce::String::fromUTF8(path.c_str()));
    const bool jpeg = target.hasFileExtension("jpg;jpeg");
    // JPEG has no transparency, so its image goes without an alpha channel. The last argument
    // clears the pixels, which leaves every part of a PNG that is not drawn on transparent.
    juce::Image image(jpeg ? juce::Image::RGB : juce::Image::ARGB, size.width, size.height, true);
    {
      // The inner block ends the drawing context before the image is saved, so all drawing is
      // finished by then.
      juce::Graphics g(image);
      // An opaque base coat for any area that the style's own drawing leaves uncovered.
      if (jpeg) g.fillAll(kSurfaceBottom);
      drawImage(g, set, file, size.width, size.height);
      drawCaptions(g, set, kind);
    }
    if (!writeImage(image, target)) {
      std::fprintf(stderr, "norix-ui-images: cannot write %s\n", path.c_str());
      return false;
    }
    ++written;
  }
  return true;
}

// The stream also decides the exit status: help that was asked for goes to standard output and
// gives 0, a mistake goes to standard error and gives 2.
int usage(FILE* out) {
  std::fprintf(out, "usage: norix-ui-images --out PROGRAM_FOLDER\n");
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return usage(stdout);
    // An --out at the very end has no value, so it fails this test and ends in the usage error. If
    // the option is repeated, the last folder counts.
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
      continue;
    }
    return usage(stderr);
  }
  // Catches both a missing option and an empty folder name.
  if (out.empty()) return usage(stderr);
  // Tested before anything is written, because the fallback font might lack the characters of the
  // captions and the images would still be saved.
  if (norix::gui::cjkTypeface() == nullptr) {
    std::fprintf(stderr, "norix-ui-images: no CJK font found (install fonts-wqy-microhei)\n");
    return 1;
  }
  const juce::File folder(juce::String::fromUTF8(out.c_str()));
  int written = 0;
  for (const ImageSet* set : allSets()) {
    // Sets of the layout root are rendered once for each layout, the others once, with Normal
    // supplying their size. A set of three files thus adds six to the count in the first case and
    // three in the second.
    if (set->root == Root::Layout) {
      for (LayoutKind kind : {LayoutKind::Small, LayoutKind::Normal})
        if (!render(folder, *set, kind, written)) return 1;
    } else if (!render(folder, *set, LayoutKind::Normal, written)) {
      return 1;
    }
  }
  std::printf("norix-ui-images: %d files in %s\n", written, out.c_str());
  return 0;
}
