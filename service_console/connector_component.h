#pragma once
// One wire of the routing page: a graph connection drawn from the source
// pin's centre to the destination pin's centre. While a wire is dragged one of
// its ends is free (its node id is 0) and follows the mouse. Dragging an
// existing wire by more than JUCE's drag threshold takes it off the graph and
// carries it on from its farther end. Message thread.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::console {

class GraphEditorPanel;

class ConnectorComponent : public juce::Component {
 public:
  explicit ConnectorComponent(GraphEditorPanel& panel);

  void setSource(juce::AudioProcessorGraph::NodeAndChannel source);
  void setDestination(juce::AudioProcessorGraph::NodeAndChannel destination);
  // Moves the free end (source or destination) to a point of the page.
  void dragSource(juce::Point<float> position);
  void dragDestination(juce::Point<float> position);
  // Re-reads both pin positions from the page.
  void update();

  // Ends of the wire in the page's coordinates.
  juce::Point<float> sourcePosition() const { return sourcePos_; }
  juce::Point<float> destinationPosition() const { return destinationPos_; }
  // A point of the drawn wire in the page's coordinates: proportion 0 is the
  // source end, 1 the destination end.
  juce::Point<float> pointAlongWire(float proportion) const;
  // Distances of a point of the page from the two ends.
  void getDistancesFromEnds(juce::Point<float> p, double& fromSource, double& fromDestination) const;

  bool hitTest(int x, int y) override;
  void paint(juce::Graphics& g) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;

  juce::AudioProcessorGraph::Connection connection;

 private:
  void resizeToFit();

  GraphEditorPanel& panel_;
  juce::Point<float> sourcePos_, destinationPos_;
  juce::Path line_, hitArea_;
  bool dragging_ = false;
};

}  // namespace norix::console
