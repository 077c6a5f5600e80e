/*
 * Draws a pin and forwards a whole mouse gesture to the panel, since JUCE keeps sending the drag
 * and release events to the component that was pressed.
 */
#include "service_console/pin_component.h"

#include "service_console/graph_editor_panel.h"

namespace norix::console {

PinComponent::PinComponent(GraphEditorPanel& panel, juce::AudioProcessorGraph::NodeAndChannel pinIn, bool input)
    : pin(pinIn), isInput(input), panel_(panel) {
  setSize(kPinSize, kPinSize);
}

void PinComponent::paint(juce::Graphics& g) {
  const auto area = getLocalBounds().toFloat().reduced(2.0f);
  g.setColour(isInput ? juce::Colour(0xFF2E7D32) : juce::Colour(0xFF1565C0));
  g.fillEllipse(area);
  g.setColour(juce::Colours::white);
  g.drawEllipse(area, 1.5f);
}

void PinComponent::mouseDown(const juce::MouseEvent& e) {
  // A popup click starts no wire, but its drag and release are still forwarded, so the panel can
  // receive them without a begun drag.
  if (e.mods.isPopupMenu()) return;
  // A default end has node id 0: an input pin leaves the source free, an output pin the
  // destination.
  const juce::AudioProcessorGraph::NodeAndChannel none{};
  panel_.beginConnectorDrag(isInput ? none : pin, isInput ? pin : none, e);
}

void PinComponent::mouseDrag(const juce::MouseEvent& e) { panel_.dragConnector(e); }

void PinComponent::mouseUp(const juce::MouseEvent& e) { panel_.endDraggingConnector(e); }

}  // namespace norix::console
