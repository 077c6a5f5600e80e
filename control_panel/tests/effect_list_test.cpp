// The effect library pane in this process under a private X server: the
// local library in a folder of its own, the network tab against servers on
// loopback, rows clicked with xdotool at their places, dialogs filled in and
// confirmed, and every alert and question caught instead of shown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "control_panel/library/effect_folders.h"
#include "control_panel/library/effect_list.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/http_test_server.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::pumpFor;
using testing::pumpUntil;

juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// What the graph editor and the effect panel would receive.
struct Receiver : juce::MessageListener {
  std::vector<std::pair<juce::String, juce::String>> got;
  void handleMessage(const juce::Message& m) override {
    // Messages that are not notifications give null and are left out, so `got` holds just the
    // commands with their arguments, in order of arrival.
    if (const my_message* n = asNotification(m)) got.push_back({n->command, n->argument});
  }
};

const char kGraph[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FILTERGRAPH><FILTER uid=\"1\" x=\"0.4\" y=\"0.1\" "
                      "uiLastX=\"\" uiLastY=\"\"/></FILTERGRAPH>\n";

// The server's list, with one item for each download case: a name with spaces around it that must
// be trimmed, "..", one served with the wrong document, and one whose file is already in the local
// library. The second category has its name in front of its description, which decides how it is
// listed.
std::string serverList() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<effect>"
         "<category description=\"混响 网络\"><item> 大厅 </item><item>..</item><item>坏的</item><item>存在</item></category>"
         "<category name=\"先名\" description=\"均衡\"><item>低切</item></category>"
         "</effect>\n";
}

// Whether the file holds the same XML document as `expected`.
bool holdsDocument(const fs::path& p, const char* expected) {
  // Both sides are parsed, so the text's layout does not have to match, while the order of
  // attributes does. A file that is absent or is not XML gives null and so false.
  const auto file = juce::parseXML(juce::File(juce::String::fromUTF8(p.string().c_str())));
  const auto want = juce::parseXML(juce::String::fromUTF8(expected));
  return file != nullptr && want != nullptr && file->isEquivalentTo(want.get(), false);
}

// Gives each test an empty library folder, records alerts, questions and notifications, and drives
// the pane with real pointer clicks. A test fills the library and names its server first, then
// calls open(). The helpers return false when a step fails, so tests wrap them in ASSERT_TRUE to
// stop there.
class EffectListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program folder's "effect" is the built one: this test's library is a folder of its own.
    root_ = fs::u8path(effectRoot());
    // Removing a link leaves the folder it points to untouched; a real folder left by an earlier
    // test is emptied with all it holds.
    if (fs::is_symlink(root_))
      fs::remove(root_);
    else
      fs::remove_all(root_);
    fs::create_directories(root_);
    // Answers at once in place of the user. The answer is read when the question comes, so a test
    // can change answerOk_ between two clicks.
    setQuestionObserver([this](const juce::String&, const juce::String& text) {
      questions_.push_back(text);
      return answerOk_;
    });
    // The last category and effect are remembered in this section; without the removal a value
    // from an earlier test could satisfy a check in this one.
    ini::removeSection(programPath(kSettingsFile), "effect");
  }
  void TearDown() override {
    // The pane goes first, while the receivers it points to and the question observer are still
    // there.
    pane_.reset();
    setQuestionObserver({});
    ini::removeSection(programPath(kSettingsFile), "server");
  }

  // Creates the category folder when needed, so one call is enough for a category with an effect
  // in it. The file name is given with its ending.
  void makeEffect(const std::string& category, const std::string& file, const std::string& content = kGraph) {
    fs::create_directories(root_ / fs::u8path(category));
    std::ofstream(root_ / fs::u8path(category) / fs::u8path(file)) << content;
  }
  void open() {
    pane_ = std::make_unique<effect_list>();
    pane_->setEffectTargets(&graph_, &label_);
    // The size is fixed because a test compares button bounds with plain numbers, and the position
    // keeps the pane at a known place on the screen for the pointer.
    pane_->setBounds(100, 60, 300, 552);
    // Style 0 gives the pane a plain window of its own, without a title bar.
    pane_->addToDesktop(0);
    pane_->setVisible(true);
    pumpFor(100);
  }
  void useServer(const LoopbackHttpServer& server) {
    ini::writeString(programPath(kSettingsFile), "server", "addr", server.address());
  }
  // The first wait lets pending layout finish, so the point is still right when the pointer gets
  // there. The command blocks the message thread, so the pane handles the click only during the
  // second wait. True means that xdotool ran, not that the click had an effect; the tests check
  // that for themselves.
  bool click(juce::Point<int> screen) {
    pumpFor(50);
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    const std::string command = "xdotool mousemove " + std::to_string(screen.x) + " " + std::to_string(screen.y) +
                                " sleep 0.05 click 1";
    const bool ok = std::system(command.c_str()) == 0;
    pumpFor(150);
    return ok;
  }
  bool clickRow(juce::ListBox& list, int row) {
    // The position takes scrolling into account, so the row has to be in view for the click to
    // reach it.
    const juce::Rectangle<int> r = list.getRowPosition(row, true);
    return click(list.localPointToGlobal(r.getCentre()));
  }
  // A click with Ctrl held, which adds a row to a list that allows several.
  bool ctrlClickRow(juce::ListBox& list, int row) {
    const juce::Point<int> p = list.localPointToGlobal(list.getRowPosition(row, true).getCentre());
    pumpFor(50);
    // Press, click and release of Ctrl go in one command, so the key is not left down for the
    // clicks that follow.
    const std::string command = "xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) +
                                " sleep 0.05 keydown ctrl click 1 keyup ctrl";
    const bool ok = std::system(command.c_str()) == 0;
    pumpFor(150);
    return ok;
  }
  bool clickButton(juce::Button& b) { return click(b.getScreenBounds().getCentre()); }
  // Searches everything logged since the last clear. A test that expects the same text twice has
  // to clear the log in between.
  bool alerted(const char* text) const {
    for (const juce::String& t : alerts_.texts())
      if (t == u8(text)) return true;
    return false;
  }
  std::vector<juce::String> categories() const {
    return {pane_->categories().begin(), pane_->categories().end()};
  }
  // Goes to the network tab and waits for the list pass to end.
  bool networkTab() {
    if (!clickButton(pane_->networkTab())) return false;
    // Ends when the pass is over, whether or not a list arrived; what was listed is for the test
    // to check.
    return pumpUntil([&] { return !pane_->listBusy() && pane_->networkTab().isEnabled(); }, 15000);
  }
  // Chooses the effect row, presses the download button and answers the dialog with its first category.
  bool download(int categoryRow, int effectRow) {
    if (!clickRow(pane_->categoryList(), categoryRow) || !clickRow(pane_->effectList(), effectRow)) return false;
    if (!clickButton(pane_->downloadButton())) return false;
    if (!pumpUntil([&] { return pane_->saveWindow() != nullptr; }, 3000)) return false;
    pane_->saveWindow()->form().startButton().triggerClick();
    // The button's click is delivered later through the message loop, so the dialog is still open
    // at first. Waiting for it to close as well keeps this from ending before the download has
    // begun.
    return pumpUntil([&] { return pane_->saveWindow() == nullptr && !pane_->effectBusy(); }, 15000);
  }

  fs::path root_;
  testing::AlertLog alerts_;
  std::vector<juce::String> questions_;
  bool answerOk_ = true;
  Receiver graph_, label_;
  std::unique_ptr<effect_list> pane_;
};

TEST_F(EffectListTest, StartsOnTheLocalTabWithTheFoldersInListingOrder) {
  // Made out of name order and in mixed case, so the expected order has to come from the pane's
  // sorting.
  for (const char* c : {"b类", "A类", "c类", "人声", "B2"}) fs::create_directories(root_ / fs::u8path(c));
  std::ofstream(root_ / "default.filtergraph") << kGraph;  // a file of the root is no category
  open();
  EXPECT_EQ(categories(), (std::vector<juce::String>{u8("A类"), u8("B2"), u8("b类"), u8("c类"), u8("人声")}))
      << "in name order ignoring case, as the sound pad lists its sounds";
  EXPECT_TRUE(pane_->effects().isEmpty());
  EXPECT_TRUE(pane_->localTabActive());
  // The casts give the list one element type, since the buttons may be of different classes.
  for (juce::Button* b : {(juce::Button*)&pane_->localTab(), (juce::Button*)&pane_->networkTab(),
                          (juce::Button*)&pane_->addButton(), (juce::Button*)&pane_->deleteCategoryButton(),
                          (juce::Button*)&pane_->deleteEffectButton()})
    EXPECT_TRUE(b->isEnabled()) << b->getButtonText();
  EXPECT_FALSE(pane_->downloadButton().isEnabled());
  // 180 + 120 = 300: the button reaches the right edge of the 300 wide pane.
  EXPECT_EQ(pane_->downloadButton().getBounds(), juce::Rectangle<int>(180, 50, 120, 30));
}

// Two files that differ only in their ending give two rows with the same name, and a click on
// either one must load the effect file.
TEST_F(EffectListTest, AnEffectClickNamesLoadsAndRemembersIt) {
  makeEffect("人声", "清澈.filtergraph");
  makeEffect("人声", "清澈.txt", "notes");
  open();
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 2; }));
  EXPECT_EQ(pane_->effects()[0], u8("清澈"));
  EXPECT_EQ(pane_->effects()[1], u8("清澈")) << "the effect file and the text file list the same name";
  for (int row : {0, 1}) {
    // Emptied for each row, so that entry 0 below belongs to this click and not to the one before.
    graph_.got.clear();
    label_.got.clear();
    ASSERT_TRUE(clickRow(pane_->effectList(), row));
    ASSERT_TRUE(pumpUntil([&] { return !graph_.got.empty() && !label_.got.empty(); })) << row;
    EXPECT_EQ(label_.got[0], std::make_pair(u8("set effect label"), u8("清澈"))) << row;
    // The path is the category, a slash and the listed name with the effect ending, so the text
    // file's row leads to the same effect.
    EXPECT_EQ(graph_.got[0], std::make_pair(u8("load new effect"), u8("人声/清澈.filtergraph"))) << row;
  }
  const std::string settings = programPath(kSettingsFile);
  EXPECT_EQ(ini::getString(settings, "effect", "lastdir", ""), "人声");
  EXPECT_EQ(ini::getString(settings, "effect", "lasteffect", ""), "清澈");
}

// The same file name lies in both categories and at the library's top, so a wrong choice shows up
// in the loaded path or in which file disappears.
TEST_F(EffectListTest, TheRowTheUserActedOnDecidesAndNoPathLeavesItsCategory) {
  makeEffect("A", "x.filtergraph");
  makeEffect("B", "x.filtergraph");
  std::ofstream(root_ / "x.filtergraph") << kGraph;  // at the library's top, as default.filtergraph is
  open();
  // The first row, then the second with Ctrl: the lower row is the one acted on last.
  const std::string first = categories()[0].toStdString(), second = categories()[1].toStdString();
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  ASSERT_TRUE(ctrlClickRow(pane_->categoryList(), 1));
  ASSERT_TRUE(pumpUntil([&] { return pane_->categoryList().isRowSelected(1); }));
  // The Ctrl-click has to move the selection instead of adding to it, or it would be unclear which
  // category an effect belongs to.
  EXPECT_EQ(pane_->categoryList().getNumSelectedRows(), 1) << "one category row at a time";
  graph_.got.clear();
  ASSERT_TRUE(clickRow(pane_->effectList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return !graph_.got.empty(); }));
  EXPECT_EQ(graph_.got[0].second, u8((second + "/x.filtergraph").c_str())) << "the listed category's effect is loaded";
  EXPECT_EQ(ini::getString(programPath(kSettingsFile), "effect", "lastdir", ""), second);

  // A Ctrl-click on the listed category leaves it listed; its effect is the one deleted.
  ASSERT_TRUE(ctrlClickRow(pane_->categoryList(), 1));
  ASSERT_TRUE(ctrlClickRow(pane_->effectList(), 0));
  // The pane asks before it deletes; answerOk_ is still true here, so the question is agreed to at
  // once.
  ASSERT_TRUE(clickButton(pane_->deleteEffectButton()));
  EXPECT_FALSE(fs::exists(root_ / second / "x.filtergraph")) << "the effect the user chose goes";
  EXPECT_TRUE(fs::exists(root_ / first / "x.filtergraph")) << "not the one of another category";
  EXPECT_TRUE(fs::exists(root_ / "x.filtergraph")) << "and never a file at the library's top";
}

// The rows run in order on one library: the category made by the sixth is still there in the
// seventh. A refused name leaves the dialog open, while a name that exists already closes it
// without a message and without a second entry.
TEST_F(EffectListTest, AddingACategory) {
  fs::create_directories(root_ / "old");
  open();
  struct Case {
    const char* typed;
    const char* alert;        // or nullptr
    bool stays;               // the dialog stays open
    std::vector<const char*> categories;  // afterwards, sorted for the comparison
  } cases[] = {
      {"   ", "请输入有效的类别名称!", true, {"old"}},
      {"", "请输入有效的类别名称!", true, {"old"}},
      {"a/b", "类别名称不能是 . 或 .. ，也不能含有 / \\ : 或换行等控制字符!", true, {"old"}},
      {"..", "类别名称不能是 . 或 .. ，也不能含有 / \\ : 或换行等控制字符!", true, {"old"}},
      {"x\ny", "类别名称不能是 . 或 .. ，也不能含有 / \\ : 或换行等控制字符!", true, {"old"}},
      {"  new 类别 ", nullptr, false, {"new 类别", "old"}},
      {"old", nullptr, false, {"new 类别", "old"}},
  };
  for (const Case& c : cases) {
    // The log is not cleared between rows, so a row without a message is recognised by an
    // unchanged count.
    const size_t alertsBefore = alerts_.alerts.size();
    ASSERT_TRUE(clickButton(pane_->addButton()));
    ASSERT_TRUE(pumpUntil([&] { return pane_->addDirectoryWindow() != nullptr; })) << c.typed;
    add_directory_window& w = *pane_->addDirectoryWindow();
    EXPECT_EQ(w.getName(), u8("添加分类"));
    // The dialog opens 20 pixels below the top of the button that called it.
    EXPECT_EQ(w.getScreenPosition(), pane_->addButton().getScreenPosition().translated(0, 20));
    EXPECT_EQ(w.form().getWidth(), 200);
    w.form().nameField().setText(u8(c.typed));
    w.form().okButton().triggerClick();
    // triggerClick only posts the click, so the result can be looked at after this wait and not
    // before.
    pumpFor(200);
    EXPECT_EQ(pane_->addDirectoryWindow() != nullptr, c.stays) << c.typed;
    if (c.alert != nullptr)
      EXPECT_TRUE(alerted(c.alert)) << c.typed;
    else
      EXPECT_EQ(alerts_.alerts.size(), alertsBefore) << c.typed << ": no message";
    // After a refused name the dialog is still open; it is closed here so that the next row starts
    // with a new one.
    if (pane_->addDirectoryWindow() != nullptr) {
      pane_->addDirectoryWindow()->closeButtonPressed();
      pumpFor(200);
    }
    std::vector<juce::String> now = categories();
    // Sorted because this test is about which categories exist, not their order. The expected
    // lists above are written in sorted order already.
    std::sort(now.begin(), now.end());
    std::vector<juce::String> expected;
    for (const char* e : c.categories) expected.push_back(u8(e));
    EXPECT_EQ(now, expected) << c.typed;
    EXPECT_EQ(localCategories().size(), expected.size()) << c.typed << ": a name of spaces creates nothing";
  }
}

TEST_F(EffectListTest, DeletingACategoryAndAnEffect) {
  for (const char* e : {"a.filtergraph", "b.filtergraph", "c.filtergraph"}) makeEffect("three", e);
  makeEffect("keep", "k.filtergraph");
  makeEffect("keep", "j.filtergraph");
  open();
  // Finds the row by its name, so the test does not depend on the order of the two categories.
  const int three = categories()[0] == "three" ? 0 : 1;

  // Without one selected category, and with a question answered Cancel.
  ASSERT_TRUE(clickButton(pane_->deleteCategoryButton()));
  EXPECT_TRUE(alerted("请选择一个类别先!"));
  ASSERT_TRUE(clickRow(pane_->categoryList(), three));
  answerOk_ = false;
  ASSERT_TRUE(clickButton(pane_->deleteCategoryButton()));
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0], u8("确定要删除这个类别吗,类别中的所有音效都将被删除!"));
  EXPECT_TRUE(fs::exists(root_ / "three" / "a.filtergraph"));

  // OK: the folder and its three effects go, the effect list empties.
  answerOk_ = true;
  // Waits for the three effects to be listed first; otherwise the empty list checked after the
  // deletion would prove nothing.
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 3; }));
  ASSERT_TRUE(clickButton(pane_->deleteCategoryButton()));
  EXPECT_FALSE(fs::exists(root_ / "three"));
  EXPECT_TRUE(pane_->effects().isEmpty());
  EXPECT_EQ(categories(), std::vector<juce::String>{"keep"});
  EXPECT_TRUE(alerted("完成删除工作!"));

  // An effect: none selected, then the second of "keep".
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 2; }));
  ASSERT_TRUE(clickButton(pane_->deleteEffectButton()));
  EXPECT_TRUE(alerted("请选择一个音效,再删除!"));
  // Kept before the click because the deletion changes the list, and the name tells which file
  // must be gone afterwards.
  const juce::String second = pane_->effects()[1];
  ASSERT_TRUE(clickRow(pane_->effectList(), 1));
  ASSERT_TRUE(clickButton(pane_->deleteEffectButton()));
  EXPECT_EQ(questions_.back(), u8("你确定要删除此音效吗?"));
  EXPECT_FALSE(fs::exists(root_ / "keep" / (second.toStdString() + ".filtergraph")));
  EXPECT_EQ(pane_->effects().size(), 1);
  EXPECT_NE(pane_->effects()[0], second);
}

// Goes from the list to the downloads and back to the local tab. The answers are registered under
// encoded paths, so an effect is served only when the pane writes the path exactly that way.
TEST_F(EffectListTest, NetworkTabListsTheServerAndDownloads) {
  LoopbackHttpServer server;
  // The sizes add up to the whole text: 26 + 5 = 31, which is 0x1f, and the third chunk is the
  // rest. Chunks this small split the XML in the middle of its first line, so the parts must be
  // joined before parsing.
  server.setAnswer("/NorixUploadFile/R600/list.xml", LoopbackHttpServer::chunkedAnswer(serverList(), {0x1a, 5, serverList().size() - 0x1f}));
  server.setAnswer("/NorixUploadFile/R600/混响%20网络/大厅.filtergraph", LoopbackHttpServer::plainAnswer(kGraph));
  // sizeof counts the closing zero byte, so the last chunk is the size less 10 + 20 + 1 = 31.
  server.setAnswer("/NorixUploadFile/R600/混响%20网络/存在.filtergraph",
                   LoopbackHttpServer::chunkedAnswer(kGraph, {10, 20, sizeof kGraph - 31}));
  // Well-formed XML with the wrong root element, so the download itself succeeds and the content
  // has to be refused.
  server.setAnswer("/NorixUploadFile/R600/混响%20网络/坏的.filtergraph",
                   LoopbackHttpServer::plainAnswer("<?xml version=\"1.0\"?><NOTAGRAPH/>"));
  useServer(server);
  // Its content is not XML, so the comparison after the download can succeed only if the file was
  // replaced.
  makeEffect("本地", "存在.filtergraph", "old content");
  open();
  ASSERT_TRUE(networkTab());
  EXPECT_FALSE(pane_->localTabActive());
  EXPECT_EQ(categories(), (std::vector<juce::String>{u8("混响 网络"), u8("先名")}));
  EXPECT_TRUE(pane_->downloadButton().isEnabled());
  EXPECT_FALSE(pane_->deleteEffectButton().isEnabled());
  EXPECT_FALSE(pane_->addButton().isEnabled());
  EXPECT_FALSE(pane_->deleteCategoryButton().isEnabled());
  EXPECT_EQ(pane_->networkTab().getButtonText(), u8("网络音效"));

  // "description" second: the first attribute names it, and it lists nothing.
  ASSERT_TRUE(clickRow(pane_->categoryList(), 1));
  // An empty list gives no event to wait for, so a fixed time passes before the check.
  pumpFor(100);
  EXPECT_TRUE(pane_->effects().isEmpty());
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  // All four items are listed, ".." among them; that name is refused only when it is to be
  // downloaded.
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 4; }));
  EXPECT_EQ(pane_->effects()[0], u8("大厅"));

  // An effect click on this tab changes neither the label nor the graph.
  ASSERT_TRUE(clickRow(pane_->effectList(), 0));
  // Gives a wrongly sent notification time to arrive before its absence is checked.
  pumpFor(200);
  EXPECT_TRUE(graph_.got.empty());
  EXPECT_TRUE(label_.got.empty());

  struct Case {
    int row;
    const char* alert;
    const char* file;     // expected on disk, or nullptr
  } cases[] = {
      {0, "下载成功! ", "本地/大厅.filtergraph"},
      {3, "下载成功! ", "本地/存在.filtergraph"},  // replaces the old file
      {2, "下载失败! ", nullptr},                   // not a FILTERGRAPH
      {1, "下载失败! ", nullptr},                   // ".." never becomes a local path
  };
  for (const Case& c : cases) {
    // Taken before the download, so that the row with ".." can show that no request was added.
    const size_t requests = server.requests().size();
    // Cleared for each row, because the texts are compared as a whole: exactly one alert, and the
    // right one.
    alerts_.alerts.clear();
    ASSERT_TRUE(download(0, c.row)) << c.row;
    ASSERT_TRUE(pumpUntil([&] { return !alerts_.alerts.empty(); })) << c.row;
    EXPECT_EQ(alerts_.texts(), std::vector<juce::String>{u8(c.alert)}) << c.row;
    EXPECT_EQ(pane_->downloadButton().getButtonText(), u8("下载选中的音效"));
    EXPECT_TRUE(pane_->downloadButton().isEnabled());
    if (c.file != nullptr) {
      EXPECT_TRUE(holdsDocument(root_ / fs::u8path(c.file), kGraph)) << c.file;
    }
    if (c.row == 1) {
      EXPECT_EQ(server.requests().size(), requests) << "the refused name is not requested";
    }
  }
  // A default directory iterator is the end position, so false here means that the folder is not
  // empty.
  EXPECT_EQ(fs::directory_iterator(root_ / fs::u8path("本地")) == fs::directory_iterator(), false);
  bool sawRequest = false;
  // rfind at position 0 tests how the request begins. The request line is compared up to its line
  // end, byte for byte, and the headers after it are left out.
  for (const std::string& r : server.requests())
    if (r.rfind("GET /NorixUploadFile/R600/\xe6\xb7\xb7\xe5\x93\x8d%20\xe7\xbd\x91\xe7\xbb\x9c/\xe5\xa4\xa7\xe5\x8e\x85.filtergraph HTTP/1.1\r\n", 0) == 0)
      sawRequest = true;
  EXPECT_TRUE(sawRequest) << "the space as %20, the Chinese as raw UTF-8";

  // A file that cannot be written: downloaded, not stored.
  fs::remove(root_ / fs::u8path("本地/大厅.filtergraph"));
  // A folder with something in it now has the effect's name, so the file can neither be written
  // over it nor put in its place by a simple delete.
  fs::create_directories(root_ / fs::u8path("本地/大厅.filtergraph/inside"));
  alerts_.alerts.clear();
  ASSERT_TRUE(download(0, 0));
  ASSERT_TRUE(pumpUntil([&] { return !alerts_.alerts.empty(); }));
  EXPECT_EQ(alerts_.texts(), std::vector<juce::String>{u8("下载成功,但是存储到本地失败,可能有同名音效存在! ")});

  // Back on the local tab: the folders, the download button off.
  ASSERT_TRUE(clickButton(pane_->localTab()));
  EXPECT_TRUE(pane_->localTabActive());
  EXPECT_EQ(categories(), std::vector<juce::String>{u8("本地")});
  EXPECT_FALSE(pane_->downloadButton().isEnabled());
  EXPECT_TRUE(pane_->addButton().isEnabled());
}

// The list and an effect are not downloaded at the same time: each button is tried while the
// other's download runs, and must answer with an alert and start nothing. The server's delay of
// 1500 ms keeps each download running long enough for those clicks.
TEST_F(EffectListTest, OnePassAtATime) {
  LoopbackHttpServer server;
  server.setAnswer("/NorixUploadFile/R600/list.xml", LoopbackHttpServer::plainAnswer(serverList()));
  server.setAnswer("/NorixUploadFile/R600/混响%20网络/大厅.filtergraph", LoopbackHttpServer::plainAnswer(kGraph));
  useServer(server);
  makeEffect("本地", "x.filtergraph");
  open();
  ASSERT_TRUE(networkTab());
  // Read while the network tab is the active one, to compare with after the refused click further
  // down.
  const juce::Colour activeTab = pane_->networkTab().findColour(juce::TextButton::buttonColourId);
  const juce::Colour inactiveTab = pane_->localTab().findColour(juce::TextButton::buttonColourId);
  // With equal colours the later comparison could not tell which tab is marked.
  ASSERT_NE(activeTab, inactiveTab);

  // The download button while the list downloads.
  server.setDelay(1500);
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 4; }));
  // A click on the tab that is already active loads the list again. The helper returns after about
  // 250 ms, well within the delay, so the checks below see the pass still running.
  ASSERT_TRUE(clickButton(pane_->networkTab()));
  EXPECT_TRUE(pane_->listBusy());
  EXPECT_EQ(pane_->networkTab().getButtonText(), u8("正在下载列表,请稍后...."));
  EXPECT_FALSE(pane_->networkTab().isEnabled());
  ASSERT_TRUE(clickButton(pane_->downloadButton()));
  EXPECT_TRUE(alerted("正在下载音效列表,请在下载音效列表完成后点击下载音效,^_^ "));
  // The refusal comes before the dialog, so no save window may have opened.
  EXPECT_EQ(pane_->saveWindow(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !pane_->listBusy(); }, 10000));

  // No effect row chosen.
  alerts_.alerts.clear();
  // Only a category has been clicked so far, no effect, so there is nothing to download although
  // the button is enabled.
  ASSERT_TRUE(clickButton(pane_->downloadButton()));
  EXPECT_TRUE(alerted("请选择一个音效,然后点击下载,^_^ "));

  // The network tab while an effect downloads leaves the lists as they are.
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 4; }));
  ASSERT_TRUE(clickRow(pane_->effectList(), 0));
  ASSERT_TRUE(clickButton(pane_->downloadButton()));
  ASSERT_TRUE(pumpUntil([&] { return pane_->saveWindow() != nullptr; }));
  pane_->saveWindow()->form().startButton().triggerClick();
  // Has to be seen before the delayed answer arrives; the checks down to the final wait rely on
  // this download still running.
  ASSERT_TRUE(pumpUntil([&] { return pane_->effectBusy(); }));
  EXPECT_EQ(pane_->downloadButton().getButtonText(), u8("正在下载音效,请稍后..."));
  EXPECT_FALSE(pane_->downloadButton().isEnabled());
  alerts_.alerts.clear();
  ASSERT_TRUE(clickButton(pane_->networkTab()));
  EXPECT_EQ(alerts_.texts(), std::vector<juce::String>{u8("正在下载音效,请在下载音效完成后点击更新网络列表,^_^ ")});
  EXPECT_FALSE(pane_->listBusy());
  EXPECT_EQ(pane_->networkTab().getButtonText(), u8("网络音效"));
  EXPECT_FALSE(pane_->localTabActive());
  EXPECT_EQ(pane_->effects().size(), 4);
  // From the local tab the refused click still colours the clicked tab, as every tab click does.
  ASSERT_TRUE(clickButton(pane_->localTab()));
  // The local tab stays usable during a download. The tab clicks since the download began take
  // about 250 ms each, so all three fit into the 1500 ms.
  ASSERT_TRUE(pane_->effectBusy());
  alerts_.alerts.clear();
  ASSERT_TRUE(clickButton(pane_->networkTab()));
  EXPECT_EQ(alerts_.texts(), std::vector<juce::String>{u8("正在下载音效,请在下载音效完成后点击更新网络列表,^_^ ")});
  EXPECT_EQ(pane_->networkTab().findColour(juce::TextButton::buttonColourId), activeTab);
  EXPECT_EQ(pane_->localTab().findColour(juce::TextButton::buttonColourId), inactiveTab);
  EXPECT_FALSE(pane_->listBusy());
  ASSERT_TRUE(pumpUntil([&] { return !pane_->effectBusy(); }, 10000));
  // The end of the download and its alert are awaited separately, as the alert need not be there
  // the moment the pane stops being busy.
  ASSERT_TRUE(pumpUntil([&] { return alerted("下载成功! "); }));
  // The dialog was confirmed with its first category, and the library has just this one.
  EXPECT_TRUE(fs::exists(root_ / fs::u8path("本地/大厅.filtergraph")));
}

// The server accepts no connection, so the pass can end only by the pane giving up. The tab must
// then be usable again with its usual text, and no list may be kept.
TEST_F(EffectListTest, AServerThatNeverAnswersGivesTheTabBack) {
  LoopbackHttpServer server(LoopbackHttpServer::Behaviour::NeverAccept);
  useServer(server);
  open();
  ASSERT_TRUE(clickButton(pane_->networkTab()));
  EXPECT_FALSE(pane_->networkTab().isEnabled());
  // The limit is part of the check: the pane has to give up within ten seconds.
  ASSERT_TRUE(pumpUntil([&] { return !pane_->listBusy(); }, 10000));
  EXPECT_TRUE(alerted("获取网络音效列表失败!"));
  EXPECT_TRUE(pane_->networkTab().isEnabled());
  EXPECT_EQ(pane_->networkTab().getButtonText(), u8("网络音效"));
  EXPECT_EQ(pane_->networkList(), nullptr);
  EXPECT_FALSE(pane_->downloadButton().isEnabled()) << "no list, nothing to download";
}

// The library is left empty, so the save dialog has no category to offer. Confirming it must close
// it with an alert and send no request for the effect.
TEST_F(EffectListTest, DownloadWithoutALocalCategory) {
  LoopbackHttpServer server;
  server.setAnswer("/NorixUploadFile/R600/list.xml", LoopbackHttpServer::plainAnswer(serverList()));
  useServer(server);
  open();
  ASSERT_TRUE(networkTab());
  ASSERT_TRUE(clickRow(pane_->categoryList(), 0));
  ASSERT_TRUE(pumpUntil([&] { return pane_->effects().size() == 4; }));
  ASSERT_TRUE(clickRow(pane_->effectList(), 0));
  ASSERT_TRUE(clickButton(pane_->downloadButton()));
  ASSERT_TRUE(pumpUntil([&] { return pane_->saveWindow() != nullptr; }));
  EXPECT_EQ(pane_->saveWindow()->getName(), u8("保存音效"));
  EXPECT_EQ(pane_->saveWindow()->getScreenPosition(), pane_->downloadButton().getScreenPosition().translated(0, 20));
  EXPECT_EQ(pane_->saveWindow()->form().categoryBox().getNumItems(), 0);
  // Counted after the list was fetched, so a further request could only be for the effect.
  const size_t requests = server.requests().size();
  pane_->saveWindow()->form().startButton().triggerClick();
  ASSERT_TRUE(pumpUntil([&] { return pane_->saveWindow() == nullptr; }));
  EXPECT_TRUE(alerted("还没有创建类别, 请到列表界面,创建类别,然后再保存!"));
  EXPECT_FALSE(pane_->effectBusy());
  // Leaves time for a late request to reach the server before the count is compared.
  pumpFor(200);
  EXPECT_EQ(server.requests().size(), requests);
}

}  // namespace
}  // namespace norix::panel
