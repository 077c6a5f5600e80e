#pragma once
// The routing page's model: the six blocks of the driver's routing matrix as
// nodes of an AudioProcessorGraph, and the two directions between a
// RoutingTable and the graph's connections. No component and no display is
// involved, so all of it runs in plain tests.
//
// Message thread (the graph announces its changes there).
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <optional>

#include "common/routing_table.h"

namespace norix::console {

using NodeID = juce::AudioProcessorGraph::NodeID;
using Connection = juce::AudioProcessorGraph::Connection;

// Graph node ids of the blocks.
enum BlockNode : uint32_t {
  kWinInNode = 1,
  kWinOutNode = 2,
  kAsioInNode = 3,
  kAsioOutNode = 4,
  kDeviceInNode = 5,
  kDeviceOutNode = 6,
};

struct Block {
  uint32_t node;
  const char* name;
  bool isSource;  // sources show only output pins, destinations only input pins
  // Centre of the block as a fraction of the page's width and height.
  float centreX;
  float centreY;
};

inline constexpr std::array<Block, 6> kBlocks = {{
    {kWinInNode, "WIN IN", false, 0.13f, 0.1f},
    {kWinOutNode, "WIN OUT", true, 0.38f, 0.1f},
    {kAsioInNode, "ASIO IN", false, 0.63f, 0.1f},
    {kAsioOutNode, "ASIO OUT", true, 0.88f, 0.1f},
    {kDeviceInNode, "DEVICE IN", true, 0.4f, 0.9f},
    {kDeviceOutNode, "DEVICE OUT", false, 0.7f, 0.9f},
}};

// Names of node ids 1 to 6; "Unknown" for any other id.
juce::String blockName(uint32_t node);
const Block* findBlock(uint32_t node);

// The node of destination block 0..2 ("WIN IN", "ASIO IN", "DEVICE OUT") and
// of source group 0..2 ("WIN OUT", "ASIO OUT", "DEVICE IN").
uint32_t destinationNode(int destination);
uint32_t sourceNode(int source);

// The table cell a connection stands for; nullopt for a connection that is
// not from a source block's output channel to a destination block's input channel.
std::optional<size_t> cellForConnection(const Connection& connection);

// Adds the six blocks as MyProcessor nodes.
void addBlocks(juce::AudioProcessorGraph& graph);

// Makes the graph's connections those of the table: every non-zero cell
// connected, every zero cell disconnected.
void applyTableToGraph(const RoutingTable& table, juce::AudioProcessorGraph& graph);

// The table the graph's connections stand for. `lines` receives one line per
// connection: "WIN OUT:0->WIN IN:0" (channels count from 0).
RoutingTable tableFromGraph(const juce::AudioProcessorGraph& graph, juce::StringArray& lines);

}  // namespace norix::console
