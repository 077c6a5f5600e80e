#pragma once
// One block of the routing page: a graph node drawn as a box with its name
// and its eight pins (outputs for a source block, inputs for a destination
// block) on the edge that faces the other row. Blocks do not move. A right
// click offers "断开所有连接", which removes all of the block's connections.
// Message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include "service_console/pin_component.h"
#include "service_console/routing_graph.h"

namespace norix::console {

class GraphEditorPanel;

class FilterComponent : public juce::Component {
 public:
  static constexpr int kMinimumWidth = 100;      // pixels
  static constexpr int kPixelsPerPin = 20;       // width per pin, plus one more
  static constexpr int kNameMargin = 16;         // pixels added to the name's width
  static constexpr int kLongestName = 300;       // pixels of name counted at most
  static constexpr int kHeight = 60;             // pixels
  static constexpr int kTallHeight = 100;        // pixels, for a name wider than kLongestName
  static constexpr float kNameFontHeight = 13.0f;

  FilterComponent(GraphEditorPanel& panel, const Block& block);

  // Width and height of a block with this name and pin count.
  static juce::Rectangle<int> sizeFor(const juce::String& name, int pins);
  // "WIN IN", "ASIO IN" and "DEVICE IN" carry their inputs on the lower edge
  // and their outputs on the upper edge; the other blocks the opposite way.
  static bool inputsOnLowerEdge(const juce::String& name);

  void paint(juce::Graphics& g) override;
  void resized() override;
  void mouseDown(const juce::MouseEvent& e) override;

  // The block menu, and what choosing its item `result` does (0: dismissed).
  static juce::PopupMenu makeBlockMenu();
  void blockMenuChosen(int result);

  // The pin of a channel, nullptr when the block shows no such pin.
  PinComponent* findPin(int channel, bool isInput) const;
  // +1 when the pins of that kind sit on the lower edge, -1 on the upper edge.
  float pinFacing(bool isInput) const;

  const Block& block;

 private:
  GraphEditorPanel& panel_;
  juce::OwnedArray<PinComponent> pins_;
  juce::Font font_;
};

}  // namespace norix::console
