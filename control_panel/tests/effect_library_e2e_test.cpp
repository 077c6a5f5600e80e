// The effect library end to end: the real panel window in this process with
// norixd's virtual device, the library pane shown beside the page the way the
// software page shows it ("show effect list" to main_panel, the window grown
// by the pane's width), an effect server on loopback, and every step clicked
// or typed with xdotool at the controls' places: a new category, the network
// tab, a download into the new category, back to the local tab and a click
// on the downloaded effect. The file on disk, the two notifications and
// set.ini are checked; a screenshot of each tab is kept for each layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/ini_file.h"
#include "control_panel/library/effect_folders.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/http_test_server.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::pumpFor;
using testing::pumpUntil;

juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

struct Receiver : juce::MessageListener {
  std::vector<std::pair<juce::String, juce::String>> got;
  void handleMessage(const juce::Message& m) override {
    if (const my_message* n = asNotification(m)) got.push_back({n->command, n->argument});
  }
};

const char kGraph[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FILTERGRAPH><FILTER uid=\"1\" x=\"0.4\" y=\"0.1\" uiLastX=\"\" "
    "uiLastY=\"\"><PLUGIN name=\"Audio Input\" format=\"Internal\"/></FILTER></FILTERGRAPH>\n";
const char kList[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<effect>"
                     "<category description=\"混响\"><item>房间</item><item>大厅</item></category>"
                     "<category description=\"均衡\"><item>低切</item></category></effect>\n";

bool xdotool(const std::string& arguments) {
  pumpFor(50);
  const bool ok = std::system(("xdotool " + arguments).c_str()) == 0;
  pumpFor(200);
  return ok;
}
bool clickAt(juce::Point<int> p) {
  return xdotool("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " sleep 0.05 click 1");
}
bool clickCentre(juce::Component& c) { return clickAt(c.getScreenBounds().getCentre()); }
bool clickRow(juce::ListBox& list, int row) {
  return clickAt(list.localPointToGlobal(list.getRowPosition(row, true).getCentre()));
}
void screenshot(const std::string& name) {
  const fs::path artifacts(NORIX_TEST_ARTIFACTS);
  fs::create_directories(artifacts);
  const std::string shot = (artifacts / name).string();
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
}

class EffectLibraryEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    testing::setPmode(GetParam());
    const fs::path root = fs::u8path(effectRoot());
    if (fs::is_symlink(root)) fs::remove(root);
    fs::remove_all(root);
    fs::create_directories(root);
    server_.setAnswer("/NorixUploadFile/R600/list.xml", LoopbackHttpServer::chunkedAnswer(kList, {40, 60, sizeof kList - 101}));
    server_.setAnswer("/NorixUploadFile/R600/混响/大厅.filtergraph", LoopbackHttpServer::plainAnswer(kGraph));
    ini::writeString(programPath(kSettingsFile), "server", "addr", server_.address());
    norixd_ = std::make_unique<testing::Norixd>(testing::scratchFolder() + "/norixd");
    ASSERT_TRUE(norixd_->ready());
    setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
    window_ = std::make_unique<MainHostWindow>();
    window_->toFront(true);
  }
  void TearDown() override {
    window_.reset();
    norixd_.reset();
    unsetenv("NORIX_RUNTIME_DIR");
    testing::setPmode(nullptr);
    ini::removeSection(programPath(kSettingsFile), "server");
    ini::removeSection(programPath(kSettingsFile), "effect");
  }
  effect_list& pane() { return window_->mainPanel().effectLibraryPane(); }

  LoopbackHttpServer server_;
  testing::AlertLog alerts_;
  std::unique_ptr<testing::Norixd> norixd_;
  std::unique_ptr<MainHostWindow> window_;
};

TEST_P(EffectLibraryEndToEnd, DownloadIntoANewCategoryAndLoadIt) {
  Receiver graph, label;
  pane().setEffectTargets(&graph, &label);
  EXPECT_FALSE(pane().isVisible()) << "hidden at start";
  ASSERT_TRUE(pumpUntil([&] { return window_->mainPanel().leftPanel().level(1).isEnabled(); }, 15000))
      << "the virtual device found";
  EXPECT_TRUE(pane().isEnabled());

  // Shown beside the page as the software page's "音效列表 >>" does it.
  const LayoutTable& t = layoutTable();
  window_->setSize(window_->getWidth() + t[12], window_->getHeight());
  window_->setTopLeftPosition(0, 0);
  postNotification(&window_->mainPanel(), "show effect list");
  ASSERT_TRUE(pumpUntil([&] { return pane().isShowing(); }));
  EXPECT_EQ(pane().getBounds(), juce::Rectangle<int>(t[10], t[11], t[12], t[13]));

  // A new category "live", named in the dialog by keyboard.
  ASSERT_TRUE(clickCentre(pane().addButton()));
  ASSERT_TRUE(pumpUntil([&] { return pane().addDirectoryWindow() != nullptr; }));
  add_directory_window& dialog = *pane().addDirectoryWindow();
  ASSERT_TRUE(clickCentre(dialog.form().nameField()));
  ASSERT_TRUE(xdotool("type --delay 30 ' live '"));
  ASSERT_TRUE(clickCentre(dialog.form().okButton()));
  ASSERT_TRUE(pumpUntil([&] { return pane().addDirectoryWindow() == nullptr; }));
  EXPECT_TRUE(fs::is_directory(fs::u8path(effectRoot()) / "live"));
  EXPECT_EQ(pane().categories(), juce::StringArray("live"));

  // The network tab: the server's categories, then 混响's effects.
  ASSERT_TRUE(clickCentre(pane().networkTab()));
  ASSERT_TRUE(pumpUntil([&] { return !pane().listBusy() && pane().downloadButton().isEnabled(); }, 10000));
  ASSERT_EQ(pane().categories().size(), 2);
  EXPECT_EQ(pane().categories()[0], u8("混响"));
  ASSERT_TRUE(clickRow(pane().categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane().effects().size() == 2; }));
  ASSERT_TRUE(clickRow(pane().effectList(), 1));
  pumpFor(200);
  screenshot(std::string("effect_library_network_") + (std::string(GetParam()) == "1" ? "small" : "normal") + ".png");

  // Download "大厅" into "live".
  ASSERT_TRUE(clickCentre(pane().downloadButton()));
  ASSERT_TRUE(pumpUntil([&] { return pane().saveWindow() != nullptr; }));
  EXPECT_EQ(pane().saveWindow()->form().categoryBox().getText(), "live");
  ASSERT_TRUE(clickCentre(pane().saveWindow()->form().startButton()));
  ASSERT_TRUE(pumpUntil([&] {
    for (const juce::String& t : alerts_.texts())
      if (t == u8("下载成功! ")) return true;
    return false;
  }, 10000));
  const fs::path file = fs::u8path(effectRoot()) / "live" / fs::u8path("大厅.filtergraph");
  ASSERT_TRUE(fs::exists(file));
  const auto written = juce::parseXML(juce::File(juce::String::fromUTF8(file.string().c_str())));
  ASSERT_NE(written, nullptr);
  EXPECT_TRUE(written->isEquivalentTo(juce::parseXML(juce::String::fromUTF8(kGraph)).get(), false));

  // Back home: the new category's effect, clicked, goes to the graph and the label.
  ASSERT_TRUE(clickCentre(pane().localTab()));
  ASSERT_EQ(pane().categories(), juce::StringArray("live"));
  ASSERT_TRUE(clickRow(pane().categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane().effects().size() == 1; }));
  ASSERT_TRUE(clickRow(pane().effectList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return !graph.got.empty() && !label.got.empty(); }));
  EXPECT_EQ(graph.got.back(), std::make_pair(u8("load new effect"), u8("live/大厅.filtergraph")));
  EXPECT_EQ(label.got.back(), std::make_pair(u8("set effect label"), u8("大厅")));
  const std::string settings = programPath(kSettingsFile);
  EXPECT_EQ(ini::getString(settings, "effect", "lastdir", ""), "live");
  EXPECT_EQ(ini::getString(settings, "effect", "lasteffect", ""), "大厅");
  pumpFor(200);
  screenshot(std::string("effect_library_local_") + (std::string(GetParam()) == "1" ? "small" : "normal") + ".png");

  // The device goes: the pane goes dark with it.
  ASSERT_EQ(norixd_->admin("unplug"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return !pane().isEnabled(); }));
}

INSTANTIATE_TEST_SUITE_P(Layouts, EffectLibraryEndToEnd, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "1" ? "small" : "normal";
                         });

}  // namespace
}  // namespace norix::panel
