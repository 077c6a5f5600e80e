/*
 * Draws the live waveform and the finished take's waveform, repainting whenever their thumbnails
 * report new data. In the second, visibleRange_ is the shared state: scrolling, zooming and
 * following playback all change it through setRange(), and timeAt() and timeToX() convert between
 * it and pixels. Mouse actions only move or start the transport; the timer reads the position back
 * and places the marker.
 */
#include "control_panel/recorder/thumbnails.h"

namespace norix::panel {

namespace {

constexpr juce::uint32 kWaveBackground = 0xFF101418;
constexpr int kScrollBarHeight = 10;
constexpr float kMarkerWidth = 1.5f;
constexpr float kNoTakeOpacity = 0.7f;
// Zooming in stops here, or at the whole take if that is shorter.
constexpr double kShortestVisibleSeconds = 0.05;

}  // namespace

RecordingThumbnail::RecordingThumbnail() {
  formats_.registerBasicFormats();
  thumbnail_.addChangeListener(this);
  // Mouse events pass through to whatever lies behind.
  setInterceptsMouseClicks(false, false);
}

RecordingThumbnail::~RecordingThumbnail() { thumbnail_.removeChangeListener(this); }

void RecordingThumbnail::paint(juce::Graphics& g) {
  g.fillAll(juce::Colour(kWaveBackground));
  const double length = thumbnail_.getTotalLength();
  if (length <= 0) return;
  g.setColour(juce::Colour(kWaveformColour));
  // A 12 s take fills 40% of the width; from 30 s on, the whole take is squeezed into it.
  thumbnail_.drawChannels(g, getLocalBounds().reduced(2), 0.0, std::max(kLiveSpanSeconds, length), 1.0f);
}

DemoThumbnailComp::DemoThumbnailComp(juce::AudioFormatManager& formats, juce::AudioTransportSource& transport)
    : transport_(transport), thumbnail_(512, formats, cache_) {
  thumbnail_.addChangeListener(this);
  addAndMakeVisible(scrollbar_);
  scrollbar_.setRangeLimits(visibleRange_);
  scrollbar_.setAutoHide(false);
  scrollbar_.addListener(this);
}

DemoThumbnailComp::~DemoThumbnailComp() {
  scrollbar_.removeListener(this);
  thumbnail_.removeChangeListener(this);
}

void DemoThumbnailComp::setFile(const juce::File& file) {
  if (file.existsAsFile()) {
    // The thumbnail takes ownership of the source.
    thumbnail_.setSource(new juce::FileInputSource(file));
  } else {
    thumbnail_.clear();
  }
  const juce::Range<double> whole(0.0, std::max(0.0, thumbnail_.getTotalLength()));
  // The limits come first because the scroll bar confines its current range to them.
  scrollbar_.setRangeLimits(whole);
  setRange(whole);
  if (thumbnail_.getTotalLength() > 0)
    startTimer(kPositionTimerMs);
  else
    stopTimer();
  markerVisible_ = false;
  repaint();
}

juce::Rectangle<int> DemoThumbnailComp::waveArea() const {
  return getLocalBounds().withTrimmedBottom(kScrollBarHeight).reduced(2);
}

// With the area at x = 2, 400 wide, and 10 to 30 s visible, x = 102 gives 10 + 100 * 20 / 400 = 15
// s.
double DemoThumbnailComp::timeAt(float x) const {
  const auto area = waveArea();
  if (area.getWidth() <= 0) return 0.0;
  const double t = visibleRange_.getStart() + (x - float(area.getX())) * visibleRange_.getLength() / area.getWidth();
  return std::max(0.0, t);
}

// The inverse of timeAt(): 15 s gives 102 again. An empty range maps to the left edge instead of
// dividing by zero.
float DemoThumbnailComp::timeToX(double time) const {
  const auto area = waveArea();
  if (visibleRange_.getLength() <= 0) return float(area.getX());
  return float(area.getX()) + float(area.getWidth() * (time - visibleRange_.getStart()) / visibleRange_.getLength());
}

void DemoThumbnailComp::paint(juce::Graphics& g) {
  g.fillAll(juce::Colour(kWaveBackground));
  if (thumbnail_.getTotalLength() > 0) {
    g.setColour(juce::Colour(kWaveformColour));
    thumbnail_.drawChannels(g, waveArea(), visibleRange_.getStart(), visibleRange_.getEnd(), 1.0f);
  } else {
    g.setColour(juce::Colours::white.withAlpha(kNoTakeOpacity));
    g.setFont(16.0f);
    g.drawFittedText(juce::String::fromUTF8(kNoTakeText), getLocalBounds(), juce::Justification::centred, 1);
  }
}

void DemoThumbnailComp::paintOverChildren(juce::Graphics& g) {
  if (!markerVisible_) return;
  const auto area = waveArea().toFloat();
  g.setColour(juce::Colours::white.withAlpha(0.85f));
  // markerX_ is the centre, so 100 fills 99.25 to 100.75.
  g.fillRect(juce::Rectangle<float>(markerX_ - kMarkerWidth / 2, area.getY(), kMarkerWidth, area.getHeight()));
}

void DemoThumbnailComp::resized() {
  scrollbar_.setBounds(getLocalBounds().removeFromBottom(kScrollBarHeight).reduced(2, 0));
}

void DemoThumbnailComp::setRange(juce::Range<double> range) {
  visibleRange_ = range;
  // Without a notification the bar does not call back into scrollBarMoved().
  scrollbar_.setCurrentRange(range, juce::dontSendNotification);
  repaint();
}

void DemoThumbnailComp::scrollBarMoved(juce::ScrollBar*, double newRangeStart) {
  // During playback or a press, the view is left to the timer.
  if (!(transport_.isPlaying() || mouseIsDown_)) setRange(visibleRange_.movedToStartAt(newRangeStart));
}

void DemoThumbnailComp::mouseDown(const juce::MouseEvent& e) {
  mouseIsDown_ = true;
  // A press without movement already sets the position.
  mouseDrag(e);
}

void DemoThumbnailComp::mouseDrag(const juce::MouseEvent& e) {
  if (!hasTake()) return;
  transport_.setPosition(timeAt(float(e.x)));
}

void DemoThumbnailComp::mouseUp(const juce::MouseEvent&) {
  mouseIsDown_ = false;
  if (hasTake()) transport_.start();
}

void DemoThumbnailComp::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
  const double total = thumbnail_.getTotalLength();
  if (total <= 0) return;
  const double length = visibleRange_.getLength();
  if (e.mods.isCtrlDown()) {
    // Zoom around the time under the mouse.
    const double factor = wheel.deltaY > 0 ? 0.8 : 1.25;
    const double newLength = juce::jlimit(std::min(kShortestVisibleSeconds, total), total, length * factor);
    const double anchor = timeAt(float(e.x));
    // Keeps the anchor at the same place on screen: 0 to 10 s zoomed in at 5 s gives a length of 8
    // and a start of 5 - 5 * 8 / 10 = 1, so 5 s stays in the middle. Near an end the range is
    // shifted to stay within the take.
    const double start = anchor - (anchor - visibleRange_.getStart()) * newLength / length;
    setRange(juce::Range<double>(start, start + newLength).constrainRange(juce::Range<double>(0.0, total)));
    return;
  }
  // The stronger axis wins. A deltaY of 0.5 with 20 s visible moves the view 1 s later.
  const float delta = std::abs(wheel.deltaX) > std::abs(wheel.deltaY) ? wheel.deltaX : -wheel.deltaY;
  const double start = juce::jlimit(0.0, std::max(0.0, total - length), visibleRange_.getStart() - delta * length / 10.0);
  setRange({start, start + length});
}

void DemoThumbnailComp::timerCallback() {
  const bool show = transport_.isPlaying() || mouseIsDown_;
  if (show) {
    const double position = transport_.getCurrentPosition();
    // While playing, the view follows the position off its right edge.
    if (transport_.isPlaying() && !mouseIsDown_ && position > visibleRange_.getEnd() &&
        position < thumbnail_.getTotalLength())
      setRange(visibleRange_.movedToStartAt(position));
    // Computed after the view may have moved, so the marker matches the new range.
    const float x = timeToX(position);
    // Repaints only when the marker appears or moves, not on every tick.
    if (!markerVisible_ || x != markerX_) {
      markerX_ = x;
      markerVisible_ = true;
      repaint();
    }
  } else if (markerVisible_) {
    markerVisible_ = false;
    repaint();
  }
}

}  // namespace norix::panel
