#pragma once
// One channel pin of a routing block: 16 x 16, an input (destination channel)
// or an output (source channel). Pressing it starts a new wire; the drag and
// the release go to the routing page. Message thread.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace norix::console {

class GraphEditorPanel;

class PinComponent : public juce::Component {
 public:
  static constexpr int kPinSize = 16;  // pixels, square

  PinComponent(GraphEditorPanel& panel, juce::AudioProcessorGraph::NodeAndChannel pin, bool isInput);

  void paint(juce::Graphics& g) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;

  const juce::AudioProcessorGraph::NodeAndChannel pin;
  const bool isInput;

 private:
  GraphEditorPanel& panel_;
};

}  // namespace norix::console
