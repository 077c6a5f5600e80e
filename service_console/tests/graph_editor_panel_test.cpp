// The routing page as a user works it: wires shown for the device's matrix,
// dragging pins and wires, what is written to the device and when.
#include "service_console/graph_editor_panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fake_console_device.h"
#include "juce_test_support.h"

namespace norix::console {
namespace {

using testing::FakeConsoleDevice;
using testing::MouseGesture;
using NodeAndChannel = juce::AudioProcessorGraph::NodeAndChannel;

// The page's size inside the 900 x 400 main component.
constexpr int kPageWidth = 800, kPageHeight = 370;
// A point of the page that no block, pin or wire covers.
const juce::Point<float> kEmptySpace{400.0f, 200.0f};

NodeAndChannel pin(uint32_t node, int channel) { return {NodeID(node), channel}; }
// The source comes first here, whereas RoutingTable::cellIndex takes the destination first.
Connection wire(uint32_t source, int sourceChannel, uint32_t destination, int destinationChannel) {
  return {pin(source, sourceChannel), pin(destination, destinationChannel)};
}

// A hand crosses the drag threshold near where it pressed: the wire's end
// nearer to that point is the one that comes loose.
void loosenNear(MouseGesture& mouse, juce::Point<float> pressed) {
  // Six pixels exceed the 4 pixel limit in MouseGesture, so the event counts as a drag, yet the
  // point is still close enough to the press to decide which end comes loose.
  mouse.drag(pressed + juce::Point<float>(0.0f, 6.0f));
}

// A cell number is 192 per destination block (WIN IN, ASIO IN, DEVICE OUT), plus 24 per
// destination channel, plus 8 per source block (WIN OUT, ASIO OUT, DEVICE IN), plus the source
// channel. DEVICE IN 7 to ASIO IN 7 is thus 192 + 168 + 16 + 7 = 383.
RoutingTable onlyCell(size_t cell) {
  RoutingTable table;
  table.cells[cell] = 1;
  return table;
}

// Googletest builds a new fixture for each test, so the fake device starts fresh. Panels keep
// using the device after construction and are locals of the test, so they are gone before it is.
class GraphEditorPanelTest : public ::testing::Test {
 protected:
  std::unique_ptr<GraphEditorPanel> makePanel() {
    auto panel = std::make_unique<GraphEditorPanel>(device);
    // The size comes before any position is asked for, because kEmptySpace and the pin centres
    // hold for this layout.
    panel->setSize(kPageWidth, kPageHeight);
    panel->setVisible(true);  // hit testing finds only visible components
    return panel;
  }
  // Centre of a pin as the page lays it out.
  static juce::Point<float> centreOf(const GraphEditorPanel& panel, uint32_t node, int channel, bool isInput) {
    return panel.getPinPosition(pin(node, channel), isInput);
  }
  // Returns copies, since a poll or a drag may replace the wire components. The order is the
  // panel's own, so the tests compare contents when one wire is expected and otherwise just the
  // count.
  static std::vector<Connection> shownWires(const GraphEditorPanel& panel) {
    std::vector<Connection> shown;
    for (const auto* w : panel.wires()) shown.push_back(w->connection);
    return shown;
  }

  FakeConsoleDevice device;
};

TEST_F(GraphEditorPanelTest, ConstructionReadsTheMatrixAndPollsOnlyWhenTheDeviceAnswered) {
  device.table = RoutingTable::defaults();
  auto panel = makePanel();
  EXPECT_EQ(panel->statusText(), "Connect Device Success");
  EXPECT_TRUE(panel->isPolling());
  // The default matrix routes six cells. Later tests count from this: 7 after adding a wire, 4
  // after a block with two wires is disconnected.
  EXPECT_EQ(panel->wires().size(), 6);

  FakeConsoleDevice absent;
  absent.failGet = true;
  GraphEditorPanel unreachable(absent);
  EXPECT_EQ(unreachable.statusText(), "Connect Device Failed");
  EXPECT_FALSE(unreachable.isPolling()) << "a device missing at start is never polled";
  EXPECT_TRUE(unreachable.wires().isEmpty());
}

// One routed cell shows one wire between the right pins, drawn pin centre to pin centre.
TEST_F(GraphEditorPanelTest, OneRoutedCellShowsOneWireBetweenItsPins) {
  struct Case {
    size_t cell;
    Connection expected;
    const char* why;
  } cases[] = {
      {0, wire(kWinOutNode, 0, kWinInNode, 0), "first cell: WIN OUT 0 -> WIN IN 0"},
      {192 + 24 * 7 + 16 + 7, wire(kDeviceInNode, 7, kAsioInNode, 7), "DEVICE IN 7 -> ASIO IN 7"},
      {384 + 8 + 1, wire(kAsioOutNode, 1, kDeviceOutNode, 0), "ASIO OUT 1 -> DEVICE OUT 0"},
      {575, wire(kDeviceInNode, 7, kDeviceOutNode, 7), "last cell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    device.table = onlyCell(c.cell);
    // The matrix is read during construction, so the device must be filled before the panel is
    // made.
    auto panel = makePanel();
    ASSERT_EQ(panel->wires().size(), 1);
    const auto* shown = panel->wires()[0];
    EXPECT_EQ(shown->connection, c.expected);
    // The last argument picks the side of the block: a wire starts at an output pin (false) and
    // ends at an input pin (true).
    const auto source = centreOf(*panel, c.expected.source.nodeID.uid, c.expected.source.channelIndex, false);
    const auto destination =
        centreOf(*panel, c.expected.destination.nodeID.uid, c.expected.destination.channelIndex, true);
    EXPECT_EQ(shown->sourcePosition(), source);
    EXPECT_EQ(shown->destinationPosition(), destination);
    // The ends sit where the pins really are.
    ASSERT_NE(panel->findPinAt(source), nullptr);
    EXPECT_EQ(panel->findPinAt(source)->pin, c.expected.source);
    ASSERT_NE(panel->findPinAt(destination), nullptr);
    EXPECT_EQ(panel->findPinAt(destination)->pin, c.expected.destination);
  }
}

TEST_F(GraphEditorPanelTest, PollShowsChangesMadeOnTheDevice) {
  device.table = RoutingTable::defaults();
  auto panel = makePanel();
  // Assigning the table directly acts like a change by another program: nothing is recorded in
  // `sets`, and the page learns of it at the next poll.
  device.table = onlyCell(0);
  panel->poll();
  EXPECT_EQ(shownWires(*panel), std::vector<Connection>{wire(kWinOutNode, 0, kWinInNode, 0)});
  EXPECT_EQ(panel->statusText(), "Connect Device Success");

  // Failing after a good read differs from failing at the start: the status text changes, but the
  // last known wires stay on the page.
  device.failGet = true;
  panel->poll();
  EXPECT_EQ(panel->statusText(), "Connect Device Failed");
  EXPECT_EQ(panel->wires().size(), 1) << "a failed poll keeps the graph";
}

TEST_F(GraphEditorPanelTest, DraggingFromAnOutputPinToAnInputPinSendsTheWholeTable) {
  device.table = RoutingTable::defaults();
  auto panel = makePanel();
  MouseGesture mouse(*panel);
  ASSERT_TRUE(mouse.press(centreOf(*panel, kAsioOutNode, 1, false)));
  EXPECT_TRUE(panel->isDragging());
  mouse.drag(kEmptySpace);
  mouse.drag(centreOf(*panel, kDeviceOutNode, 0, true));
  mouse.release(centreOf(*panel, kDeviceOutNode, 0, true));

  EXPECT_FALSE(panel->isDragging());
  EXPECT_EQ(panel->draggedWire(), nullptr);
  // Several drag steps lead to a single write, made on release.
  ASSERT_EQ(device.sets.size(), 1);
  auto expected = RoutingTable::defaults();
  // Row 384 is DEVICE OUT 0 and 8 + 1 is ASIO OUT 1, giving cell 393. The other cells must still
  // hold the defaults, because a write replaces the whole table on the device.
  expected.cells[384 + 8 + 1] = 1;
  EXPECT_EQ(device.sets[0].cells, expected.cells);
  EXPECT_EQ(panel->statusText(), "Send to Device Success");
  EXPECT_EQ(panel->wires().size(), 7);
}

// The drag starts at the destination here, yet the cell must still be filed under it: WIN IN 2
// from DEVICE IN 5 is 2 * 24 + 16 + 5 = 69.
TEST_F(GraphEditorPanelTest, DraggingFromAnInputPinToAnOutputPinConnectsTheSameWay) {
  auto panel = makePanel();
  MouseGesture mouse(*panel);
  ASSERT_TRUE(mouse.press(centreOf(*panel, kWinInNode, 2, true)));
  mouse.drag(centreOf(*panel, kDeviceInNode, 5, false));
  mouse.release(centreOf(*panel, kDeviceInNode, 5, false));
  ASSERT_EQ(device.sets.size(), 1);
  EXPECT_EQ(device.sets[0].cells, onlyCell(RoutingTable::cellIndex(kWinIn, 2, kDeviceIn, 5)).cells);
}

// While dragged, the free end snaps to the centre of a pin it may join and
// otherwise follows the mouse.
TEST_F(GraphEditorPanelTest, TheFreeEndSnapsOnlyToPinsItMayJoin) {
  // This existing wire is what makes the third case below a duplicate connection.
  device.table = onlyCell(RoutingTable::cellIndex(kWinIn, 0, kWinOut, 0));
  auto panel = makePanel();
  // Small enough to stay on the pin, but not zero, so a snapped end can be told from one that
  // follows the mouse.
  const juce::Point<float> offCentre{3.0f, -2.0f};
  struct Case {
    uint32_t node;
    int channel;
    bool isInput;
    bool snaps;
    const char* why;
  } cases[] = {
      {kDeviceOutNode, 4, true, true, "an input pin for a wire held at an output"},
      {kWinInNode, 1, true, true, "another channel of the same block"},
      {kWinInNode, 0, true, false, "the connection exists already"},
      {kAsioOutNode, 2, false, false, "an output pin: same kind as the held end"},
  };
  MouseGesture mouse(*panel);
  ASSERT_TRUE(mouse.press(centreOf(*panel, kWinOutNode, 0, false)));
  // One gesture visits every case without a release, so the held source end has to stay on its pin
  // throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto centre = centreOf(*panel, c.node, c.channel, c.isInput);
    mouse.drag(centre + offCentre);
    ASSERT_NE(panel->draggedWire(), nullptr);
    EXPECT_EQ(panel->draggedWire()->destinationPosition(), c.snaps ? centre : centre + offCentre);
    EXPECT_EQ(panel->draggedWire()->sourcePosition(), centreOf(*panel, kWinOutNode, 0, false));
  }
  // Ends on an output pin, the same kind as the held end, so this release makes no connection.
  mouse.release(centreOf(*panel, kWinOutNode, 0, false));
}

// Dragging a wire carries it on from its farther end; into empty space it is gone.
TEST_F(GraphEditorPanelTest, DraggingAWireIntoEmptySpaceRemovesItAndSends) {
  struct Case {
    float pressAt;  // along the wire, 0 at the source end
    bool sourceStays;
    const char* why;
  } cases[] = {
      {0.8f, true, "pressed near the destination: the source end stays on its pin"},
      {0.2f, false, "pressed near the source: the destination end stays on its pin"},
  };
  const auto routed = wire(kWinOutNode, 0, kWinInNode, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The write at the end of the previous case changed the device's table and was recorded, so
    // both are put back before the next panel reads them.
    device.table = RoutingTable::defaults();
    device.table.cells[0] = 1;
    device.sets.clear();
    auto panel = makePanel();
    const ConnectorComponent* shown = nullptr;
    // Cell 0 is not among the defaults, so seven wires are shown and the right one has to be found
    // by its connection.
    for (const auto* w : panel->wires())
      if (w->connection == routed) shown = w;
    ASSERT_NE(shown, nullptr);

    MouseGesture mouse(*panel);
    const auto start = shown->pointAlongWire(c.pressAt);
    ASSERT_TRUE(mouse.press(start));
    ASSERT_EQ(mouse.pressed(), shown) << "the press must land on the wire";
    // About 1.4 pixels from the press, which is below the 4 pixel drag limit.
    mouse.drag(start + juce::Point<float>(1.0f, 1.0f));
    EXPECT_TRUE(device.sets.empty()) << "a press and a tiny move change nothing";
    EXPECT_TRUE(panel->graph().isConnected(routed));

    loosenNear(mouse, start);
    mouse.drag(kEmptySpace);
    EXPECT_FALSE(panel->graph().isConnected(routed)) << "the moved wire leaves the graph";
    ASSERT_NE(panel->draggedWire(), nullptr);
    const auto& held = panel->draggedWire()->connection;
    // The loose end is marked by node id 0, while the other end keeps its pin.
    if (c.sourceStays) {
      EXPECT_EQ(held.source, routed.source);
      EXPECT_EQ(held.destination.nodeID.uid, 0u);
    } else {
      EXPECT_EQ(held.destination, routed.destination);
      EXPECT_EQ(held.source.nodeID.uid, 0u);
    }
    // A wire that has left the graph must remain a child of the panel to be drawn during the drag.
    EXPECT_EQ(panel->draggedWire()->getParentComponent(), panel.get());

    mouse.release(kEmptySpace);
    // Loosening the wire wrote nothing. The release sends one table, which without cell 0 equals
    // the defaults again.
    ASSERT_EQ(device.sets.size(), 1);
    EXPECT_EQ(device.sets[0].cells, RoutingTable::defaults().cells);
    EXPECT_EQ(shownWires(*panel).size(), 6);
  }
}

TEST_F(GraphEditorPanelTest, MovingAWireToAnotherPinReconnectsIt) {
  device.table = onlyCell(RoutingTable::cellIndex(kWinIn, 0, kWinOut, 0));
  auto panel = makePanel();
  MouseGesture mouse(*panel);
  // At 0.8 the destination is nearer, so that end comes loose and WIN OUT 0 stays held.
  const auto start = panel->wires()[0]->pointAlongWire(0.8f);
  ASSERT_TRUE(mouse.press(start));
  loosenNear(mouse, start);
  mouse.drag(kEmptySpace);
  mouse.release(centreOf(*panel, kAsioInNode, 3, true));
  // Removal and new connection reach the device in one write: cell 0 is cleared and 192 + 3 * 24 =
  // 264 is set.
  ASSERT_EQ(device.sets.size(), 1);
  EXPECT_EQ(device.sets[0].cells, onlyCell(RoutingTable::cellIndex(kAsioIn, 3, kWinOut, 0)).cells);
}

TEST_F(GraphEditorPanelTest, DroppingOnAPinOfTheHeldKindSendsNothingUntilThePollRestores) {
  const auto routed = wire(kWinOutNode, 0, kWinInNode, 0);
  device.table = onlyCell(0);
  auto panel = makePanel();
  MouseGesture mouse(*panel);
  // Near the destination end: the wire stays held at its output pin.
  const auto start = panel->wires()[0]->pointAlongWire(0.8f);
  ASSERT_TRUE(mouse.press(start));
  loosenNear(mouse, start);
  mouse.drag(kEmptySpace);
  mouse.release(centreOf(*panel, kAsioOutNode, 3, false));

  EXPECT_TRUE(device.sets.empty());
  EXPECT_FALSE(panel->isDragging());
  EXPECT_EQ(panel->draggedWire(), nullptr);
  // Page and device disagree at this point: the wire left the graph when it was loosened, but no
  // table was sent, so the device still routes cell 0.
  EXPECT_FALSE(panel->graph().isConnected(routed));
  panel->poll();
  EXPECT_TRUE(panel->graph().isConnected(routed)) << "the device still has it";
  EXPECT_EQ(shownWires(*panel), std::vector<Connection>{routed});
}

TEST_F(GraphEditorPanelTest, ADeviceSideChangeWaitsUntilTheDragEnds) {
  auto panel = makePanel();
  // The constructor has already read once, so the count is compared with this value and not with
  // zero.
  const int getsBefore = device.gets;
  MouseGesture mouse(*panel);
  ASSERT_TRUE(mouse.press(centreOf(*panel, kWinOutNode, 1, false)));
  mouse.drag(kEmptySpace);
  device.table = onlyCell(RoutingTable::cellIndex(kDeviceOut, 0, kWinOut, 0));  // another program's change
  // Applying a new matrix now would rebuild the graph under the held wire, so a poll during a drag
  // must not even ask the device.
  panel->poll();
  EXPECT_EQ(device.gets, getsBefore) << "no request while a wire is dragged";
  EXPECT_TRUE(panel->graph().getConnections().empty());

  // Released on an output pin, so nothing is written over the device's change.
  mouse.release(centreOf(*panel, kWinOutNode, 1, false));
  EXPECT_TRUE(device.sets.empty());
  // With the drag over, polling works again and brings in the change made meanwhile.
  panel->poll();
  EXPECT_EQ(shownWires(*panel), std::vector<Connection>{wire(kWinOutNode, 0, kDeviceOutNode, 0)});
}

TEST_F(GraphEditorPanelTest, TheBlockMenuDisconnectsAllOfTheBlocksConnections) {
  const auto menu = FilterComponent::makeBlockMenu();
  juce::StringArray items;
  for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) items.add(it.getItem().text);
  EXPECT_EQ(items, juce::StringArray{juce::String::fromUTF8("断开所有连接")});

  device.table = RoutingTable::defaults();
  auto panel = makePanel();
  auto* block = panel->findBlock(kDeviceInNode);
  MouseGesture mouse(*panel);
  // The middle of the block carries no pin, so the press reaches the block itself.
  const auto onName = block->getBounds().getCentre().toFloat();
  ASSERT_TRUE(mouse.press(onName, juce::ModifierKeys::rightButtonModifier));
  EXPECT_EQ(mouse.pressed(), block);
  mouse.release(onName);
  // The menu opens through the message loop, so it has to run before the menu can be found, and
  // again after the dismissal for its result to arrive.
  testing::pumpBriefly();
  EXPECT_TRUE(juce::PopupMenu::dismissAllActiveMenus()) << "a right click opens the menu";
  testing::pumpBriefly();
  EXPECT_TRUE(device.sets.empty()) << "dismissing the menu does nothing";

  // The choice is handed to the block directly, without a click in the popup window.
  block->blockMenuChosen(1);
  ASSERT_EQ(device.sets.size(), 1);
  auto expected = RoutingTable::defaults();
  // Both cells have DEVICE IN as source: 16 feeds WIN IN 0 from channel 0, and 41 = 24 + 16 + 1
  // feeds WIN IN 1 from channel 1.
  expected.cells[16] = 0;
  expected.cells[41] = 0;
  EXPECT_EQ(device.sets[0].cells, expected.cells);
  EXPECT_EQ(panel->wires().size(), 4);
}

// Writing the table: one debug line per connection, then the outcome, also on the label.
TEST_F(GraphEditorPanelTest, WritingTheTableReportsEachConnectionAndTheOutcome) {
  const auto log = juce::File::createTempFile(".log");
  ::setenv("NORIX_DEBUG_LOG", log.getFullPathName().toRawUTF8(), 1);

  device.table = onlyCell(RoutingTable::cellIndex(kWinIn, 0, kWinOut, 0));
  device.table.cells[RoutingTable::cellIndex(kDeviceOut, 1, kDeviceIn, 7)] = 1;
  auto panel = makePanel();
  // Called directly, so the lines come from exactly two writes, the first accepted and the second
  // refused by the device.
  panel->writeTable();
  EXPECT_EQ(panel->statusText(), "Send to Device Success");
  device.failSet = true;
  panel->writeTable();
  EXPECT_EQ(panel->statusText(), "Send to Device Failed");
  ::unsetenv("NORIX_DEBUG_LOG");

  juce::StringArray lines;
  lines.addLines(log.loadFileAsString());
  lines.removeEmptyStrings();
  log.deleteFile();
  // The failed write lists the same two connections as the good one, because a refused table
  // leaves the graph unchanged. The outcome comes after the connections.
  const juce::StringArray expected{"WIN OUT:0->WIN IN:0", "DEVICE IN:7->DEVICE OUT:1", "set wire success",
                                   "WIN OUT:0->WIN IN:0", "DEVICE IN:7->DEVICE OUT:1", "set wire fail"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace norix::console
