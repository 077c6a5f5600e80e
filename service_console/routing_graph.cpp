/*
 * Translates between the routing table's group and channel numbers and the graph's node ids, in
 * both directions. Two constant arrays hold the mapping: a node's position in its array is its
 * group number in the table. addBlocks() has to run on a graph first, because a connection can be
 * added only between nodes that exist. After that, applyTableToGraph() carries a table into the
 * graph and tableFromGraph() reads one back.
 */
#include "service_console/routing_graph.h"

#include "service_console/my_processor.h"

namespace norix::console {
namespace {

constexpr uint32_t kDestinationNodes[kRoutingGroups] = {kWinInNode, kAsioInNode, kDeviceOutNode};
constexpr uint32_t kSourceNodes[kRoutingGroups] = {kWinOutNode, kAsioOutNode, kDeviceInNode};

// Returns -1 for a node that is not on this side of the matrix, for example kWinOutNode among the
// destinations.
int indexOf(const uint32_t (&nodes)[kRoutingGroups], uint32_t node) {
  for (int i = 0; i < kRoutingGroups; ++i)
    if (nodes[i] == node) return i;
  return -1;
}

bool isChannel(int channel) { return channel >= 0 && channel < kRoutingChannels; }

}  // namespace

const Block* findBlock(uint32_t node) {
  for (const auto& block : kBlocks)
    if (block.node == node) return &block;
  return nullptr;
}

juce::String blockName(uint32_t node) {
  const Block* block = findBlock(node);
  return block != nullptr ? juce::String(block->name) : juce::String("Unknown");
}

// There is no range check here or in sourceNode(): the group must be 0 to 2.
uint32_t destinationNode(int destination) { return kDestinationNodes[destination]; }
uint32_t sourceNode(int source) { return kSourceNodes[source]; }

// Channel 2 of DEVICE IN (node 5, source group 2) to channel 3 of WIN IN (node 1, destination
// group 0) gives cellIndex(0, 3, 2, 2).
std::optional<size_t> cellForConnection(const Connection& connection) {
  const int destination = indexOf(kDestinationNodes, connection.destination.nodeID.uid);
  const int source = indexOf(kSourceNodes, connection.source.nodeID.uid);
  const int destinationChannel = connection.destination.channelIndex;
  const int sourceChannel = connection.source.channelIndex;
  if (destination < 0 || source < 0 || !isChannel(destinationChannel) || !isChannel(sourceChannel))
    return std::nullopt;
  return RoutingTable::cellIndex(destination, destinationChannel, source, sourceChannel);
}

void addBlocks(juce::AudioProcessorGraph& graph) {
  for (const auto& block : kBlocks)
    graph.addNode(std::make_unique<MyProcessor>(block.name), NodeID(block.node),
                  juce::AudioProcessorGraph::UpdateKind::async);
}

void applyTableToGraph(const RoutingTable& table, juce::AudioProcessorGraph& graph) {
  // Hundreds of single changes: the graph is rebuilt once afterwards, not per change.
  constexpr auto kDeferred = juce::AudioProcessorGraph::UpdateKind::async;
  for (int destination = 0; destination < kRoutingGroups; ++destination)
    for (int destinationChannel = 0; destinationChannel < kRoutingChannels; ++destinationChannel)
      for (int source = 0; source < kRoutingGroups; ++source)
        for (int sourceChannel = 0; sourceChannel < kRoutingChannels; ++sourceChannel) {
          const Connection connection{{NodeID(kSourceNodes[source]), sourceChannel},
                                      {NodeID(kDestinationNodes[destination]), destinationChannel}};
          // Adding a connection that exists, or removing one that does not, leaves the graph
          // alone, so a table that already matches causes no change message.
          if (table.routed(destination, destinationChannel, source, sourceChannel))
            graph.addConnection(connection, kDeferred);
          else
            graph.removeConnection(connection, kDeferred);
        }
}

RoutingTable tableFromGraph(const juce::AudioProcessorGraph& graph, juce::StringArray& lines) {
  RoutingTable table;
  for (const auto& connection : graph.getConnections()) {
    lines.add(blockName(connection.source.nodeID.uid) + ":" + juce::String(connection.source.channelIndex) + "->" +
              blockName(connection.destination.nodeID.uid) + ":" +
              juce::String(connection.destination.channelIndex));
    // A connection without a cell is still listed in lines but sets nothing in the table.
    if (const auto cell = cellForConnection(connection)) table.cells[*cell] = 1;
  }
  return table;
}

}  // namespace norix::console
