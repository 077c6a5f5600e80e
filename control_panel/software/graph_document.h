#pragma once
// The effect workspace of software mode: GraphDocumentComponent owns the
// effect graph, the player that runs it on the audio device and
// GraphEditorPanel, which loads effects on request. The software page owns it
// and hands its GraphEditorPanel out as the page's effect loader; it is a
// plain object (no component), since nothing of it is ever shown.
//
// Notifications GraphEditorPanel takes (my_message):
//   "load new effect" + "<category>/<effect>.filtergraph": the file in the
//       program folder's "effect" folder, when it exists;
//   "load default" + the default effect file's path: the last effect the user
//       picked ([effect] lastdir / lasteffect of set.ini), else the default file;
//   "unload": accepted, nothing to do.
// The effect label it sets is told by "set effect label" + the text.
// An effect with a plug-in that cannot be made loads nothing: the effect that
// plays goes on, its name goes back on the label, and the user is told which
// plug-ins are missing.
//
// Message thread only.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>

#include "control_panel/library/effect_list.h"  // "load new effect" and "set effect label", which it sends
#include "control_panel/software/effect_player.h"
#include "control_panel/software/filter_graph.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {

inline constexpr char kDefaultEffectLabel[] = "默认音效";
// Followed by the missing plug-ins' names, one a line.
inline constexpr char kEffectNotLoadedText[] = "音效加载失败,以下插件无法加载,继续使用当前音效:";

// Receives the load requests; nothing of it is shown.
class GraphEditorPanel final : public juce::MessageListener {
 public:
  explicit GraphEditorPanel(FilterGraph& graph) : graph_(graph) {}

  // Where "set effect label" goes (effect_panel); null sends nothing.
  void setEffectLabelTarget(juce::MessageListener* target) { labelTarget_ = target; }
  void handleMessage(const juce::Message& message) override;

 private:
  void loadDefault(const juce::String& defaultFile);
  // Whether `file` exists and loaded; a load refused for missing plug-ins is told to the user.
  bool loads(const juce::File& file);
  void setLabel(const juce::String& text);

  FilterGraph& graph_;
  juce::MessageListener* labelTarget_ = nullptr;
  // The name of the effect that plays, as the label last showed it.
  juce::String playingLabel_;
  bool refusedForPlugins_ = false;  // the last load's failure was a plug-in that could not be made
};

// The workspace: a plain object (nothing of it is ever shown).
class GraphDocumentComponent final {
 public:
  GraphDocumentComponent(juce::AudioPluginFormatManager& formats, juce::AudioDeviceManager& devices,
                         juce::PropertiesFile* settings);
  ~GraphDocumentComponent();
  GraphDocumentComponent(const GraphDocumentComponent&) = delete;
  GraphDocumentComponent& operator=(const GraphDocumentComponent&) = delete;

  FilterGraph& graph() { return graph_; }
  GraphEditorPanel& editor() { return editor_; }
  EffectPlayer& player() { return player_; }

 private:
  juce::AudioDeviceManager& devices_;
  // Before the graph, which hands its graphs to it until it goes.
  EffectPlayer player_;
  FilterGraph graph_;
  GraphEditorPanel editor_;
};

}  // namespace norix::panel
