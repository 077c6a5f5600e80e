// norix-effect-library OUT_DIR: writes the shipped effect library into the
// program folder's "effect" folder: default.filtergraph and one file per
// effect in effect/<category>/, each a real LV2 effect from the system with
// its parameters set, saved through FilterGraph's own writer (so descriptions
// and state are exactly what the panel reads back). An effect whose plug-in is
// not installed is left out with a warning; the default effect then falls back
// to passing the microphone straight through.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "control_panel/software/filter_graph.h"
#include "control_panel/software/internal_plugin_format.h"

namespace {

using norix::panel::FilterGraph;

struct Setting {
  const char* parameter;  // the plug-in's parameter name
  float value;            // in the parameter's own unit
};

struct Effect {
  const char* path;  // relative to the effect folder, without ".filtergraph"
  const char* uri;
  std::vector<Setting> settings;
};

const std::vector<Effect> kEffects = {
    {"default", "http://invadarecords.com/plugins/lv2/erreverb/sum", {}},
    {"混响/房间混响", "http://invadarecords.com/plugins/lv2/erreverb/sum", {}},
    {"混响/大厅混响", "http://invadarecords.com/plugins/lv2/erreverb/sum",
     {{"Room Length", 60.0f}, {"Room Width", 45.0f}, {"Room Height", 18.0f}}},
    {"均衡/低切", "http://invadarecords.com/plugins/lv2/filter/hpf/stereo", {{"Frequency", 100.0f}}},
    {"均衡/高切", "http://invadarecords.com/plugins/lv2/filter/lpf/stereo", {{"Frequency", 3000.0f}}},
    // The plug-in's own defaults (ratio 1) leave the signal as it is; a vocal compressor squeezes.
    {"压缩/人声压缩", "http://invadarecords.com/plugins/lv2/compressor/stereo",
     {{"Threshold", -24.0f}, {"Ratio", 4.0f}}},
};

constexpr juce::uint32 kInput = 1, kOutput = 2, kEffect = 3;

bool setParameter(juce::AudioPluginInstance& plugin, const Setting& s) {
  for (auto* p : plugin.getParameters())
    if (p->getName(64) == s.parameter) {
      p->setValue(p->getValueForText(juce::String(s.value)));
      if (std::getenv("NORIX_EFFECT_LIBRARY_VERBOSE"))
        std::fprintf(stderr, "%s = %s\n", s.parameter, p->getCurrentValueAsText().toRawUTF8());
      return true;
    }
  return false;
}

// Input 1-2 through the effect to output 1-2; without an effect, straight through.
bool build(FilterGraph& graph, juce::AudioPluginFormatManager& formats, const Effect& e) {
  graph.resetToDefaultGraph();
  juce::OwnedArray<juce::PluginDescription> found;
  for (auto* format : formats.getFormats())
    if (format->getName() == "LV2") format->findAllTypesForFile(found, e.uri);
  if (found.isEmpty()) return false;
  juce::String error;
  auto plugin = formats.createPluginInstance(*found[0], 48000.0, 512, error);
  if (plugin == nullptr) return false;
  // A hosted LV2 plug-in takes parameter changes into its ports while it
  // processes: one block makes the saved state carry them.
  plugin->setPlayConfigDetails(2, 2, 48000.0, 512);
  plugin->prepareToPlay(48000.0, 512);
  for (const Setting& s : e.settings)
    if (!setParameter(*plugin, s)) std::fprintf(stderr, "norix-effect-library: %s has no parameter %s\n", e.uri, s.parameter);
  juce::AudioBuffer<float> silence(std::max(2, plugin->getTotalNumOutputChannels()), 512);
  silence.clear();
  juce::MidiBuffer midi;
  plugin->processBlock(silence, midi);
  plugin->releaseResources();
  auto node = graph.graph().addNode(std::move(plugin), FilterGraph::NodeID(kEffect));
  node->properties.set("x", double(0.4f));
  node->properties.set("y", double(0.5f));
  for (int c = 0; c < 2; ++c) {
    graph.connectPins(kInput, c, kEffect, c);
    graph.connectPins(kEffect, c, kOutput, c);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (juce::String(argv[1]) == "--help" || juce::String(argv[1]) == "-h")) {
    std::printf("usage: norix-effect-library OUT_DIR\nWrites the shipped effect library (LV2 effects) into OUT_DIR.\n");
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: norix-effect-library OUT_DIR\n");
    return 2;
  }
  const juce::ScopedJuceInitialiser_GUI juce;
  juce::AudioPluginFormatManager formats;
  formats.addFormat(new juce::LV2PluginFormat());
  formats.addFormat(new norix::panel::InternalPluginFormat());
  FilterGraph graph(formats, nullptr);
  const juce::File out(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(argv[1])));
  int status = 0;
  for (const Effect& e : kEffects) {
    const juce::File file = out.getChildFile(juce::String::fromUTF8(e.path) + ".filtergraph");
    file.getParentDirectory().createDirectory();
    if (!build(graph, formats, e)) {
      std::fprintf(stderr, "norix-effect-library: warning: %s is not installed; %s left out\n", e.uri, e.path);
      if (juce::String(e.path) != "default") continue;
      graph.resetToDefaultGraph();
      for (int c = 0; c < 2; ++c) graph.connectPins(kInput, c, kOutput, c);
    }
    if (graph.saveDocument(file).failed()) {
      std::fprintf(stderr, "norix-effect-library: cannot write %s\n", file.getFullPathName().toRawUTF8());
      status = 1;
    }
  }
  graph.clear();
  return status;
}
