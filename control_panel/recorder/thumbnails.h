#pragma once
// The recorder page's two waveforms, both in the recorder's colour:
// - RecordingThumbnail: the take while it is recorded, over at least 30
//   seconds (the take's length once longer); empty with nothing recorded.
// - DemoThumbnailComp: the last take, with the playback position and a
//   horizontal scroll bar. Pressing or dragging sets the playback position to
//   the time under the mouse, releasing starts playback, the wheel scrolls the
//   visible range (with Ctrl it zooms), and a 25 ms timer keeps the position
//   marker in step. Without a take it shows "这里显示录音波形".
//
// Message thread only.
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::panel {

inline constexpr juce::uint32 kWaveformColour = 0xFF5BCBFB;
inline constexpr char kNoTakeText[] = "这里显示录音波形";
inline constexpr double kLiveSpanSeconds = 30.0;
inline constexpr int kPositionTimerMs = 25;

class RecordingThumbnail : public juce::Component, private juce::ChangeListener {
 public:
  RecordingThumbnail();
  ~RecordingThumbnail() override;

  // What the recorder feeds.
  juce::AudioThumbnail& thumbnail() { return thumbnail_; }
  void paint(juce::Graphics& g) override;

 private:
  void changeListenerCallback(juce::ChangeBroadcaster*) override { repaint(); }

  juce::AudioFormatManager formats_;
  juce::AudioThumbnailCache cache_{10};
  juce::AudioThumbnail thumbnail_{512, formats_, cache_};
};

class DemoThumbnailComp : public juce::Component,
                          private juce::ChangeListener,
                          private juce::ScrollBar::Listener,
                          private juce::Timer {
 public:
  DemoThumbnailComp(juce::AudioFormatManager& formats, juce::AudioTransportSource& transport);
  ~DemoThumbnailComp() override;

  // Shows `file`'s waveform over its whole length; an invalid file shows none.
  void setFile(const juce::File& file);
  bool hasTake() const { return thumbnail_.getTotalLength() > 0; }
  juce::Range<double> visibleRange() const { return visibleRange_; }
  // Where the marker stands (x in this component), or -1 when it is hidden.
  float markerX() const { return markerVisible_ ? markerX_ : -1.0f; }
  // The time an x position stands for (not below 0).
  double timeAt(float x) const;

  void paint(juce::Graphics& g) override;
  void paintOverChildren(juce::Graphics& g) override;
  void resized() override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

 private:
  void setRange(juce::Range<double> range);
  float timeToX(double time) const;
  void changeListenerCallback(juce::ChangeBroadcaster*) override { repaint(); }
  void scrollBarMoved(juce::ScrollBar*, double newRangeStart) override;
  void timerCallback() override;
  juce::Rectangle<int> waveArea() const;

  juce::AudioTransportSource& transport_;
  juce::AudioThumbnailCache cache_{5};
  juce::AudioThumbnail thumbnail_;
  juce::ScrollBar scrollbar_{false};
  juce::Range<double> visibleRange_;
  bool markerVisible_ = false;
  float markerX_ = 0;  // centre of the marker
  bool mouseIsDown_ = false;
};

}  // namespace norix::panel
