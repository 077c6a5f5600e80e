/*
 * Offers the graph's own audio input, audio output and MIDI input nodes as plug-ins, so they can
 * be created from a description like others.
 */
#include "control_panel/software/internal_plugin_format.h"

namespace norix::panel {

namespace {

using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;

juce::PluginDescription describe(IO::IODeviceType type) {
  juce::PluginDescription d;
  // A temporary processor fills in the description, so the names match those createXml saves for
  // such nodes.
  IO(type).fillInPluginDescription(d);
  return d;
}

}  // namespace

InternalPluginFormat::InternalPluginFormat()
    : audioIn_(describe(IO::audioInputNode)),
      audioOut_(describe(IO::audioOutputNode)),
      midiIn_(describe(IO::midiInputNode)) {}

std::unique_ptr<juce::AudioPluginInstance> InternalPluginFormat::createFor(
    const juce::PluginDescription& description) const {
  // The name alone decides; the id and the other fields are not compared.
  if (description.name == audioOut_.name) return std::make_unique<IO>(IO::audioOutputNode);
  if (description.name == audioIn_.name) return std::make_unique<IO>(IO::audioInputNode);
  if (description.name == midiIn_.name) return std::make_unique<IO>(IO::midiInputNode);
  return nullptr;
}

void InternalPluginFormat::createPluginInstance(const juce::PluginDescription& description, double, int,
                                                PluginCreationCallback callback) {
  auto instance = createFor(description);
  // Noted before the move, which leaves instance empty. The callback runs before this call
  // returns.
  const bool made = instance != nullptr;
  callback(std::move(instance), made ? juce::String() : juce::String("Invalid internal plugin name"));
}

}  // namespace norix::panel
