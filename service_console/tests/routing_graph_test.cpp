// Between the driver's routing table and the routing page's graph.
#include "service_console/routing_graph.h"

#include <gtest/gtest.h>

#include "juce_test_support.h"

namespace norix::console {
namespace {

// Channels count from zero on both ends, unlike the numbers norixctl prints.
Connection wire(uint32_t source, int sourceChannel, uint32_t destination, int destinationChannel) {
  return {{NodeID(source), sourceChannel}, {NodeID(destination), destinationChannel}};
}

class RoutingGraphTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with its own graph that already
  // holds the blocks.
  RoutingGraphTest() { addBlocks(graph); }
  juce::AudioProcessorGraph graph;
};

TEST_F(RoutingGraphTest, BlocksAreNamedNodesWithEightChannelsEachWay) {
  ASSERT_EQ(graph.getNumNodes(), 6);
  for (const auto& block : kBlocks) {
    SCOPED_TRACE(block.name);
    auto node = graph.getNodeForId(NodeID(block.node));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getProcessor()->getName(), block.name);
    EXPECT_EQ(node->getProcessor()->getTotalNumInputChannels(), 8);
    EXPECT_EQ(node->getProcessor()->getTotalNumOutputChannels(), 8);
  }
  // Node ids run from 1 to 6. The ids 0 and 7 lie just outside that range, and both give the
  // fallback name.
  EXPECT_EQ(blockName(1), "WIN IN");
  EXPECT_EQ(blockName(6), "DEVICE OUT");
  EXPECT_EQ(blockName(0), "Unknown");
  EXPECT_EQ(blockName(7), "Unknown");
}

// A cell index is destination block * 192 + destination channel * 24 + source block * 8 + source
// channel. Destinations go WIN IN, ASIO IN, DEVICE OUT, and sources go WIN OUT, ASIO OUT, DEVICE
// IN. Cell 41 is therefore 0 * 192 + 1 * 24 + 2 * 8 + 1, which is DEVICE IN channel 1 into WIN IN
// channel 1.
TEST_F(RoutingGraphTest, EachCellIsOneConnection) {
  struct Case {
    size_t cell;
    Connection expected;
    const char* why;
  } cases[] = {
      {0, wire(kWinOutNode, 0, kWinInNode, 0), "first cell"},
      {16, wire(kDeviceInNode, 0, kWinInNode, 0), "a default route"},
      {41, wire(kDeviceInNode, 1, kWinInNode, 1), "a default route"},
      {192 + 24 * 7 + 16 + 7, wire(kDeviceInNode, 7, kAsioInNode, 7), "last row of ASIO IN"},
      {384 + 8 + 1, wire(kAsioOutNode, 1, kDeviceOutNode, 0), "ASIO OUT into the device"},
      {386, wire(kWinOutNode, 2, kDeviceOutNode, 0), "a default route"},
      {575, wire(kDeviceInNode, 7, kDeviceOutNode, 7), "last cell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RoutingTable table;
    table.cells[c.cell] = 1;
    // The graph is shared by all the cases, so the comparison with a single connection also needs
    // each call to take out the route of the case before it.
    applyTableToGraph(table, graph);
    EXPECT_EQ(graph.getConnections(), std::vector<Connection>{c.expected});
    EXPECT_EQ(cellForConnection(c.expected), c.cell);
  }
}

// Every cell alone survives the trip to the graph and back, so no two cells share a connection.
TEST_F(RoutingGraphTest, EveryCellRoundTrips) {
  for (size_t cell = 0; cell < kRoutingCells; ++cell) {
    RoutingTable table;
    table.cells[cell] = 1;
    applyTableToGraph(table, graph);
    juce::StringArray lines;
    const auto back = tableFromGraph(graph, lines);
    // An assertion rather than an expectation, so a broken mapping stops at the first bad cell
    // instead of reporting up to 576 of them.
    ASSERT_EQ(back.cells, table.cells) << "cell " << cell;
    ASSERT_EQ(lines.size(), 1) << "cell " << cell;
  }
}

TEST_F(RoutingGraphTest, ApplyingATableRemovesWhatItDoesNotRoute) {
  applyTableToGraph(RoutingTable::defaults(), graph);
  // The six are cells 16 and 41 into WIN IN, and 384, 386, 409 and 411 into DEVICE OUT.
  EXPECT_EQ(graph.getConnections().size(), 6);
  RoutingTable other;
  other.cells[0] = 0xFFFFFFFF;  // any non-zero value routes
  applyTableToGraph(other, graph);
  EXPECT_EQ(graph.getConnections(), std::vector<Connection>{wire(kWinOutNode, 0, kWinInNode, 0)});
  juce::StringArray lines;
  // The graph only knows whether a connection exists, so the 0xFFFFFFFF that went in cannot come
  // back out.
  EXPECT_EQ(tableFromGraph(graph, lines).cells[0], 1u) << "the page writes 1 for a route";
}

TEST_F(RoutingGraphTest, TableFromGraphNamesEachConnection) {
  applyTableToGraph(RoutingTable::defaults(), graph);
  juce::StringArray lines;
  const auto table = tableFromGraph(graph, lines);
  EXPECT_EQ(table.cells, RoutingTable::defaults().cells);
  juce::StringArray expected{"DEVICE IN:0->WIN IN:0", "DEVICE IN:1->WIN IN:1", "WIN OUT:0->DEVICE OUT:0",
                             "WIN OUT:2->DEVICE OUT:0", "WIN OUT:1->DEVICE OUT:1", "WIN OUT:3->DEVICE OUT:1"};
  // In the graph's order, which is not the table's.
  lines.sort(false);
  // Both lists get the same case-sensitive sort, so the comparison depends on which lines there
  // are and not on their order.
  expected.sort(false);
  EXPECT_EQ(lines, expected);
}

// The range checks matter because the index arithmetic alone would accept some of these. WIN OUT
// channel 8 into WIN IN channel 0 would compute to cell 8, which belongs to ASIO OUT channel 0.
TEST_F(RoutingGraphTest, ConnectionsOutsideTheMatrixHaveNoCell) {
  struct Case {
    Connection connection;
    const char* why;
  } cases[] = {
      {wire(kWinInNode, 0, kWinOutNode, 0), "destination block as the source"},
      {wire(kWinOutNode, 0, kAsioOutNode, 0), "source block as the destination"},
      {wire(kWinOutNode, 8, kWinInNode, 0), "channel past 7"},
      {wire(kWinOutNode, juce::AudioProcessorGraph::midiChannelIndex, kWinInNode, 0), "MIDI channel"},
      {wire(9, 0, kWinInNode, 0), "unknown node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(cellForConnection(c.connection), std::nullopt);
  }
  // Such a connection is still named, but sets nothing.
  ASSERT_TRUE(graph.addConnection(wire(kWinInNode, 0, kWinOutNode, 0)));
  // The graph accepts this connection because each block has eight channels both ways. Only the
  // routing matrix has no place for it, so the table stays empty while the text line still
  // appears.
  juce::StringArray lines;
  EXPECT_EQ(tableFromGraph(graph, lines).cells, RoutingTable().cells);
  EXPECT_EQ(lines, juce::StringArray{"WIN IN:0->WIN OUT:0"});
}

}  // namespace
}  // namespace norix::console
