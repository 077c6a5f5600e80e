#pragma once
// FilterGraph: the software mode's effect chain, a graph of plug-in nodes
// between the device's inputs and outputs, held as a document whose file is
// one ".filtergraph" effect file. The graph's audio runs on the audio
// device's thread inside the framework's graph and player; everything here
// runs on the message thread, and each change broadcasts a change message.
//
// Effect file: UTF-8 XML, root "FILTERGRAPH"; one "FILTER" per node (uid, x,
// y, uiLastX, uiLastY; children "PLUGIN", the plug-in's description, and
// "STATE", its state block in the memory-block base-64 form), then one
// "CONNECTION" per connection (srcFilter, srcChannel, dstFilter, dstChannel).
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

namespace norix::panel {

// The user settings' value that holds the recent effect files, newest first.
inline constexpr char kRecentFilesKey[] = "recentFilterGraphFiles";
inline constexpr int kRecentFilesMax = 10;
inline constexpr char kNotAFilterGraph[] = "Not a valid filter graph file";
// The channel number of a node's MIDI port in connections.
inline constexpr int kMidiChannel = juce::AudioProcessorGraph::midiChannelIndex;

class FilterGraph final : public juce::FileBasedDocument {
 public:
  using NodeID = juce::AudioProcessorGraph::NodeID;

  // `settings` keeps the recent-file list; null keeps none.
  FilterGraph(juce::AudioPluginFormatManager& formats, juce::PropertiesFile* settings);
  ~FilterGraph() override;

  juce::AudioProcessorGraph& graph() { return graph_; }
  const juce::AudioProcessorGraph& graph() const { return graph_; }

  // Adds the connection when the graph accepts it.
  bool connectPins(uint32_t source, int sourceChannel, uint32_t destination, int destinationChannel);
  // Audio input at (0.4, 0.1) and audio output at (0.4, 0.9), as single-precision
  // values widened, and no connection.
  void resetToDefaultGraph();
  void clear();
  // Replaces the graph with the one a FILTERGRAPH element describes. Plug-ins
  // that cannot be made are left out silently, and so are connections to them.
  void graphFromXml(const juce::XmlElement& root);
  std::unique_ptr<juce::XmlElement> createXml() const;

  // The recent effect files, newest first.
  juce::RecentlyOpenedFilesList recentFiles() const;

  // FileBasedDocument
  juce::String getDocumentTitle() override;
  juce::Result loadDocument(const juce::File& file) override;
  juce::Result saveDocument(const juce::File& file) override;
  juce::File getLastDocumentOpened() override;
  void setLastDocumentOpened(const juce::File& file) override;

 private:
  juce::AudioProcessorGraph::Node::Ptr addPlugin(std::unique_ptr<juce::AudioPluginInstance> plugin, NodeID id,
                                                 double x, double y);

  juce::AudioPluginFormatManager& formats_;
  juce::PropertiesFile* settings_;
  juce::AudioProcessorGraph graph_;
};

// The FILTERGRAPH element (root name in any letter case) of an effect file's
// bytes, or null. Text that is not UTF-8 is refused before it reaches the XML
// parser, which can loop for ever on broken multi-byte sequences.
std::unique_ptr<juce::XmlElement> parseEffectFile(const void* data, size_t size);

// The PLUGIN element of a description with the attributes effect files carry.
std::unique_ptr<juce::XmlElement> descriptionToXml(const juce::PluginDescription& description);
// A description from an element that is one, with either spelling of the
// unique id ("uniqueId" or "uid"); false for any other element.
bool descriptionFromXml(const juce::XmlElement& element, juce::PluginDescription& description);

}  // namespace norix::panel
