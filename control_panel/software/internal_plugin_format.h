#pragma once
// InternalPluginFormat: the plug-in format "Internal" of the effect graph's
// built-in nodes, the device's audio inputs, its audio outputs and the MIDI
// input, each described as the framework describes its graph I/O processor of
// that type. A description is matched by its name, tried in the order audio
// output, audio input, MIDI input; any other name makes no instance. It lists
// no plug-in files of its own.
//
// Message thread.
#include <juce_audio_processors/juce_audio_processors.h>

namespace norix::panel {

class InternalPluginFormat final : public juce::AudioPluginFormat {
 public:
  InternalPluginFormat();

  const juce::PluginDescription& audioInDescription() const { return audioIn_; }
  const juce::PluginDescription& audioOutDescription() const { return audioOut_; }
  const juce::PluginDescription& midiInDescription() const { return midiIn_; }
  // The three in the order they are matched.
  juce::Array<juce::PluginDescription> descriptions() const { return {audioOut_, audioIn_, midiIn_}; }

  // nullptr for a name that is none of the three.
  std::unique_ptr<juce::AudioPluginInstance> createFor(const juce::PluginDescription& description) const;

  juce::String getName() const override { return "Internal"; }
  bool fileMightContainThisPluginType(const juce::String&) override { return true; }
  juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
  bool canScanForPlugins() const override { return false; }
  bool isTrivialToScan() const override { return true; }
  void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
  bool doesPluginStillExist(const juce::PluginDescription&) override { return true; }
  juce::String getNameOfPluginFromIdentifier(const juce::String& identifier) override { return identifier; }
  bool pluginNeedsRescanning(const juce::PluginDescription&) override { return false; }
  juce::StringArray searchPathsForPlugins(const juce::FileSearchPath&, bool, bool) override { return {}; }

 private:
  void createPluginInstance(const juce::PluginDescription& description, double, int,
                            PluginCreationCallback callback) override;
  bool requiresUnblockedMessageThreadDuringCreation(const juce::PluginDescription&) const override { return false; }

  juce::PluginDescription audioIn_, audioOut_, midiIn_;
};

}  // namespace norix::panel
