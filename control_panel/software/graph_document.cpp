/*
 * Carries effect load requests from posted messages to the graph, and ties that graph's player to
 * the audio and MIDI devices for the workspace's lifetime. Both kinds of request go through loads,
 * which tells a refusal for missing plug-ins apart from other failures. The remembered label
 * follows successful loads, so it can be put back after a refusal.
 */
#include "control_panel/software/graph_document.h"

#include "common/ini_file.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace {

// set.ini's values are read into buffers of this many characters.
constexpr size_t kEffectKeyChars = 250;

}  // namespace

void GraphEditorPanel::handleMessage(const juce::Message& message) {
  const my_message* m = asNotification(message);
  if (m == nullptr) return;
  if (m->command == kLoadNewEffect) {
    const juce::File file(juce::String::fromUTF8(programPath("effect").c_str()) + "/" + m->argument);
    if (!file.existsAsFile()) return;
    if (loads(file))
      playingLabel_ = file.getFileNameWithoutExtension();
    else if (refusedForPlugins_)
      setLabel(playingLabel_);  // the sender named the effect that did not come
  } else if (m->command == kLoadDefault) {
    loadDefault(m->argument);
  }
}

// The flag is cleared before the first return, so a missing file cannot pass for an earlier
// refusal. The refusal is recognised by the start of the error text, and only what follows that
// start is shown to the user.
bool GraphEditorPanel::loads(const juce::File& file) {
  refusedForPlugins_ = false;
  if (!file.existsAsFile()) return false;
  const juce::Result result = graph_.loadEffect(file);
  if (result.wasOk()) return true;
  const juce::String message = result.getErrorMessage();
  refusedForPlugins_ = message.startsWith(kPluginsMissing);
  if (refusedForPlugins_)
    showInfoAlert(juce::String::fromUTF8(kEffectNotLoadedText) + message.fromFirstOccurrenceOf(kPluginsMissing, false, false));
  return false;
}

void GraphEditorPanel::setLabel(const juce::String& text) {
  playingLabel_ = text;
  postNotification(labelTarget_, kSetEffectLabel, text);
}

// The label is emptied first and stays empty if neither file loads. With lastdir "A" and
// lasteffect "B" the first try is effect/A/B.filtergraph, labelled "B".
void GraphEditorPanel::loadDefault(const juce::String& defaultFile) {
  setLabel({});
  const std::string settings = programPath(kSettingsFile);
  const std::string lastDir = ini::getString(settings, "effect", "lastdir", "", kEffectKeyChars);
  const std::string lastEffect = ini::getString(settings, "effect", "lasteffect", "", kEffectKeyChars);
  const juce::File last(juce::String::fromUTF8(programPath("effect").c_str()) + "/" +
                        juce::String::fromUTF8(lastDir.c_str()) + "/" + juce::String::fromUTF8(lastEffect.c_str()) +
                        ".filtergraph");
  if (loads(last)) {
    setLabel(juce::String::fromUTF8(lastEffect.c_str()));
    return;
  }
  if (loads(juce::File(defaultFile))) setLabel(juce::String::fromUTF8(kDefaultEffectLabel));
}

GraphDocumentComponent::GraphDocumentComponent(juce::AudioPluginFormatManager& formats,
                                               juce::AudioDeviceManager& devices, juce::PropertiesFile* settings)
    : devices_(devices), graph_(formats, settings), editor_(graph_) {
  // The player gets its graph before the device callbacks can reach it.
  graph_.setPlayer(&player_);
  devices_.addAudioCallback(&player_);
  devices_.addMidiInputDeviceCallback({}, &player_);
}

GraphDocumentComponent::~GraphDocumentComponent() {
  // Callbacks go first, so no device thread is in the player when its graph is taken away.
  // Detaching before clear keeps the new empty graph from being handed to the player.
  devices_.removeAudioCallback(&player_);
  devices_.removeMidiInputDeviceCallback({}, &player_);
  graph_.setPlayer(nullptr);
  graph_.clear();
}

}  // namespace norix::panel
