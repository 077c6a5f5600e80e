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
//
// A load, a reset or a clear never changes the graph that plays: it builds a
// new graph beside it and hands that to the player (EffectPlayer), which
// prepares it for the running device and swaps it in between two blocks; the
// previous graph goes once the audio thread has left it. Connections are
// changed in place (they add no plug-in that would need preparing).
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <vector>

namespace norix::panel {

class EffectPlayer;

// The user settings' value that holds the recent effect files, newest first.
inline constexpr char kRecentFilesKey[] = "recentFilterGraphFiles";
inline constexpr int kRecentFilesMax = 10;
inline constexpr char kNotAFilterGraph[] = "Not a valid filter graph file";
// The start of the failure text of an effect load that found plug-ins it could not make;
// the plug-ins' names follow, one a line.
inline constexpr char kPluginsMissing[] = "Plug-ins that could not be made:";
// The channel number of a node's MIDI port in connections.
inline constexpr int kMidiChannel = juce::AudioProcessorGraph::midiChannelIndex;

class FilterGraph final : public juce::FileBasedDocument {
 public:
  using NodeID = juce::AudioProcessorGraph::NodeID;

  // `settings` keeps the recent-file list; null keeps none.
  FilterGraph(juce::AudioPluginFormatManager& formats, juce::PropertiesFile* settings);
  ~FilterGraph() override;

  // The graph that plays (or would play, with no player).
  juce::AudioProcessorGraph& graph() { return *graph_; }
  const juce::AudioProcessorGraph& graph() const { return *graph_; }

  // The player that plays this document's graph (null: none). The graph is
  // handed over at once, and a new graph of every later load.
  void setPlayer(EffectPlayer* player);

  // Adds the connection when the graph accepts it.
  bool connectPins(uint32_t source, int sourceChannel, uint32_t destination, int destinationChannel);
  // Audio input at (0.4, 0.1) and audio output at (0.4, 0.9), as single-precision
  // values widened, and no connection.
  void resetToDefaultGraph();
  void clear();
  // Replaces the graph with the one a FILTERGRAPH element describes. Plug-ins
  // that cannot be made are left out silently, and so are connections to them.
  void graphFromXml(const juce::XmlElement& root);
  // An effect load as the user asks for one: like loadFrom (no dialogs), but a
  // file with a plug-in that cannot be made loads nothing and the graph that
  // plays stays; the failure names those plug-ins after kPluginsMissing.
  juce::Result loadEffect(const juce::File& file);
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
  using Graph = juce::AudioProcessorGraph;
  static Graph::Node::Ptr addPlugin(Graph& graph, std::unique_ptr<juce::AudioPluginInstance> plugin, NodeID id,
                                    double x, double y);
  // An empty graph of the ASIO driver's channels at the running device's format (else idle).
  std::unique_ptr<Graph> newGraph() const;
  // The graph a FILTERGRAPH element describes; the plug-ins that could not be made in `missing`.
  std::unique_ptr<Graph> buildFromXml(const juce::XmlElement& root, juce::StringArray& missing) const;
  // Makes `next` the document's graph (and the player's), the previous one gone once left.
  void install(std::unique_ptr<Graph> next);

  juce::AudioPluginFormatManager& formats_;
  juce::PropertiesFile* settings_;
  EffectPlayer* player_ = nullptr;
  std::unique_ptr<Graph> graph_;
  // Graphs the audio thread did not leave in time: never destroyed under it.
  std::vector<std::unique_ptr<Graph>> kept_;
  bool strict_ = false;  // during loadEffect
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
