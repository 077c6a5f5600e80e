#pragma once
// The "Wire" page: the driver's routing matrix as a patch graph of six fixed
// blocks. Every change the user makes is written to the device at once; the
// device's matrix is read back every 500 ms, except while a wire is dragged,
// so that changes made by other programs appear here.
//
// Message thread only: mouse events, the framework timer and the graph's
// change messages; the device requests are synchronous and short.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "common/routing_table.h"
#include "service_console/connector_component.h"
#include "service_console/console_device.h"
#include "service_console/filter_component.h"

namespace norix::console {

class GraphEditorPanel : public juce::Component, private juce::ChangeListener, private juce::Timer {
 public:
  static constexpr int kPollIntervalMs = 500;
  static constexpr int kStatusWidth = 150, kStatusHeight = 20;  // pixels, at the page's top left

  // Reads the device's matrix once; polls only when that succeeded.
  explicit GraphEditorPanel(ConsoleDevice& device);
  ~GraphEditorPanel() override;

  void paint(juce::Graphics& g) override;
  void resized() override;

  // One poll: unless a wire is dragged, reads the device's matrix into the graph;
  // then rebuilds the wires. The timer calls it every kPollIntervalMs.
  void poll();
  // Builds the table from the graph and sends it whole.
  void writeTable();
  // Deletes wires whose connection is gone, moves the others, and adds one for
  // every connection without a wire.
  void updateComponents();
  // The block menu's action: removes all connections of a block, then rebuilds
  // the wires and writes the table.
  void disconnectBlock(uint32_t node);

  // Drag protocol of pins and wires. An end whose node id is 0 is the free one.
  void beginConnectorDrag(juce::AudioProcessorGraph::NodeAndChannel source,
                          juce::AudioProcessorGraph::NodeAndChannel destination, const juce::MouseEvent& e);
  void dragConnector(const juce::MouseEvent& e);
  void endDraggingConnector(const juce::MouseEvent& e);
  void removeConnection(const juce::AudioProcessorGraph::Connection& connection);

  // Geometry, in this page's coordinates.
  juce::Point<float> getPinPosition(juce::AudioProcessorGraph::NodeAndChannel pin, bool isInput) const;
  float getPinFacing(juce::AudioProcessorGraph::NodeAndChannel pin, bool isInput) const;
  PinComponent* findPinAt(juce::Point<float> position) const;
  FilterComponent* findBlock(uint32_t node) const;

  bool isDragging() const { return dragging_; }
  bool isPolling() const { return isTimerRunning(); }
  juce::String statusText() const { return status_.getText(); }
  const juce::AudioProcessorGraph& graph() const { return graph_; }
  const RoutingTable& table() const { return table_; }
  // The wires shown for connections (the dragged one excluded).
  const juce::OwnedArray<ConnectorComponent>& wires() const { return connectors_; }
  const ConnectorComponent* draggedWire() const { return draggingConnector_.get(); }

 private:
  void changeListenerCallback(juce::ChangeBroadcaster*) override;
  void timerCallback() override;
  // WIRE_GET_ROUTING into table_; false when the request failed.
  bool readTable();
  ConnectorComponent* findWire(const juce::AudioProcessorGraph::Connection& connection) const;

  ConsoleDevice& device_;
  juce::AudioProcessorGraph graph_;
  RoutingTable table_;
  juce::Label status_;
  juce::OwnedArray<FilterComponent> blocks_;
  juce::OwnedArray<ConnectorComponent> connectors_;
  std::unique_ptr<ConnectorComponent> draggingConnector_;
  bool dragging_ = false;
};

}  // namespace norix::console
