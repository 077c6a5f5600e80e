// The effect graph and its files: the default graph, the file format both
// ways, the four steps of reading (plug-ins that cannot be made left out with
// their connections, state handed over, positions), the recent-file list, the
// load requests of GraphEditorPanel, and the shipped library's real LV2
// effects loading whole and processing sound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/ini_file.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/graph_document.h"
#include "control_panel/software/internal_plugin_format.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/gui_session.h"

namespace norix::panel {
namespace {

using testing::pumpFor;

namespace fs = std::filesystem;

// A stereo plug-in that keeps the state it is given and multiplies by 0.5.
class StateKeeper final : public juce::AudioPluginInstance {
 public:
  // Two stereo buses give the node channels 0 and 1 on each side, so connections such as 1.0>5.0
  // and 5.0>2.0 have real channels to attach to.
  StateKeeper()
      : juce::AudioPluginInstance(BusesProperties()
                                      .withInput("in", juce::AudioChannelSet::stereo())
                                      .withOutput("out", juce::AudioChannelSet::stereo())) {}
  // Static, so that a test can use the description without making a plug-in, and so that it agrees
  // with what an instance reports. The id is 0x1234 because files spell it in hexadecimal, as
  // uid="1234"; decimal 1234 would not match.
  static juce::PluginDescription description() {
    juce::PluginDescription d;
    d.name = "State Keeper";
    d.descriptiveName = "Keeps its state";
    d.pluginFormatName = "Test";
    d.category = "Effect";
    d.manufacturerName = "norix";
    d.version = "1.0";
    d.fileOrIdentifier = "test:state-keeper";
    d.uniqueId = 0x1234;
    d.deprecatedUid = 0x1234;
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    return d;
  }
  void fillInPluginDescription(juce::PluginDescription& d) const override { d = description(); }
  const juce::String getName() const override { return "State Keeper"; }
  void prepareToPlay(double, int) override {}
  void releaseResources() override {}
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain(0.5f); }
  double getTailLengthSeconds() const override { return 0; }
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return false; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  // Hands back the very bytes it was given, so a saved file can be compared with the one that was
  // loaded, state included.
  void getStateInformation(juce::MemoryBlock& block) override { block = state; }
  void setStateInformation(const void* data, int size) override {
    // Copies the bytes, because the caller's memory need not outlive the call.
    state = juce::MemoryBlock(data, size_t(size));
    ++stateCalls;
  }
  juce::MemoryBlock state;
  // Tells a state that was never handed over from one that was handed over empty: the block is
  // empty in both cases, but the count is 0 or 1.
  int stateCalls = 0;
};

// A plug-in that counts every call a host must never make: a block while not prepared, a
// block longer than prepared, a block while another thread is inside one, and a prepare or
// release during a block. It passes its input through.
struct HostFaults {
  // Atomic because the audio thread counts while the test thread reads. The count of blocks is no
  // fault but a measure of progress, which the switching test waits on.
  std::atomic<int> unprepared{0}, tooLong{0}, concurrent{0}, preparedDuringBlock{0}, blocks{0};
  // Leaves out the number of blocks, which grows in correct use too.
  int total() const { return unprepared + tooLong + concurrent + preparedDuringBlock; }
};
// Global because the plug-ins are made inside the format and replaced at each load, so the test
// holds no pointer to them. The counts add up over all instances, and a test has to zero them
// before it starts.
HostFaults gFaults;

class StrictPlugin final : public juce::AudioPluginInstance {
 public:
  StrictPlugin()
      : juce::AudioPluginInstance(BusesProperties()
                                      .withInput("in", juce::AudioChannelSet::stereo())
                                      .withOutput("out", juce::AudioChannelSet::stereo())) {}
  void fillInPluginDescription(juce::PluginDescription& d) const override {
    d.name = "Strict";
    d.pluginFormatName = "Test";
    d.fileOrIdentifier = "test:strict";
    d.uniqueId = 0x5678;
    d.numInputChannels = d.numOutputChannels = 2;
  }
  const juce::String getName() const override { return "Strict"; }
  // Stores the promised block length, which must be above 0 because 0 stands for not prepared. The
  // check comes first, so a prepare that arrives during a block is counted even though it then
  // takes effect.
  void prepareToPlay(double, int block) override {
    if (inBlock_.load() != 0) ++gFaults.preparedDuringBlock;
    prepared_.store(block);
  }
  void releaseResources() override {
    // A release during a block goes into the same count as a prepare during one, as both change
    // the plug-in under a running block.
    if (inBlock_.load() != 0) ++gFaults.preparedDuringBlock;
    prepared_.store(0);
  }
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
    // fetch_add returns the value before the addition: 0 for a thread that is alone here, 1 for a
    // second one that enters before the first has left.
    if (inBlock_.fetch_add(1) != 0) ++gFaults.concurrent;
    // Read once, so that both checks judge the same value. An unprepared plug-in given 64 samples
    // counts twice, as unprepared and, since 64 > 0, as too long.
    const int prepared = prepared_.load();
    if (prepared == 0) ++gFaults.unprepared;
    if (buffer.getNumSamples() > prepared) ++gFaults.tooLong;
    ++gFaults.blocks;
    // Must stay the last step: anything after it would run while a prepare or a second block no
    // longer counts as overlapping.
    inBlock_.fetch_sub(1);
  }
  double getTailLengthSeconds() const override { return 0; }
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return false; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock&) override {}
  void setStateInformation(const void*, int) override {}

 private:
  // The block length of the last prepare, or 0 before the first prepare and after a release.
  std::atomic<int> prepared_{0};
  // How many threads are inside processBlock now. It is a count and not a flag, so that the first
  // thread to leave does not hide another that is still inside.
  std::atomic<int> inBlock_{0};
};

// Makes StateKeeper for its unique id, whichever spelling the file used, and StrictPlugin.
class TestFormat final : public juce::AudioPluginFormat {
 public:
  // Has to equal the format attribute in the test files and pluginFormatName in the descriptions,
  // because the format manager picks a format by this name.
  juce::String getName() const override { return "Test"; }
  // The identifiers here, such as test:strict, are not paths, so nothing is looked up on disk; a
  // false would keep the manager from choosing this format.
  bool fileMightContainThisPluginType(const juce::String&) override { return true; }
  juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
  bool canScanForPlugins() const override { return false; }
  bool isTrivialToScan() const override { return true; }
  void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
  bool doesPluginStillExist(const juce::PluginDescription&) override { return true; }
  juce::String getNameOfPluginFromIdentifier(const juce::String& id) override { return id; }
  bool pluginNeedsRescanning(const juce::PluginDescription&) override { return false; }
  juce::StringArray searchPathsForPlugins(const juce::FileSearchPath&, bool, bool) override { return {}; }

 private:
  // Calls back before it returns, so creation is finished when the call ends. A failure is a null
  // instance with a text. StateKeeper needs both its id and its identifier, so a file whose unique
  // id was read wrongly gets no node; StrictPlugin is matched by identifier alone.
  void createPluginInstance(const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override {
    if (d.uniqueId == 0x1234 && d.fileOrIdentifier == "test:state-keeper")
      callback(std::make_unique<StateKeeper>(), {});
    else if (d.fileOrIdentifier == "test:strict")
      callback(std::make_unique<StrictPlugin>(), {});
    else
      callback(nullptr, "not installed");
  }
  // False allows creation on the message thread while the caller waits; with true, JUCE refuses to
  // make the plug-in synchronously there.
  bool requiresUnblockedMessageThreadDuringCreation(const juce::PluginDescription&) const override { return false; }
};

// Empty until the environment's SetUp runs, so it must not be used while statics are being
// initialised. Each test makes its own folder below it.
std::string gScratch;

class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = testing::makeTemporaryFolder("filter-graph-test");
    // Set before the session starts, so that whatever looks up the home folder from then on finds
    // the scratch one and the user's own settings stay untouched. XDG_CONFIG_HOME is removed
    // because it would take precedence over the .config folder in HOME.
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    // The session ends before its home folder is deleted, so nothing that closes with it finds the
    // folder gone.
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
// Runs during static initialisation, before the tests start, so no main function of its own is
// needed. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// Collects "set effect label" notifications.
struct LabelTarget final : juce::MessageListener {
  void handleMessage(const juce::Message& message) override {
    // Other messages give null and are passed over. A notification becomes one string,
    // command=argument, so a single list comparison checks content, number and order.
    if (const my_message* m = asNotification(message)) labels.add(m->command + "=" + m->argument);
  }
  juce::StringArray labels;
};

class FilterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, which keeps one test's files, settings and recent list
    // away from the next one's.
    folder = gScratch + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder + "/program/effect");
    fs::create_directories(folder + "/program/setting");
    // Points the program folder at this test's own; the 1 overwrites the value that the test
    // before it left behind.
    setenv(kProgramFolderVariable, (folder + "/program").c_str(), 1);
    juce::PropertiesFile::Options options;
    options.applicationName = "test";
    options.filenameSuffix = "settings";
    settings = std::make_unique<juce::PropertiesFile>(juce::File(folder + "/user.settings"), options);
    // The manager takes ownership of the formats passed to addFormat, so they are not deleted
    // here.
    formats.addFormat(new juce::LV2PluginFormat());
    formats.addFormat(new InternalPluginFormat());
    formats.addFormat(new TestFormat());
    graph = std::make_unique<FilterGraph>(formats, settings.get());
  }
  void TearDown() override {
    // The graph goes first because it was given a plain pointer to the settings.
    graph.reset();
    settings.reset();
  }

  // Writes the bytes unchanged, even those that are not valid UTF-8, and makes the parent folders,
  // so a test can name program/effect/均衡/高切.filtergraph directly. The stream is a temporary that
  // closes at the end of its statement, so the file is complete when the function returns.
  juce::File write(const std::string& relative, const std::string& text) {
    const std::string path = folder + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return juce::File(juce::String::fromUTF8(path.c_str()));
  }

  // Lists nodes as id:name, for example 1:Audio Input, so one comparison covers both the ids and
  // which processors were made.
  juce::StringArray nodeNames() const {
    juce::StringArray names;
    for (auto* n : graph->graph().getNodes()) names.add(juce::String(n->nodeID.uid) + ":" + n->getProcessor()->getName());
    return names;
  }
  // Writes each connection as source node, channel, destination node, channel: 1.0>2.1 goes from
  // channel 0 of node 1 to channel 1 of node 2.
  juce::StringArray connections() const {
    juce::StringArray list;
    for (const auto& c : graph->graph().getConnections())
      list.add(juce::String(c.source.nodeID.uid) + "." + juce::String(c.source.channelIndex) + ">" +
               juce::String(c.destination.nodeID.uid) + "." + juce::String(c.destination.channelIndex));
    return list;
  }

  std::string folder;
  std::unique_ptr<juce::PropertiesFile> settings;
  juce::AudioPluginFormatManager formats;
  // Declared after the formats and settings it is built from, so it would be destroyed before them
  // even without the reset in TearDown.
  std::unique_ptr<FilterGraph> graph;
};

// Node 1, with empty window positions, the way a window that was never opened is written. Its x
// and y differ from the default graph's, and 0.25 and 0.125 are exact in binary, so they can be
// compared without a tolerance.
const char kInputNode[] =
    R"(<FILTER uid="1" x="0.25" y="0.125" uiLastX="" uiLastY=""><PLUGIN name="Audio Input" format="Internal" category="I/O devices" manufacturer="JUCE" version="1.0" file="" uid="0" isInstrument="0" fileTime="0" numInputs="0" numOutputs="8" isShell="0"/><STATE>0.</STATE></FILTER>)";
// Node 2, with window positions 10 and -20, so that reading is checked with set values and a
// negative one.
const char kOutputNode[] =
    R"(<FILTER uid="2" x="0.5" y="0.875" uiLastX="10" uiLastY="-20"><PLUGIN name="Audio Output" format="Internal" category="I/O devices" manufacturer="JUCE" version="1.0" file="" uid="0" isInstrument="0" fileTime="0" numInputs="8" numOutputs="0" isShell="0"/><STATE>0.</STATE></FILTER>)";

// Puts the body in without escaping, so that cases can pass broken markup, and takes the root's
// name so that its spelling can vary.
std::string graphText(const std::string& root, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">" + body + "</" + root + ">\n";
}

// The unique id comes in as ready attribute text, since the cases differ in which attributes they
// write. The state is the number of bytes, a dot and the encoded bytes; 0. is an empty block.
std::string keeperNode(int uid, const std::string& uidAttributes, const std::string& state) {
  return "<FILTER uid=\"" + std::to_string(uid) +
         "\" x=\"0.5\" y=\"0.5\" uiLastX=\"\" uiLastY=\"\"><PLUGIN name=\"State Keeper\" format=\"Test\" "
         "category=\"Effect\" manufacturer=\"norix\" version=\"1.0\" file=\"test:state-keeper\" " +
         uidAttributes + " isInstrument=\"0\" numInputs=\"2\" numOutputs=\"2\"/><STATE>" + state + "</STATE></FILTER>";
}

std::string connection(int src, int srcChannel, int dst, int dstChannel) {
  return "<CONNECTION srcFilter=\"" + std::to_string(src) + "\" srcChannel=\"" + std::to_string(srcChannel) +
         "\" dstFilter=\"" + std::to_string(dst) + "\" dstChannel=\"" + std::to_string(dstChannel) + "\"/>";
}

TEST_F(FilterGraphTest, AFreshGraphIsTheTwoDefaultNodesUnnamedAndUnchanged) {
  EXPECT_EQ(nodeNames(), juce::StringArray({"1:Audio Input", "2:Audio Output"}));
  EXPECT_TRUE(connections().isEmpty());
  auto* in = graph->graph().getNodeForId(FilterGraph::NodeID(1));
  auto* out = graph->graph().getNodeForId(FilterGraph::NodeID(2));
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // This is 0.4 rounded to a float and widened to double, so the positions pass through float. The
  // exact comparison holds for that value and would fail for a plain double 0.4.
  EXPECT_EQ(double(in->properties["x"]), 0.4000000059604645);
  EXPECT_EQ(double(in->properties["y"]), 0.10000000149011612);
  EXPECT_EQ(double(out->properties["x"]), 0.4000000059604645);
  EXPECT_EQ(double(out->properties["y"]), 0.8999999761581421);
  EXPECT_EQ(graph->getDocumentTitle(), "Unnamed");
  EXPECT_FALSE(graph->hasChangedSinceSaved());
  const auto xml = graph->createXml();
  // The fallback text missing tells an attribute that is present but empty from one that is
  // absent.
  EXPECT_EQ(xml->getChildByName("FILTER")->getStringAttribute("uiLastX", "missing"), "") << "window never opened";
}

TEST_F(FilterGraphTest, InternalFormatMatchesItsThreeNodesByNameOnly) {
  InternalPluginFormat internal;
  EXPECT_EQ(internal.getName(), "Internal");
  const struct {
    juce::PluginDescription description;
    // The name of the node expected, or null where the format has to refuse the description.
    const char* made;
  } cases[] = {
      {internal.audioOutDescription(), "Audio Output"},
      {internal.audioInDescription(), "Audio Input"},
      {internal.midiInDescription(), "MIDI Input"},
      {StateKeeper::description(), nullptr},
  };
  for (const auto& c : cases) {
    auto made = internal.createFor(c.description);
    if (c.made == nullptr) {
      EXPECT_EQ(made, nullptr) << c.description.name;
    } else {
      ASSERT_NE(made, nullptr) << c.description.name;
      EXPECT_EQ(made->getName(), c.made);
    }
  }
  juce::OwnedArray<juce::PluginDescription> found;
  // Nothing is found by scanning, so the three nodes are reached through their descriptions alone.
  internal.findAllTypesForFile(found, "anything");
  EXPECT_TRUE(found.isEmpty());
}

TEST_F(FilterGraphTest, ReadsFilesWhateverTheRootsCaseAndRefusesOthersKeepingTheGraph) {
  const struct {
    // The bytes 0x96 are continuation bytes, which cannot begin a UTF-8 character, and 0x1F80A80F
    // lies above the last Unicode value, 0x10FFFF. Cases that build their own text instead of
    // using graphText need a different header or an end without a closing tag.
    std::string text;
    bool loads;
    const char* why;
  } cases[] = {
      {graphText("FILTERGRAPH", std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0)), true, "upper case"},
      {graphText("filtergraph", std::string(kInputNode) + kOutputNode + connection(1, 1, 2, 1)), true, "lower case"},
      {graphText("SOMETHING", kInputNode), false, "another root"},
      {"not xml at all", false, "not XML"},
      {graphText("FILTERGRAPH", std::string(kInputNode) + "<!-- \x96\x96 -->"), false, "not UTF-8"},
      {graphText("FILTERGRAPH", std::string(kInputNode) + "<?pi?>text"), false,
       "a processing instruction inside the root (the parser would never return)"},
      {graphText("FILTERGRAPH", std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0) + "&#x41;"), true,
       "a complete character reference"},
      {"<FILTERGRAPH>" + std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0) + "&#x4", false,
       "a character reference cut off by the end (the parser would read beyond the text)"},
      {graphText("FILTERGRAPH", std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0) + "<e><f/>&#x1F80A80F;</e>"),
       false, "a character reference beyond Unicode (copies of the text would read beyond it)"},
      {"<FILTERGRAPH>" + std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0) + "&#x4\xC1\x82", false,
       "a hexadecimal digit written in two bytes at the end (the parser reads it as a digit, then beyond)"},
      {graphText("FILTERGRAPH", std::string(kInputNode) + "<e>&<f>&#x1;</e>"), false,
       "a reference cut off by the end of an entity that the parser parses again as markup"},
      {"<?xml version=\"1.0\"?><!DOCTYPE FILTERGRAPH [<!ENTITY e \"<a>&#x1\">]><FILTERGRAPH>" +
           std::string(kInputNode) + "&e;</FILTERGRAPH>",
       false, "an entity declared to be parsed as markup"},
  };
  for (const auto& c : cases) {
    graph->resetToDefaultGraph();
    // A marker: no case's file holds 1.0>2.1. If it is still there after the load, the graph was
    // kept; if it is gone, the file replaced the content.
    graph->connectPins(1, 0, 2, 1);
    // The two false arguments turn off the message box and the wait cursor, so a refused file
    // comes back as a result and nothing waits for a click. The same file name is overwritten in
    // every case.
    const juce::Result r = graph->loadFrom(write("case.filtergraph", c.text), false, false);
    EXPECT_EQ(r.wasOk(), c.loads) << c.why;
    if (c.loads) {
      EXPECT_EQ(nodeNames(), juce::StringArray({"1:Audio Input", "2:Audio Output"})) << c.why;
      EXPECT_EQ(connections().size(), 1) << c.why;
      // If the list were empty, the index would give an empty string and not fail, so the size
      // check above is what catches a lost connection.
      EXPECT_NE(connections()[0], "1.0>2.1") << c.why;
      EXPECT_EQ(graph->getDocumentTitle(), "case");
    } else {
      // All the refusals share one message, whatever the reason, so callers cannot tell the cases
      // apart by its text.
      EXPECT_EQ(r.getErrorMessage(), kNotAFilterGraph) << c.why;
      EXPECT_EQ(connections(), juce::StringArray("1.0>2.1")) << c.why << ": the graph keeps its content";
    }
  }
}

// Loading through loadFrom succeeds although node 7 cannot be made. Both connections that touch
// it, 1.0>7.0 and 7.0>2.0, go with it, while 1.1>2.1 stays. A load requested through the editor is
// stricter: it refuses such a file.
TEST_F(FilterGraphTest, LeavesOutAPluginThatIsNotInstalledWithItsConnections) {
  const std::string missing =
      R"(<FILTER uid="7" x="0.5" y="0.5" uiLastX="" uiLastY=""><PLUGIN name="Gone" format="LV2" category="" manufacturer="" version="" file="urn:norix:not-installed" uid="99" isInstrument="0" numInputs="2" numOutputs="2"/><STATE>3.AHv.</STATE></FILTER>)";
  const juce::File file = write("missing.filtergraph",
                                graphText("FILTERGRAPH", std::string(kInputNode) + missing + kOutputNode +
                                                             connection(1, 0, 7, 0) + connection(7, 0, 2, 0) +
                                                             connection(1, 1, 2, 1)));
  ASSERT_TRUE(graph->loadFrom(file, false, false).wasOk());
  EXPECT_EQ(nodeNames(), juce::StringArray({"1:Audio Input", "2:Audio Output"}));
  EXPECT_EQ(connections(), juce::StringArray("1.1>2.1"));
  auto* out = graph->graph().getNodeForId(FilterGraph::NodeID(2));
  // The position is the file's 0.5 and not the default graph's 0.4, which shows that it was read
  // for a node that the default graph has as well.
  EXPECT_EQ(double(out->properties["x"]), 0.5);
  EXPECT_EQ(int(out->properties["uiLastX"]), 10);
  EXPECT_EQ(int(out->properties["uiLastY"]), -20);
  auto* in = graph->graph().getNodeForId(FilterGraph::NodeID(1));
  EXPECT_EQ(int(in->properties["uiLastX"]), 0) << "an empty attribute reads 0";
  EXPECT_EQ(int(in->properties["uiLastY"]), 0);
}

TEST_F(FilterGraphTest, HandsTheStateOverAsDecodedWithEitherSpellingOfTheUniqueId) {
  const struct {
    // In the second case uid is 0 and the id stands in uniqueId, so the reader has to prefer
    // uniqueId. If it took the 0, TestFormat would refuse and node 5 would be null.
    std::string uidAttributes;
    // Three bytes are 24 bits, which fill four characters of six bits each; in 3.AHv.trailing
    // those are the four after the first dot, and the rest is ignored.
    std::string state;
    juce::MemoryBlock expected;
    // The state calls expected on a newly made plug-in. Each case loads the file again and so gets
    // a new instance whose count starts at 0.
    int calls;
    const char* why;
  } cases[] = {
      {"uid=\"1234\"", "3.AHv.", juce::MemoryBlock("\x01\x02\x03", 3), 1, "our own spelling"},
      {"uniqueId=\"1234\" uid=\"0\"", "3.AHv.trailing", juce::MemoryBlock("\x01\x02\x03", 3), 1,
       "the framework's newer writer; text past the count is ignored"},
      {"uid=\"1234\"", "0.", juce::MemoryBlock(), 0, "an empty block has nothing to hand over"},
  };
  for (const auto& c : cases) {
    const juce::File file = write("state.filtergraph",
                                  graphText("FILTERGRAPH", std::string(kInputNode) + keeperNode(5, c.uidAttributes, c.state) +
                                                               kOutputNode + connection(1, 0, 5, 0) +
                                                               connection(5, 0, 2, 0)));
    ASSERT_TRUE(graph->loadFrom(file, false, false).wasOk()) << c.why;
    auto* node = graph->graph().getNodeForId(FilterGraph::NodeID(5));
    ASSERT_NE(node, nullptr) << c.why;
    auto* keeper = dynamic_cast<StateKeeper*>(node->getProcessor());
    ASSERT_NE(keeper, nullptr) << c.why;
    EXPECT_EQ(keeper->state, c.expected) << c.why;
    EXPECT_EQ(keeper->stateCalls, c.calls) << c.why;
    // Checks the wiring too, since a plug-in that was replaced or given another id would lose
    // these connections.
    EXPECT_EQ(connections(), juce::StringArray({"1.0>5.0", "5.0>2.0"})) << c.why;
  }
}

TEST_F(FilterGraphTest, AWrittenFileReadsBackToTheSameGraphAndStateBytes) {
  const juce::File file = write("first.filtergraph",
                                graphText("FILTERGRAPH", std::string(kInputNode) + keeperNode(9, "uid=\"1234\"", "4.+++.3") +
                                                             kOutputNode + connection(1, 0, 9, 0) +
                                                             connection(1, 1, 9, 1) + connection(9, 0, 2, 0) +
                                                             connection(9, 1, 2, 1)));
  ASSERT_TRUE(graph->loadFrom(file, false, false).wasOk());
  // Taken before saving, as the reference for the graph that is read back below.
  const auto first = graph->createXml();
  const juce::File copy(juce::String::fromUTF8((folder + "/copy.filtergraph").c_str()));
  ASSERT_TRUE(graph->saveDocument(copy).wasOk());
  const juce::String text = copy.loadFileAsString();
  EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_TRUE(text.contains("<STATE>0.</STATE>"));
  EXPECT_TRUE(text.contains("uid=\"1234\""));
  EXPECT_TRUE(text.contains("uiLastX=\"0\"")) << "read as 0, written as 0";

  // Clears the graph first; otherwise a load that did nothing would leave the old content and pass
  // the comparison.
  graph->resetToDefaultGraph();
  ASSERT_TRUE(graph->loadFrom(copy, false, false).wasOk());
  // The false makes the order of attributes count as well. The state's bytes are compared here,
  // through the text in STATE, so the check of the size below need not repeat them.
  EXPECT_TRUE(graph->createXml()->isEquivalentTo(first.get(), false));
  auto* keeper = dynamic_cast<StateKeeper*>(graph->graph().getNodeForId(FilterGraph::NodeID(9))->getProcessor());
  ASSERT_NE(keeper, nullptr);
  EXPECT_EQ(keeper->state.getSize(), 4u);
  EXPECT_EQ(connections().size(), 4);
}

TEST_F(FilterGraphTest, RecentFilesAreTheLastTenNewestFirstWithoutDuplicates) {
  const std::string body = std::string(kInputNode) + kOutputNode;
  std::vector<juce::File> files;
  // Twelve files, two more than the list keeps, so that the limit is really reached.
  for (int i = 0; i < 12; ++i) files.push_back(write("r" + std::to_string(i) + ".filtergraph", graphText("FILTERGRAPH", body)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(graph->loadFrom(files[size_t(i)], false, false).wasOk());
  auto list = graph->recentFiles();
  ASSERT_EQ(list.getNumFiles(), 3);
  EXPECT_EQ(list.getFile(0), files[2]);
  EXPECT_EQ(list.getFile(1), files[1]);
  EXPECT_EQ(list.getFile(2), files[0]);
  // The document last opened is the top of the same list.
  EXPECT_EQ(graph->getLastDocumentOpened(), files[2]);
  EXPECT_TRUE(settings->getValue(kRecentFilesKey).isNotEmpty());

  // The oldest of the three is loaded again: the order 2, 1, 0 becomes 0, 2, 1 and the length
  // stays 3.
  ASSERT_TRUE(graph->loadFrom(files[0], false, false).wasOk());
  list = graph->recentFiles();
  EXPECT_EQ(list.getNumFiles(), 3) << "loaded again: moved to the top, not added twice";
  EXPECT_EQ(list.getFile(0), files[0]);
  // Nine more files make twelve different ones, so the oldest must drop out and the last one
  // loaded, number 11, must be on top.
  for (int i = 3; i < 12; ++i) ASSERT_TRUE(graph->loadFrom(files[size_t(i)], false, false).wasOk());
  list = graph->recentFiles();
  EXPECT_EQ(list.getNumFiles(), kRecentFilesMax);
  EXPECT_EQ(list.getFile(0), files[11]);
}

// The rows cover the order of choice: nothing remembered takes the default, a remembered effect
// that exists wins over the default, a remembered one whose file is gone falls back to the
// default, and with neither file nothing loads.
TEST_F(FilterGraphTest, LoadRequestsPickTheRememberedEffectThenTheDefaultThenNothing) {
  const std::string withWire = graphText("FILTERGRAPH", std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0));
  const std::string settingsFile = folder + "/program/setting/set.ini";
  const std::string defaultFile = folder + "/program/effect/default.filtergraph";
  const struct {
    // Null means that set.ini is not written at all, as on a first start.
    const char* lastdir;
    const char* lasteffect;
    bool rememberedExists;
    bool defaultExists;
    // The label expected after the load; empty means that the label is cleared and not set again.
    // The default effect shows a fixed label, 默认音效 (default effect), and not its file name.
    const char* label;
    bool loads;
  } cases[] = {
      {nullptr, nullptr, false, true, "默认音效", true},
      {"混响", "大厅", true, true, "大厅", true},
      {"混响", "大厅", false, true, "默认音效", true},
      {nullptr, nullptr, false, false, "", false},
  };
  for (const auto& c : cases) {
    // Removes what the case before left, both effects and remembered names. Removing a settings
    // file that does not exist is no error, and write makes the effect folder again when a case
    // needs it.
    fs::remove_all(folder + "/program/effect");
    fs::remove(settingsFile);
    if (c.lastdir != nullptr) {
      ini::writeString(settingsFile, "effect", "lastdir", c.lastdir);
      ini::writeString(settingsFile, "effect", "lasteffect", c.lasteffect);
    }
    if (c.rememberedExists)
      write(std::string("program/effect/") + c.lastdir + "/" + c.lasteffect + ".filtergraph", withWire);
    if (c.defaultExists) write("program/effect/default.filtergraph", withWire);

    GraphEditorPanel editor(*graph);
    LabelTarget labels;
    editor.setEffectLabelTarget(&labels);
    // Without this, the wire loaded by an earlier case would still count as one connection in the
    // case that loads nothing.
    graph->resetToDefaultGraph();
    // The request carries the default file's path in every case; the remembered effect is looked
    // up on the receiving side.
    postNotification(&editor, kLoadDefault, juce::String::fromUTF8(defaultFile.c_str()));
    // A posted notification waits in the queue until the message loop runs, so nothing has
    // happened before this line.
    pumpFor(50);
    const juce::String expected = juce::String::fromUTF8(c.label);
    // The label is first cleared and then set. For 大厅 the list is an empty label followed by 大厅;
    // if nothing loads, the empty one stays alone.
    juce::StringArray want(juce::String(kSetEffectLabel) + "=");
    if (expected.isNotEmpty()) want.add(juce::String(kSetEffectLabel) + "=" + expected);
    EXPECT_EQ(labels.labels, want) << c.label;
    EXPECT_EQ(connections().size(), c.loads ? 1 : 0) << c.label;
  }
}

TEST_F(FilterGraphTest, LoadNewEffectLoadsAnExistingFileAndIgnoresAMissingOneAndUnload) {
  write("program/effect/均衡/高切.filtergraph",
        graphText("FILTERGRAPH", std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0)));
  GraphEditorPanel editor(*graph);
  // The argument is a path below the program's effect folder. The missing file and the unload
  // request are handled first, and the graph must still have no connections after them.
  postNotification(&editor, kLoadNewEffect, juce::String::fromUTF8("均衡/不存在.filtergraph"));
  postNotification(&editor, kUnload);
  pumpFor(50);
  EXPECT_TRUE(connections().isEmpty());
  postNotification(&editor, kLoadNewEffect, juce::String::fromUTF8("均衡/高切.filtergraph"));
  pumpFor(50);
  EXPECT_EQ(connections(), juce::StringArray("1.0>2.0"));
  // The title is the file's name without folder and extension.
  EXPECT_EQ(graph->getDocumentTitle(), juce::String::fromUTF8("高切"));
}

// The shipped library as the build wrote it: every effect's plug-ins are
// installed here, and the filter processes a tone as its setting says.
TEST_F(FilterGraphTest, ShippedEffectsLoadWholeAndTheHighCutFilterCutsHighTones) {
  const fs::path library = fs::path(NORIX_APP_DIR) / "effect";
  int effects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    if (entry.path().extension() != ".filtergraph") continue;
    ++effects;
    const auto xml = juce::XmlDocument::parse(juce::File(juce::String::fromUTF8(entry.path().c_str())));
    ASSERT_NE(xml, nullptr) << entry.path();
    ASSERT_TRUE(graph->loadFrom(juce::File(juce::String::fromUTF8(entry.path().c_str())), false, false).wasOk());
    // The root's children are the FILTER elements and the connections, so taking away four
    // connections leaves the number of filters: seven children mean three nodes. This relies on
    // every shipped effect having exactly four connections, which the next check holds it to.
    EXPECT_EQ(graph->graph().getNumNodes(), xml->getNumChildElements() - 4) << entry.path() << ": every FILTER made";
    EXPECT_EQ(graph->graph().getConnections().size(), 4u) << entry.path();
  }
  // Without a lower bound, an empty or misplaced library would pass, because the loop would check
  // nothing.
  EXPECT_GE(effects, 6);

  ASSERT_TRUE(graph->loadFrom(juce::File(juce::String::fromUTF8((library / "均衡" / "高切.filtergraph").c_str())), false,
                              false)
                  .wasOk());
  auto& g = graph->graph();
  constexpr int kBlock = 256;
  // The channel counts are set before preparing, because the graph's audio input and output nodes
  // take their channels from the graph.
  g.setPlayConfigDetails(2, 2, 48000, kBlock);
  g.prepareToPlay(48000, kBlock);
  // Plays a tone of peak 0.5 through the graph and returns the highest output of the left channel.
  // The buffer is processed in place, so it is filled anew for every block.
  auto levelAt = [&](double hz) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    double peak = 0;
    for (int block = 0; block < 200; ++block) {
      for (int f = 0; f < kBlock; ++f) {
        // The sample index runs on across blocks, block * 256 + f, so the phase has no jump at the
        // block edges; a jump would add tones of its own and spoil the reading.
        const float v = 0.5f * float(std::sin(2 * M_PI * hz * double(block * kBlock + f) / 48000.0));
        buffer.setSample(0, f, v);
        buffer.setSample(1, f, v);
      }
      g.processBlock(buffer, midi);
      // The first 100 blocks, 25600 samples or about 0.53 seconds, are left out so that the filter
      // has settled. That also covers what the tone before left in the filter.
      if (block >= 100) peak = std::max(peak, double(buffer.getMagnitude(0, 0, kBlock)));
    }
    return peak;
  };
  const double low = levelAt(100);
  const double high = levelAt(12000);
  g.releaseResources();
  EXPECT_NEAR(low, 0.5, 0.03) << "well below the 3 kHz cut the tone passes";
  EXPECT_LT(high, 0.5 * 0.1) << "two octaves above it loses more than 20 dB";
  // Silence would pass the upper limit as well; this makes sure that the tone is weakened and not
  // simply lost by a graph that passes nothing.
  EXPECT_GT(high, 0.0);
}

// A device of the test's own making: the format the player reads at its start.
class FakeDevice final : public juce::AudioIODevice {
 public:
  FakeDevice(double rate, int block) : juce::AudioIODevice("fake", "fake"), rate_(rate), block_(block) {}
  juce::StringArray getOutputChannelNames() override { return {"1", "2"}; }
  juce::StringArray getInputChannelNames() override { return {"1", "2"}; }
  juce::Array<double> getAvailableSampleRates() override { return {rate_}; }
  juce::Array<int> getAvailableBufferSizes() override { return {block_}; }
  int getDefaultBufferSize() override { return block_; }
  juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
  void close() override {}
  bool isOpen() override { return true; }
  // Does nothing, because the test itself plays the device's part and calls the player's callbacks
  // directly.
  void start(juce::AudioIODeviceCallback*) override {}
  void stop() override {}
  bool isPlaying() override { return true; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return block_; }
  double getCurrentSampleRate() override { return rate_; }
  int getCurrentBitDepth() override { return 32; }
  // A bit mask: 3 sets bits 0 and 1, which are the two channels.
  juce::BigInteger getActiveOutputChannels() const override { return 3; }
  juce::BigInteger getActiveInputChannels() const override { return 3; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

 private:
  double rate_;
  int block_;
};

// Effects switched while an audio thread plays, and the device restarted at other block
// sizes in between, the way software mode does it; the audio thread's blocks are at times
// longer than the device said. Every graph reuses the node id of the one before, which is
// how a plug-in once went unprepared. No plug-in may see a call a host must not make.
TEST_F(FilterGraphTest, EffectsSwitchedAndDevicesRestartedWhileAudioPlaysNeverMisuseAPlugin) {
  const std::string strict =
      R"(<FILTER uid="3" x="0.5" y="0.5" uiLastX="" uiLastY=""><PLUGIN name="Strict" format="Test" category="" manufacturer="" version="" file="test:strict" uid="5678" isInstrument="0" numInputs="2" numOutputs="2"/><STATE>0.</STATE></FILTER>)";
  // The two files use different channels but the same node id, 3. Each load therefore replaces one
  // plug-in with another under the same id.
  const juce::File one = write("one.filtergraph", graphText("FILTERGRAPH", std::string(kInputNode) + strict + kOutputNode +
                                                                           connection(1, 0, 3, 0) + connection(3, 0, 2, 0)));
  const juce::File two = write("two.filtergraph", graphText("FILTERGRAPH", std::string(kInputNode) + strict + kOutputNode +
                                                                           connection(1, 1, 3, 1) + connection(3, 1, 2, 1)));
  EffectPlayer player;
  graph->setPlayer(&player);
  // The counts are global, so this run starts them from zero.
  gFaults.unprepared = gFaults.tooLong = gFaults.concurrent = gFaults.preparedDuringBlock = gFaults.blocks = 0;

  // The test thread sets run and quit, the audio thread sets busy. Together run and busy let the
  // test stop the blocks and know that none is still going.
  std::atomic<bool> run{false}, quit{false}, busy{false};
  std::atomic<int> blockFrames{64};
  // The device's audio thread: blocks as fast as it can, one in four twice as long as said.
  std::thread audio([&] {
    // The largest device block is 512 and every fourth is doubled, so 1024 samples for each
    // channel are just enough. A larger entry in the list of sizes needs larger buffers here.
    std::vector<float> in(2 * 1024, 0.1f), out(2 * 1024);
    const float* ins[2] = {in.data(), in.data() + 1024};
    float* outs[2] = {out.data(), out.data() + 1024};
    for (int n = 0; !quit.load(); ++n) {
      // Has to come before run is read. The test clears run and then waits for busy to fall, so
      // either it sees this block as busy or this thread sees run cleared. In the other order a
      // block could start after the wait had ended.
      busy = true;
      if (run.load()) {
        const int frames = blockFrames.load() * (n % 4 == 0 ? 2 : 1);
        player.audioDeviceIOCallbackWithContext(ins, 2, outs, 2, frames, {});
      }
      busy = false;
      std::this_thread::yield();
    }
  });
  // The sizes go up and down, so a plug-in that kept the length of an earlier start would be
  // caught, for example by 256 after 64.
  const int sizes[] = {64, 256, 32, 512, 128};
  for (int restart = 0; restart < 5; ++restart) {
    FakeDevice device(restart % 2 == 0 ? 48000.0 : 44100.0, sizes[restart]);
    // Set while run is still false, so the audio thread cannot use the old size with the new
    // device.
    blockFrames = sizes[restart];
    // No block is running here, because the audio thread skips the callback until run is set. From
    // then on the loads compete with playing blocks, which is what the test is about.
    player.audioDeviceAboutToStart(&device);
    run = true;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(graph->loadEffect(i % 2 == 0 ? one : two).wasOk());
      // The new graph plays a few blocks before the next comes.
      const int before = gFaults.blocks.load();
      // Limits the wait to two seconds, so a graph that does not play shows up in the final count
      // and does not hang the test.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (gFaults.blocks.load() < before + 3 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
    // The device stops: its audio thread has left its block before the stop is told.
    run = false;
    while (busy.load()) std::this_thread::yield();
    // Told with no block in progress, so a release that follows from it cannot overlap one.
    player.audioDeviceStopped();
  }
  quit = true;
  audio.join();
  // The player is local to this test while the graph belongs to the fixture, so it has to be
  // detached before it goes out of scope.
  graph->setPlayer(nullptr);
  // Five restarts with 20 loads and at least 3 blocks each make 300. Without this lower bound the
  // zero counts below would also pass if nothing had played.
  EXPECT_GE(gFaults.blocks.load(), 5 * 20 * 3) << "every graph played";
  EXPECT_EQ(gFaults.unprepared.load(), 0);
  EXPECT_EQ(gFaults.tooLong.load(), 0);
  EXPECT_EQ(gFaults.concurrent.load(), 0);
  EXPECT_EQ(gFaults.preparedDuringBlock.load(), 0);
  EXPECT_EQ(player.stuckGraphs(), 0u);
}

// A user's effect load with a plug-in that cannot be made keeps what plays and says which is missing.
TEST_F(FilterGraphTest, AnEffectWithAPluginThatCannotBeMadeLeavesThePlayingGraphAndNamesIt) {
  const std::string missing =
      R"(<FILTER uid="7" x="0.5" y="0.5" uiLastX="" uiLastY=""><PLUGIN name="Gone" format="LV2" category="" manufacturer="" version="" file="urn:norix:not-installed" uid="99" isInstrument="0" numInputs="2" numOutputs="2"/><STATE>0.</STATE></FILTER>)";
  write("program/effect/混响/旧.filtergraph", graphText("FILTERGRAPH", std::string(kInputNode) + missing + kOutputNode +
                                                                        connection(1, 0, 7, 0) + connection(7, 0, 2, 0)));
  write("program/effect/均衡/高切.filtergraph",
        graphText("FILTERGRAPH", std::string(kInputNode) + kOutputNode + connection(1, 0, 2, 0)));
  GraphEditorPanel editor(*graph);
  LabelTarget labels;
  editor.setEffectLabelTarget(&labels);
  std::vector<juce::String> alerts;
  // The observer refers to the local list of alerts, so it must be taken off before the test ends;
  // it also lets the test read an alert's text.
  setAlertObserver([&](const juce::String&, const juce::String& text) { alerts.push_back(text); });
  // Both requests are queued before the loop runs and are handled in this order, so 高切 is already
  // playing when the effect with the missing plug-in is refused.
  postNotification(&editor, kLoadNewEffect, juce::String::fromUTF8("均衡/高切.filtergraph"));
  postNotification(&editor, kLoadNewEffect, juce::String::fromUTF8("混响/旧.filtergraph"));
  pumpFor(50);
  setAlertObserver({});
  EXPECT_EQ(connections(), juce::StringArray("1.0>2.0")) << "the effect before plays on";
  EXPECT_EQ(graph->getDocumentTitle(), juce::String::fromUTF8("高切"));
  // Exactly one alert: the effect that loads raises none, and the refused one reports once.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].startsWith(juce::String::fromUTF8(kEffectNotLoadedText)));
  EXPECT_TRUE(alerts[0].contains("Gone"));
  // One label only: the refused load neither sets its own name nor clears the one that is shown.
  EXPECT_EQ(labels.labels, juce::StringArray(juce::String(kSetEffectLabel) + "=" + juce::String::fromUTF8("高切")))
      << "the label names what plays";
}

}  // namespace
}  // namespace norix::panel
