/*
 * Keeps three things in step: the routing table exchanged with the driver, the graph, and the
 * wires on screen. Polling carries the table into the graph, while a user's edit changes the graph
 * first and writeTable() then sends the whole table. The wires in connectors_ mirror the graph
 * through updateComponents(). A wire being dragged is held apart in draggingConnector_ and joins
 * the graph only when it is dropped on a fitting pin.
 */
#include "service_console/graph_editor_panel.h"

#include <array>
#include <cstring>

#include "common/control_records.h"
#include "common/debug_output.h"

namespace norix::console {
namespace {

using NodeAndChannel = juce::AudioProcessorGraph::NodeAndChannel;

bool isFree(const NodeAndChannel& end) { return end.nodeID.uid == 0; }

}  // namespace

GraphEditorPanel::GraphEditorPanel(ConsoleDevice& device) : device_(device) {
  addBlocks(graph_);
  for (const auto& block : kBlocks) addAndMakeVisible(blocks_.add(new FilterComponent(*this, block)));

  status_.setText("Connect Device Failed", juce::dontSendNotification);
  addAndMakeVisible(status_);
  graph_.addChangeListener(this);

  // The timer is started only when this first read succeeds.
  if (readTable()) {
    status_.setText("Connect Device Success", juce::dontSendNotification);
    applyTableToGraph(table_, graph_);
    updateComponents();
    startTimer(kPollIntervalMs);
  }
}

// The timer and the listener go first, so no callback reaches the panel while its wires are being
// deleted.
GraphEditorPanel::~GraphEditorPanel() {
  stopTimer();
  graph_.removeChangeListener(this);
  draggingConnector_.reset();
  connectors_.clear();
}

void GraphEditorPanel::paint(juce::Graphics& g) { g.fillAll(juce::Colours::white); }

void GraphEditorPanel::resized() {
  status_.setBounds(0, 0, kStatusWidth, kStatusHeight);
  for (auto* block : blocks_) {
    // Block centres are fractions of the page: 0.5 on a page 800 wide is 400. The wires are
    // updated afterwards because their ends follow the pins.
    const auto centre = juce::Point<float>(block->block.centreX * float(getWidth()),
                                           block->block.centreY * float(getHeight()));
    block->setCentrePosition(centre.roundToInt());
  }
  updateComponents();
}

bool GraphEditorPanel::readTable() {
  std::array<uint8_t, kWireRequestBytes> request{};
  std::array<uint8_t, kWireRequestBytes> reply{};
  writeRecord(request.data(), request.size(), CommandHeader{WIRE_GET_ROUTING});
  if (device_.sendWireRequest(request.data(), reply.data()) != 0) return false;
  // The reply starts directly with the cells, whereas a request carries them after its
  // CommandHeader. On a failed request table_ keeps its earlier contents.
  std::memcpy(table_.cells.data(), reply.data(), kRoutingTableBytes);
  return true;
}

void GraphEditorPanel::writeTable() {
  juce::StringArray lines;
  // The table is rebuilt from the graph on each write, so the graph decides what is sent.
  table_ = tableFromGraph(graph_, lines);
  for (const auto& line : lines) debugOutput(line.toStdString());

  std::array<uint8_t, kWireRequestBytes> request{};
  std::array<uint8_t, kWireRequestBytes> reply{};
  writeRecord(request.data(), request.size(), CommandHeader{WIRE_SET_ROUTING});
  std::memcpy(request.data() + sizeof(CommandHeader), table_.cells.data(), kRoutingTableBytes);
  if (device_.sendWireRequest(request.data(), reply.data()) == 0) {
    status_.setText("Send to Device Success", juce::dontSendNotification);
    debugOutput("set wire success");
  } else {
    status_.setText("Send to Device Failed", juce::dontSendNotification);
    debugOutput("set wire fail");
  }
}

void GraphEditorPanel::poll() {
  // During a drag the graph lacks the wire in the user's hand, and applying the driver's table now
  // could put it back.
  if (dragging_) return;
  // A failed read leaves the graph alone, so the wires last known stay on screen.
  if (readTable()) {
    status_.setText("Connect Device Success", juce::dontSendNotification);
    applyTableToGraph(table_, graph_);
  } else {
    status_.setText("Connect Device Failed", juce::dontSendNotification);
  }
  updateComponents();
}

void GraphEditorPanel::timerCallback() { poll(); }

void GraphEditorPanel::changeListenerCallback(juce::ChangeBroadcaster*) { updateComponents(); }

ConnectorComponent* GraphEditorPanel::findWire(const juce::AudioProcessorGraph::Connection& connection) const {
  for (auto* wire : connectors_)
    if (wire->connection == connection) return wire;
  return nullptr;
}

void GraphEditorPanel::updateComponents() {
  for (auto* block : blocks_) block->repaint();

  // Runs backwards so that a removal does not shift the wires still to be visited.
  for (int i = connectors_.size(); --i >= 0;) {
    auto* wire = connectors_.getUnchecked(i);
    if (!graph_.isConnected(wire->connection))
      connectors_.remove(i);
    else
      wire->update();
  }

  for (const auto& connection : graph_.getConnections()) {
    if (findWire(connection) != nullptr) continue;
    auto* wire = connectors_.add(new ConnectorComponent(*this));
    // Behind the blocks, so a press on a pin reaches the pin.
    addAndMakeVisible(wire, 0);
    wire->setSource(connection.source);
    wire->setDestination(connection.destination);
  }
}

void GraphEditorPanel::disconnectBlock(uint32_t node) {
  graph_.disconnectNode(NodeID(node));
  // Refreshes at once instead of waiting for the graph's change message, which arrives
  // asynchronously.
  updateComponents();
  writeTable();
}

// Changes the graph only. Sending is left to endDraggingConnector(), so moving a wire to another
// pin writes one table, not two.
void GraphEditorPanel::removeConnection(const juce::AudioProcessorGraph::Connection& connection) {
  graph_.removeConnection(connection);
}

void GraphEditorPanel::beginConnectorDrag(NodeAndChannel source, NodeAndChannel destination,
                                          const juce::MouseEvent& e) {
  // A wire taken off the graph keeps its component: it becomes the dragged one.
  auto* wire = dynamic_cast<ConnectorComponent*>(e.originalComponent);
  // Taken out without deletion, since this component is handling the current mouse event. Leaving
  // the list also keeps updateComponents() from deleting it as a wire the graph no longer has. A
  // drag that starts on something other than a wire gets a new component below.
  if (wire != nullptr) connectors_.removeObject(wire, false);
  draggingConnector_.reset(wire);
  if (draggingConnector_ == nullptr) draggingConnector_ = std::make_unique<ConnectorComponent>(*this);

  // Cleared first so that setting the held end counts as a change and looks up its pin; setting
  // the free end to an empty value then does nothing.
  draggingConnector_->connection = {};
  draggingConnector_->setSource(source);
  draggingConnector_->setDestination(destination);
  addAndMakeVisible(draggingConnector_.get());
  draggingConnector_->toFront(false);
  dragging_ = true;
  dragConnector(e);
}

void GraphEditorPanel::dragConnector(const juce::MouseEvent& e) {
  if (draggingConnector_ == nullptr) return;
  auto position = e.getEventRelativeTo(this).position;

  // Over a pin the wire may join, the free end snaps to the pin's centre.
  if (auto* pin = findPinAt(position)) {
    // A copy, so hovering never fills in the free end of the real wire. Over a pin of the held
    // kind the copy keeps an end with node id 0, which canConnect() refuses, and the wire just
    // follows the mouse.
    auto candidate = draggingConnector_->connection;
    if (isFree(candidate.source) && !pin->isInput)
      candidate.source = pin->pin;
    else if (isFree(candidate.destination) && pin->isInput)
      candidate.destination = pin->pin;
    if (graph_.canConnect(candidate)) position = getPinPosition(pin->pin, pin->isInput);
  }

  if (isFree(draggingConnector_->connection.source))
    draggingConnector_->dragSource(position);
  else
    draggingConnector_->dragDestination(position);
}

void GraphEditorPanel::endDraggingConnector(const juce::MouseEvent& e) {
  if (draggingConnector_ == nullptr) return;
  // The event's component may be the dragged wire itself, deleted below.
  const auto position = e.getEventRelativeTo(this).position;
  auto connection = draggingConnector_->connection;
  draggingConnector_.reset();
  dragging_ = false;

  // A drop away from any pin skips this block but still sends the table, which is how dragging a
  // wire off deletes it.
  if (auto* pin = findPinAt(position)) {
    // A pin of the kind the wire is held at: the wire is dropped and nothing sent.
    if (isFree(connection.source) ? pin->isInput : !pin->isInput) return;
    if (isFree(connection.source))
      connection.source = pin->pin;
    else
      connection.destination = pin->pin;
    graph_.addConnection(connection);
  }
  updateComponents();
  writeTable();
}

FilterComponent* GraphEditorPanel::findBlock(uint32_t node) const {
  for (auto* block : blocks_)
    if (block->block.node == node) return block;
  return nullptr;
}

// Adds the pin's centre within its block to the block's place on the page. An unknown pin yields
// the page's origin.
juce::Point<float> GraphEditorPanel::getPinPosition(NodeAndChannel pin, bool isInput) const {
  if (auto* block = findBlock(pin.nodeID.uid))
    if (auto* pinComponent = block->findPin(pin.channelIndex, isInput))
      return (block->getPosition() + pinComponent->getBounds().getCentre()).toFloat();
  return {};
}

float GraphEditorPanel::getPinFacing(NodeAndChannel pin, bool isInput) const {
  if (auto* block = findBlock(pin.nodeID.uid)) return block->pinFacing(isInput);
  return 1.0f;
}

// getComponentAt() wants the block's own coordinates and may return the block itself; the cast
// discards such hits on the box.
PinComponent* GraphEditorPanel::findPinAt(juce::Point<float> position) const {
  for (auto* block : blocks_)
    if (auto* pin = dynamic_cast<PinComponent*>(block->getComponentAt(position.toInt() - block->getPosition())))
      return pin;
  return nullptr;
}

}  // namespace norix::console
