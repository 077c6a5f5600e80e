#include "service_console/connector_component.h"

#include "service_console/graph_editor_panel.h"

namespace norix::console {
namespace {

constexpr float kLineWidth = 3.0f;      // pixels
constexpr float kHitWidth = 10.0f;      // pixels either side a press still takes the wire
constexpr float kMinimumBend = 30.0f;   // pixels the curve leaves a pin straight

}  // namespace

ConnectorComponent::ConnectorComponent(GraphEditorPanel& panel) : panel_(panel) {}

void ConnectorComponent::setSource(juce::AudioProcessorGraph::NodeAndChannel source) {
  if (connection.source != source) {
    connection.source = source;
    update();
  }
}

void ConnectorComponent::setDestination(juce::AudioProcessorGraph::NodeAndChannel destination) {
  if (connection.destination != destination) {
    connection.destination = destination;
    update();
  }
}

void ConnectorComponent::dragSource(juce::Point<float> position) {
  connection.source = {};
  sourcePos_ = position;
  resizeToFit();
}

void ConnectorComponent::dragDestination(juce::Point<float> position) {
  connection.destination = {};
  destinationPos_ = position;
  resizeToFit();
}

void ConnectorComponent::update() {
  auto source = sourcePos_, destination = destinationPos_;
  if (connection.source.nodeID.uid != 0) source = panel_.getPinPosition(connection.source, false);
  if (connection.destination.nodeID.uid != 0) destination = panel_.getPinPosition(connection.destination, true);
  if (source != sourcePos_ || destination != destinationPos_ || getBounds().isEmpty()) {
    sourcePos_ = source;
    destinationPos_ = destination;
    resizeToFit();
  }
}

void ConnectorComponent::getDistancesFromEnds(juce::Point<float> p, double& fromSource,
                                              double& fromDestination) const {
  fromSource = sourcePos_.getDistanceFrom(p);
  fromDestination = destinationPos_.getDistanceFrom(p);
}

juce::Point<float> ConnectorComponent::pointAlongWire(float proportion) const {
  return line_.getPointAlongPath(line_.getLength() * proportion) + getPosition().toFloat();
}

void ConnectorComponent::resizeToFit() {
  // Each end leaves its pin straight towards the open side of its block (the
  // side the pins sit on); a free end leaves towards the fixed one.
  const auto vertical = [](juce::Point<float> from, juce::Point<float> to, float facing) {
    const float bend = juce::jmax(kMinimumBend, std::abs(to.y - from.y) * 0.5f);
    return from + juce::Point<float>(0.0f, facing * bend);
  };
  const float towards = destinationPos_.y >= sourcePos_.y ? 1.0f : -1.0f;
  const float sourceFacing =
      connection.source.nodeID.uid != 0 ? panel_.getPinFacing(connection.source, false) : towards;
  const float destinationFacing =
      connection.destination.nodeID.uid != 0 ? panel_.getPinFacing(connection.destination, true) : -towards;

  const auto c1 = vertical(sourcePos_, destinationPos_, sourceFacing);
  const auto c2 = vertical(destinationPos_, sourcePos_, destinationFacing);

  // Built in the page's coordinates first: its bounds (which hold the control
  // points, and so the whole curve) become the component's.
  line_.clear();
  line_.startNewSubPath(sourcePos_);
  line_.cubicTo(c1, c2, destinationPos_);
  const auto bounds = line_.getBounds().expanded(kHitWidth).getSmallestIntegerContainer();
  setBounds(bounds);
  line_.applyTransform(juce::AffineTransform::translation(-bounds.getPosition().toFloat()));
  hitArea_.clear();
  juce::PathStrokeType(kHitWidth).createStrokedPath(hitArea_, line_);
  repaint();
}

bool ConnectorComponent::hitTest(int x, int y) { return hitArea_.contains(float(x), float(y)); }

void ConnectorComponent::paint(juce::Graphics& g) {
  const bool complete = connection.source.nodeID.uid != 0 && connection.destination.nodeID.uid != 0;
  g.setColour(complete ? juce::Colour(0xFFE65100) : juce::Colour(0xFFFFA726));
  g.strokePath(line_, juce::PathStrokeType(kLineWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void ConnectorComponent::mouseDown(const juce::MouseEvent&) { dragging_ = false; }

void ConnectorComponent::mouseDrag(const juce::MouseEvent& e) {
  if (dragging_) {
    panel_.dragConnector(e);
  } else if (e.mouseWasDraggedSinceMouseDown()) {
    dragging_ = true;
    panel_.removeConnection(connection);
    double fromSource = 0, fromDestination = 0;
    getDistancesFromEnds(e.getEventRelativeTo(&panel_).position, fromSource, fromDestination);
    // The nearer end follows the mouse; the farther one stays on its pin.
    const bool nearerSource = fromSource < fromDestination;
    const juce::AudioProcessorGraph::NodeAndChannel none{};
    panel_.beginConnectorDrag(nearerSource ? none : connection.source, nearerSource ? connection.destination : none,
                              e);
  }
}

void ConnectorComponent::mouseUp(const juce::MouseEvent& e) {
  // The page deletes this wire when the drag ends: nothing may follow the call.
  if (dragging_) panel_.endDraggingConnector(e);
}

}  // namespace norix::console
