// An effect file loads only plug-ins installed on this machine, found by identity:
// a plug-in bundle placed anywhere else and named by its path never runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "control_panel/software/filter_graph.h"
#include "control_panel/software/internal_plugin_format.h"
#include "control_panel/software/plugin_identity.h"
#include "control_panel/tests/gui_session.h"
#include "control_panel/tests/norixd_fixture.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

// An LV2 effect the system has installed (the shipped effect library uses it).
constexpr char kInstalledUri[] = "http://invadarecords.com/plugins/lv2/filter/hpf/stereo";
constexpr char kInstalledBundle[] = "/usr/lib/lv2/invada.lv2";

// Filled by the environment's SetUp before the first test and deleted in its TearDown, so it must
// not be used during static initialisation.
std::string gScratch;

class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = testing::makeTemporaryFolder("plugin-identity-test");
    // The user's plug-in folders are empty ones of this test.
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    // An LV2_PATH inherited from the caller would replace the default search folders and change
    // which bundles count as installed.
    unsetenv("LV2_PATH");
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    // The session ends before the folder is deleted, because HOME lies inside that folder.
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

class PluginIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kInstalledBundle)) << "the invada LV2 plug-ins are installed with the build's packages";
    // The LV2 format must be added first, because getFormat(0) below relies on that position.
    formats.addFormat(new juce::LV2PluginFormat());
    formats.addFormat(new InternalPluginFormat());
    formats.addFormat(new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> found;
    // The reference description comes from a real scan, so its ids, name and path are what the
    // host itself reports for this plug-in.
    formats.getFormat(0)->findAllTypesForFile(found, kInstalledUri);
    ASSERT_FALSE(found.isEmpty());
    installed = *found[0];
    // A copy of a real bundle, planted where no plug-in is installed: its code would run
    // in the panel if a file's path were followed.
    planted = gScratch + "/downloads/planted.lv2";
    fs::create_directories(fs::path(planted).parent_path());
    // SetUp runs for each test while the scratch folder stays, so skip_existing lets the later
    // copies pass over files already there.
    fs::copy(kInstalledBundle, planted, fs::copy_options::recursive | fs::copy_options::skip_existing);
  }

  juce::AudioPluginFormatManager formats;
  juce::PluginDescription installed;
  std::string planted;
};

TEST_F(PluginIdentityTest, OnlyAnInstalledPlugInIsFoundAndNeverByItsPath) {
  struct Case {
    const char* why;
    std::function<void(juce::PluginDescription&)> change;
    bool found;
  };
  const Case cases[] = {
      {"as installed", [](juce::PluginDescription&) {}, true},
      {"installed, the file naming a planted bundle's path: the installed one",
       [&](juce::PluginDescription& d) { d.fileOrIdentifier = juce::String(planted); }, true},
      {"an identity nothing installed has, with the planted bundle's path",
       [&](juce::PluginDescription& d) {
         d.fileOrIdentifier = juce::String(planted);
         // Both ids are replaced, so that neither still points to the installed plug-in.
         d.uniqueId = d.deprecatedUid = 0x7e57;
         d.name = "Planted";
       },
       false},
      {"the installed plug-in's id under another name", [](juce::PluginDescription& d) { d.name = "Other"; }, false},
      {"a format the panel does not have", [](juce::PluginDescription& d) { d.pluginFormatName = "VST"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case changes its own copy, so no change leaks into the next case or into the reference.
    juce::PluginDescription wanted = installed;
    c.change(wanted);
    const auto result = installedPlugin(formats, wanted);
    ASSERT_EQ(result.has_value(), c.found);
    // In the second case the wanted description carries the planted path, yet the result must
    // carry the installed one.
    if (result) EXPECT_EQ(result->fileOrIdentifier, installed.fileOrIdentifier) << "what the scan found, not the file";
  }
}

TEST_F(PluginIdentityTest, AnEffectNamingAPlantedPlugInLoadsWithoutIt) {
  juce::PropertiesFile::Options options;
  options.applicationName = "test";
  juce::PropertiesFile settings(juce::File(gScratch + "/user.settings"), options);
  FilterGraph graph(formats, &settings);
  auto root = std::make_unique<juce::XmlElement>("FILTERGRAPH");
  // release() hands the description's element over to the filter element, which then owns it. The
  // uid becomes the node id looked up after loading.
  auto addFilter = [&](int uid, const juce::PluginDescription& d) {
    auto* filter = root->createNewChildElement("FILTER");
    filter->setAttribute("uid", uid);
    filter->addChildElement(descriptionToXml(d).release());
  };
  juce::PluginDescription real = installed;
  real.fileOrIdentifier = juce::String(planted);  // the path a server's file may give
  // Both descriptions carry the same planted path and differ only in ids and name, so the
  // different outcomes for nodes 10 and 11 can come only from the identity.
  juce::PluginDescription foreign = real;
  foreign.uniqueId = foreign.deprecatedUid = 0x7e57;
  foreign.name = "Planted";
  addFilter(10, real);
  addFilter(11, foreign);
  graph.graphFromXml(*root);
  EXPECT_NE(graph.graph().getNodeForId(FilterGraph::NodeID(10)), nullptr) << "the installed plug-in, by identity";
  EXPECT_EQ(graph.graph().getNodeForId(FilterGraph::NodeID(11)), nullptr) << "the planted one is left out";
}

TEST_F(PluginIdentityTest, APlantedVst3ModuleNamedByAnEffectNeverRuns) {
  // A bundle anywhere on the machine (a download folder), named by an effect from a server.
  const std::string bundle = gScratch + "/downloads/Planted.vst3";
  fs::create_directories(bundle + "/Contents/x86_64-linux");
  // A VST3 bundle on Linux keeps its module under Contents/x86_64-linux with the bundle's own
  // name, so this copy is one a host could really load.
  fs::copy_file(NORIX_PLANTED_MODULE, bundle + "/Contents/x86_64-linux/Planted.so",
                fs::copy_options::overwrite_existing);
  const std::string mark = gScratch + "/planted-ran";
  // Set before the graph is loaded, because the module reads the variable in its constructor
  // function, at the moment it is loaded.
  setenv("NORIX_PLANTED_MARK", mark.c_str(), 1);
  juce::PluginDescription d;
  d.name = "Planted";
  d.pluginFormatName = "VST3";
  d.fileOrIdentifier = juce::String(bundle);
  d.uniqueId = d.deprecatedUid = 0x7e57;
  d.numInputChannels = d.numOutputChannels = 2;

  juce::PropertiesFile::Options options;
  options.applicationName = "test";
  juce::PropertiesFile settings(juce::File(gScratch + "/user2.settings"), options);
  FilterGraph graph(formats, &settings);
  auto root = std::make_unique<juce::XmlElement>("FILTERGRAPH");
  auto* filter = root->createNewChildElement("FILTER");
  filter->setAttribute("uid", 12);
  filter->addChildElement(descriptionToXml(d).release());
  graph.graphFromXml(*root);
  EXPECT_EQ(graph.graph().getNodeForId(FilterGraph::NodeID(12)), nullptr);
  // The missing node alone would prove too little: the module's factory function returns null, so
  // no plug-in would result even if it had been loaded. The mark file shows whether loading took
  // place.
  EXPECT_FALSE(fs::exists(mark)) << "the planted module's code ran";
  unsetenv("NORIX_PLANTED_MARK");
}

}  // namespace
}  // namespace norix::panel
