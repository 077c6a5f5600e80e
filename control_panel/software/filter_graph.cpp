#include "control_panel/software/filter_graph.h"

#include <limits>
#include <string_view>

#include "common/memory_block_text.h"
#include "control_panel/library/xml_guard.h"
#include "control_panel/software/effect_player.h"
#include "control_panel/software/plugin_identity.h"

namespace norix::panel {

namespace {

// While no device has prepared the graph, plug-ins are made at this rate and
// block size; the device's start prepares them again at its own.
constexpr double kIdleSampleRate = 48000.0;
constexpr int kIdleBlockSize = 512;

// The ASIO driver's channels each way. Until a device prepares the graph it has
// these, so a file's connections to the input and output nodes hold.
constexpr int kIdleChannels = 8;

// These ids belong to the default graph only. A loaded file brings its own ids, which cannot clash
// with these because the graph is cleared first.
constexpr uint32_t kDefaultInputId = 1;
constexpr uint32_t kDefaultOutputId = 2;

}  // namespace

std::unique_ptr<juce::XmlElement> descriptionToXml(const juce::PluginDescription& d) {
  auto e = std::make_unique<juce::XmlElement>("PLUGIN");
  e->setAttribute("name", d.name);
  // Written only when it says more than the name does.
  if (d.descriptiveName.isNotEmpty() && d.descriptiveName != d.name) e->setAttribute("descriptiveName", d.descriptiveName);
  e->setAttribute("format", d.pluginFormatName);
  e->setAttribute("category", d.category);
  e->setAttribute("manufacturer", d.manufacturerName);
  e->setAttribute("version", d.version);
  e->setAttribute("file", d.fileOrIdentifier);
  // Hexadecimal, the form descriptionFromXml reads back: an id of 255 is written as ff. The
  // deprecated id stands in when uniqueId is zero.
  e->setAttribute("uid", juce::String::toHexString(d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid));
  e->setAttribute("isInstrument", d.isInstrument ? 1 : 0);
  e->setAttribute("fileTime", juce::String::toHexString(d.lastFileModTime.toMilliseconds()));
  e->setAttribute("numInputs", d.numInputChannels);
  e->setAttribute("numOutputs", d.numOutputChannels);
  e->setAttribute("isShell", d.hasSharedContainer ? 1 : 0);
  return e;
}

// Reads into a local description first, so the caller's object is untouched when the result is
// false.
bool descriptionFromXml(const juce::XmlElement& element, juce::PluginDescription& description) {
  juce::PluginDescription d;
  if (!d.loadFromXml(element)) return false;
  // Our files and older writers carry only "uid"; the framework's newer writer both.
  const int uid = element.getStringAttribute("uid").getHexValue32();
  // Whichever spelling is missing is filled from the other. An element with only a uid of 1a gets
  // 26 as its uniqueId; one with only a uniqueId has it copied to deprecatedUid.
  if (!element.hasAttribute("uniqueId")) d.uniqueId = uid;
  if (!element.hasAttribute("uid")) d.deprecatedUid = d.uniqueId;
  description = d;
  return true;
}

FilterGraph::FilterGraph(juce::AudioPluginFormatManager& formats, juce::PropertiesFile* settings)
    : juce::FileBasedDocument(".filtergraph", "*.filtergraph", "Load a filter graph", "Save a filter graph"),
      formats_(formats),
      settings_(settings),
      graph_(newGraph()) {
  resetToDefaultGraph();
  setChangedFlag(false);
}

FilterGraph::~FilterGraph() {
  setPlayer(nullptr);
  graph_->clear();
  // A graph the audio thread never left may still be run by it: it is given up, not destroyed.
  for (auto& kept : kept_) (void)kept.release();
}

void FilterGraph::setPlayer(EffectPlayer* player) {
  if (player_ == player) return;
  if (player_ != nullptr && player_->play(nullptr) != graph_.get()) {
    // The audio thread never left it: it is kept, and the document starts anew.
    kept_.push_back(std::move(graph_));
    graph_ = newGraph();
  }
  player_ = player;
  if (player_ != nullptr) player_->play(graph_.get());
}

std::unique_ptr<juce::AudioProcessorGraph> FilterGraph::newGraph() const {
  const bool running = player_ != nullptr && player_->sampleRate() > 0;
  auto graph = std::make_unique<Graph>();
  graph->setPlayConfigDetails(kIdleChannels, kIdleChannels, running ? player_->sampleRate() : kIdleSampleRate,
                              running ? player_->blockSize() : kIdleBlockSize);
  return graph;
}

void FilterGraph::install(std::unique_ptr<Graph> next) {
  std::unique_ptr<Graph> previous = std::move(graph_);
  graph_ = std::move(next);
  if (player_ != nullptr && player_->play(graph_.get()) != previous.get() && previous != nullptr) {
    kept_.push_back(std::move(previous));
  }
  previous.reset();
  changed();
}

bool FilterGraph::connectPins(uint32_t source, int sourceChannel, uint32_t destination, int destinationChannel) {
  const juce::AudioProcessorGraph::Connection c{{NodeID(source), sourceChannel}, {NodeID(destination), destinationChannel}};
  if (!graph_->addConnection(c)) return false;
  changed();
  return true;
}

void FilterGraph::clear() { install(newGraph()); }

juce::AudioProcessorGraph::Node::Ptr FilterGraph::addPlugin(Graph& graph, std::unique_ptr<juce::AudioPluginInstance> plugin,
                                                            NodeID id, double x, double y) {
  auto node = graph.addNode(std::move(plugin), id);
  if (node != nullptr) {
    node->properties.set("x", x);
    node->properties.set("y", y);
  }
  return node;
}

void FilterGraph::resetToDefaultGraph() {
  auto next = newGraph();
  using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
  addPlugin(*next, std::make_unique<IO>(IO::audioInputNode), NodeID(kDefaultInputId), double(0.4f), double(0.1f));
  addPlugin(*next, std::make_unique<IO>(IO::audioOutputNode), NodeID(kDefaultOutputId), double(0.4f), double(0.9f));
  install(std::move(next));
}

std::unique_ptr<juce::AudioProcessorGraph> FilterGraph::buildFromXml(const juce::XmlElement& root,
                                                                     juce::StringArray& missing) const {
  auto next = newGraph();
  const double rate = next->getSampleRate();
  const int block = next->getBlockSize();

  for (auto* filter : root.getChildWithTagNameIterator("FILTER")) {
    juce::PluginDescription description;
    bool described = false;
    for (auto* child : filter->getChildIterator())
      if (descriptionFromXml(*child, description)) {
        described = true;
        break;
      }
    if (!described) continue;
    // Only an installed plug-in, by its identity: never code from the path the file names.
    const std::optional<juce::PluginDescription> installed = installedPlugin(formats_, description);
    juce::String error;
    auto instance = installed ? formats_.createPluginInstance(*installed, rate, block, error) : nullptr;
    if (instance == nullptr) {
      missing.add(description.name.isNotEmpty() ? description.name : description.fileOrIdentifier);
      continue;
    }
    const auto id = NodeID(juce::uint32(filter->getStringAttribute("uid").getLargeIntValue()));
    auto node = addPlugin(*next, std::move(instance), id, filter->getDoubleAttribute("x"), filter->getDoubleAttribute("y"));
    if (node == nullptr) continue;  // a uid used twice: the first node keeps it
    if (auto* state = filter->getChildByName("STATE")) {
      const juce::String text = state->getAllSubText();
      const auto bytes = memory_block::fromBase64Text(text.toStdString());
      // An empty block says the plug-in had nothing to save; it is not handed over.
      if (bytes && !bytes->empty()) node->getProcessor()->setStateInformation(bytes->data(), int(bytes->size()));
    }
    node->properties.set("uiLastX", filter->getIntAttribute("uiLastX"));
    node->properties.set("uiLastY", filter->getIntAttribute("uiLastY"));
  }

  for (auto* c : root.getChildWithTagNameIterator("CONNECTION")) {
    const juce::AudioProcessorGraph::Connection connection{
        {NodeID(juce::uint32(c->getStringAttribute("srcFilter").getLargeIntValue())), c->getIntAttribute("srcChannel")},
        {NodeID(juce::uint32(c->getStringAttribute("dstFilter").getLargeIntValue())), c->getIntAttribute("dstChannel")}};
    next->addConnection(connection);  // one the graph refuses is dropped
  }
  next->removeIllegalConnections();
  return next;
}

void FilterGraph::graphFromXml(const juce::XmlElement& root) {
  juce::StringArray missing;
  install(buildFromXml(root, missing));
}

juce::Result FilterGraph::loadEffect(const juce::File& file) {
  const juce::ScopedValueSetter<bool> strict(strict_, true);
  return loadFrom(file, false, false);
}

std::unique_ptr<juce::XmlElement> FilterGraph::createXml() const {
  auto root = std::make_unique<juce::XmlElement>("FILTERGRAPH");
  for (auto* node : graph_->getNodes()) {
    auto* plugin = dynamic_cast<juce::AudioPluginInstance*>(node->getProcessor());
    if (plugin == nullptr) continue;
    auto* e = root->createNewChildElement("FILTER");
    e->setAttribute("uid", juce::String(node->nodeID.uid));
    e->setAttribute("x", double(node->properties["x"]));
    e->setAttribute("y", double(node->properties["y"]));
    // Empty until the node's plug-in window was opened once.
    const juce::var lastX = node->properties["uiLastX"], lastY = node->properties["uiLastY"];
    e->setAttribute("uiLastX", lastX.isVoid() ? juce::String() : juce::String(int(lastX)));
    e->setAttribute("uiLastY", lastY.isVoid() ? juce::String() : juce::String(int(lastY)));

    juce::PluginDescription description;
    plugin->fillInPluginDescription(description);
    e->addChildElement(descriptionToXml(description).release());

    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    const auto* data = static_cast<const uint8_t*>(state.getData());
    e->createNewChildElement("STATE")->addTextElement(
        juce::String(memory_block::toBase64Text(std::span<const uint8_t>(data, state.getSize()))));
  }
  for (const auto& c : graph_->getConnections()) {
    auto* e = root->createNewChildElement("CONNECTION");
    e->setAttribute("srcFilter", juce::String(c.source.nodeID.uid));
    e->setAttribute("srcChannel", c.source.channelIndex);
    e->setAttribute("dstFilter", juce::String(c.destination.nodeID.uid));
    e->setAttribute("dstChannel", c.destination.channelIndex);
  }
  return root;
}

juce::String FilterGraph::getDocumentTitle() {
  if (getFile() == juce::File()) return "Unnamed";
  return getFile().getFileNameWithoutExtension();
}

std::unique_ptr<juce::XmlElement> parseEffectFile(const void* data, size_t size) {
  const auto* text = static_cast<const char*>(data);
  // A byte-order mark is allowed, as the framework's own reader allows it.
  if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark(text)) {
    text += 3;
    size -= 3;
  }
  if (size == 0 || size > size_t(std::numeric_limits<int>::max()) ||
      !juce::CharPointer_UTF8::isValidString(text, int(size)))
    return nullptr;
  // A character written in more bytes than it needs reads as that character in the parser:
  // the tests below, on the bytes, would not see an "&" or "<" written so.
  if (hasOverlongSequence(std::string_view(text, size))) return nullptr;
  // Processing instructions belong before the root element only; the parser
  // loops for ever on one that is followed by text inside an element.
  const std::string_view view(text, size);
  for (size_t at = view.find('<'); at != std::string_view::npos; at = view.find('<', at + 1)) {
    const char next = at + 1 < size ? view[at + 1] : '\0';
    if (next == '?' || next == '!') continue;
    if (view.find("<?", at) != std::string_view::npos) return nullptr;
    break;
  }
  // A cut-off character reference makes the parser read beyond the text, and so does one cut
  // off by the end of an entity that the parser parses again as markup; one beyond U+10FFFF
  // becomes bytes that are no UTF-8, and copies of the text read beyond them.
  if (cutsHexReference(view) || refersBeyondUnicode(view) || reparsesEntityText(view)) return nullptr;
  auto xml = juce::XmlDocument::parse(juce::String::fromUTF8(text, int(size)));
  if (xml == nullptr || !xml->getTagName().equalsIgnoreCase("FILTERGRAPH")) return nullptr;
  return xml;
}

juce::Result FilterGraph::loadDocument(const juce::File& file) {
  juce::MemoryBlock bytes;
  const auto xml = file.loadFileAsData(bytes) ? parseEffectFile(bytes.getData(), bytes.getSize()) : nullptr;
  if (xml == nullptr) return juce::Result::fail(kNotAFilterGraph);
  juce::StringArray missing;
  auto next = buildFromXml(*xml, missing);
  if (strict_ && !missing.isEmpty())
    return juce::Result::fail(juce::String(kPluginsMissing) + "\n" + missing.joinIntoString("\n"));
  install(std::move(next));
  return juce::Result::ok();
}

juce::Result FilterGraph::saveDocument(const juce::File& file) {
  const auto xml = createXml();
  if (!xml->writeTo(file, {})) return juce::Result::fail("Couldn't write to the file");
  return juce::Result::ok();
}

juce::RecentlyOpenedFilesList FilterGraph::recentFiles() const {
  juce::RecentlyOpenedFilesList list;
  // Set before restoring, so that a longer stored list is cut to this length.
  list.setMaxNumberOfItems(kRecentFilesMax);
  if (settings_ != nullptr) list.restoreFromString(settings_->getValue(kRecentFilesKey));
  return list;
}

juce::File FilterGraph::getLastDocumentOpened() {
  // With no settings or an empty list this gives an invalid File.
  return recentFiles().getFile(0);
}

void FilterGraph::setLastDocumentOpened(const juce::File& file) {
  if (settings_ == nullptr) return;
  auto list = recentFiles();
  // A file already listed moves to the front instead of appearing twice. When ten others are
  // listed, the oldest drops out.
  list.addFile(file);
  settings_->setValue(kRecentFilesKey, list.toString());
}

}  // namespace norix::panel
