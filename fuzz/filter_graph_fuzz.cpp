// The effect file reader on arbitrary bytes: parsed as a load parses them,
// and a FILTERGRAPH root (whatever its case) applied to a graph whose only
// plug-in format is the built-in one, with every node, state text and
// connection the text names; then the graph written back out. Nothing may
// crash, hang or touch memory it does not own.
//
// Each input ends with what it allocated given back, so that libFuzzer's leak
// check (which runs an input again, and then scans the heap, whenever it ends
// with more blocks than it began with) finds only real leaks: the graph the
// input built is emptied (its nodes and connections; the next input's graph
// replaces it), and the framework's pool of element and attribute names is
// collected (it keeps every name it has seen for 30 s, a growing cost of each
// look-up when the names are a fuzzer's).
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
  if (const auto xml = norix::panel::parseEffectFile(data, size)) {
    world.graph.graphFromXml(*xml);
    (void)world.graph.createXml();
    world.graph.graph().clear();
  }
  juce::StringPool::getGlobalPool().garbageCollect();
  return 0;
}
