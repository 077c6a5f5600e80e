#pragma once
// The effect workspace of software mode: GraphDocumentComponent owns the
// effect graph, the player that runs it on the audio device and
// GraphEditorPanel, which loads effects on request. main_panel makes it once,
// hidden, and never shows it.
//
// Notifications GraphEditorPanel takes (my_message):
//   "load new effect" + "<category>/<effect>.filtergraph": the file in the
//       program folder's "effect" folder, when it exists;
//   "load default" + the default effect file's path: the last effect the user
//       picked ([effect] lastdir / lasteffect of set.ini), else the default file;
//   "unload": accepted, nothing to do.
// The effect label it sets is told by "set effect label" + the text.
//
// Message thread only.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>

#include "control_panel/library/effect_list.h"  // "load new effect" and "set effect label", which it sends
#include "control_panel/software/filter_graph.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {

inline constexpr char kDefaultEffectLabel[] = "默认音效";

class GraphEditorPanel final : public juce::Component, public juce::MessageListener {
 public:
  explicit GraphEditorPanel(FilterGraph& graph) : graph_(graph) {}

  // Where "set effect label" goes (effect_panel); null sends nothing.
  void setEffectLabelTarget(juce::MessageListener* target) { labelTarget_ = target; }
  void handleMessage(const juce::Message& message) override;

 private:
  void loadDefault(const juce::String& defaultFile);
  bool loads(const juce::File& file);

  FilterGraph& graph_;
  juce::MessageListener* labelTarget_ = nullptr;
};

class GraphDocumentComponent final : public juce::Component {
 public:
  GraphDocumentComponent(juce::AudioPluginFormatManager& formats, juce::AudioDeviceManager& devices,
                         juce::PropertiesFile* settings);
  ~GraphDocumentComponent() override;

  FilterGraph& graph() { return graph_; }
  GraphEditorPanel& editor() { return editor_; }
  juce::AudioProcessorPlayer& player() { return player_; }

 private:
  juce::AudioDeviceManager& devices_;
  FilterGraph graph_;
  GraphEditorPanel editor_;
  juce::AudioProcessorPlayer player_;
};

}  // namespace norix::panel
