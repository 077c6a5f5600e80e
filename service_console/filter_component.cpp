/*
 * Sizes, lays out and paints one routing block, and hands its menu choice to the panel. The
 * constructor adds the pins before it calls setSize(), because the resized() that follows is what
 * places them. pinFacing() decides the edge they sit on. The block is kept by reference, so the
 * Block passed in must outlive the component.
 */
#include "service_console/filter_component.h"

#include "service_console/graph_editor_panel.h"

namespace norix::console {
namespace {

constexpr int kBlockItemDisconnectAll = 1;

}  // namespace

FilterComponent::FilterComponent(GraphEditorPanel& panel, const Block& blockIn)
    : block(blockIn), panel_(panel), font_(kNameFontHeight, juce::Font::bold) {
  const juce::AudioProcessorGraph::NodeID node(block.node);
  // All pins of a block are of one kind, so findPin() returns nullptr when asked for the other.
  const bool isInput = !block.isSource;
  for (int channel = 0; channel < kRoutingChannels; ++channel) {
    auto* pin = pins_.add(new PinComponent(panel_, {node, channel}, isInput));
    addAndMakeVisible(pin);
  }
  setSize(sizeFor(block.name, kRoutingChannels).getWidth(), sizeFor(block.name, kRoutingChannels).getHeight());
}

// With 8 pins the pins ask for 9 * 20 = 180 pixels, which spaces their centres 20 apart. A name
// 250 wide raises the width to 266; one 400 wide counts as 300, giving 316, and the block turns
// 100 high to make room for a second line.
juce::Rectangle<int> FilterComponent::sizeFor(const juce::String& name, int pins) {
  const juce::Font font(kNameFontHeight, juce::Font::bold);
  const int nameWidth = font.getStringWidth(name);
  int width = juce::jmax(kMinimumWidth, (pins + 1) * kPixelsPerPin);
  width = juce::jmax(width, kNameMargin + juce::jmin(nameWidth, kLongestName));
  const int height = nameWidth > kLongestName ? kTallHeight : kHeight;
  return {width, height};
}

bool FilterComponent::inputsOnLowerEdge(const juce::String& name) {
  return name == "WIN IN" || name == "ASIO IN" || name == "DEVICE IN";
}

// For "WIN IN" inputs give true == true, the lower edge; for a block not in that list outputs give
// false == false, also the lower edge.
float FilterComponent::pinFacing(bool isInput) const {
  const bool lower = inputsOnLowerEdge(block.name) == isInput;
  return lower ? 1.0f : -1.0f;
}

void FilterComponent::resized() {
  const int count = pins_.size();
  for (int k = 0; k < count; ++k) {
    auto* pin = pins_[k];
    // Pin k of n is centred k+1 over n+1 of the width along its edge.
    const int centreX = getWidth() * (k + 1) / (count + 1);
    const bool lower = pinFacing(pin->isInput) > 0;
    pin->setTopLeftPosition(centreX - PinComponent::kPinSize / 2,
                            lower ? getHeight() - PinComponent::kPinSize : 0);
  }
}

void FilterComponent::paint(juce::Graphics& g) {
  // The box runs between the pins' centre lines.
  const auto box = getLocalBounds().toFloat().reduced(0.5f, PinComponent::kPinSize / 2.0f);
  g.setColour(block.isSource ? juce::Colour(0xFFDCE8F5) : juce::Colour(0xFFE3F1E4));
  g.fillRoundedRectangle(box, 5.0f);
  g.setColour(juce::Colour(0xFF546E7A));
  g.drawRoundedRectangle(box, 5.0f, 1.5f);

  g.setFont(font_);
  const auto text = box.toNearestInt().reduced(4, 0);
  // Drawn first and one pixel down and right, so it shows as a shadow under the name.
  g.setColour(juce::Colours::black.withAlpha(0.35f));
  g.drawFittedText(block.name, text.translated(1, 1), juce::Justification::centred, 2);
  g.setColour(juce::Colour(0xFF263238));
  g.drawFittedText(block.name, text, juce::Justification::centred, 2);
}

juce::PopupMenu FilterComponent::makeBlockMenu() {
  juce::PopupMenu menu;
  menu.addItem(kBlockItemDisconnectAll, juce::String::fromUTF8("断开所有连接"));
  return menu;
}

void FilterComponent::blockMenuChosen(int result) {
  if (result == kBlockItemDisconnectAll) panel_.disconnectBlock(block.node);
}

void FilterComponent::mouseDown(const juce::MouseEvent& e) {
  if (!e.mods.isPopupMenu()) return;
  // The menu returns at once and the choice arrives later, when this block may already be deleted;
  // the SafePointer is then null and the choice is dropped.
  makeBlockMenu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(this),
                                [safe = juce::Component::SafePointer<FilterComponent>(this)](int result) {
                                  if (safe != nullptr) safe->blockMenuChosen(result);
                                });
}

PinComponent* FilterComponent::findPin(int channel, bool isInput) const {
  for (auto* pin : pins_)
    if (pin->pin.channelIndex == channel && pin->isInput == isInput) return pin;
  return nullptr;
}

}  // namespace norix::console
