// The effect file reader on arbitrary bytes: parsed as a load parses them,
// and a FILTERGRAPH root (whatever its case) applied to a graph whose only
// plug-in format is the built-in one, with every node, state text and
// connection the text names; then the graph written back out. Nothing may
// crash, hang or touch memory it does not own.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>

#include "control_panel/software/filter_graph.h"
#include "control_panel/software/internal_plugin_format.h"

namespace {

struct World {
  World() { formats.addFormat(new norix::panel::InternalPluginFormat()); }
  juce::ScopedJuceInitialiser_GUI juce;
  juce::AudioPluginFormatManager formats;
  norix::panel::FilterGraph graph{formats, nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const auto xml = norix::panel::parseEffectFile(data, size);
  if (xml == nullptr) return 0;
  world.graph.graphFromXml(*xml);
  (void)world.graph.createXml();
  return 0;
}
