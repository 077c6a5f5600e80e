// The common-effect window, its name window and the effect-sound replacement
// window as a user works them, in this process under a private X server, over
// a fake HID library: the list by model and para.bin, saving with the name
// checks and the full list, deleting, trying and replacing the custom scene,
// the enable rule, and the replacement window's list, preview, checks,
// download call and progress. Screenshots of each window in both layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/code_page.h"
#include "control_panel/hardware/effect_sounds.h"
#include "control_panel/hardware/normal_effect_set.h"
#include "control_panel/hardware/normal_texiao_set.h"
#include "control_panel/shell/absent_software_page.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;
using testing::AlertLog;
using testing::pumpFor;
using testing::pumpUntil;
using Bytes = std::vector<uint8_t>;

// --- a fake device behind the HID library's exports ------------------------------------

struct FakeDevice {
  // What fakeGet hands to the panel. fakeSend overwrites it, so a block the panel sends is also
  // the one it reads back next.
  UiParaBlock block{};
  DeviceInfoRecord info{};
  // Blocks in the order the panel sent them. openMainWindow() empties the list at its end, so a
  // test counts only what its own actions send.
  std::vector<UiParaBlock> sent;
  int32_t progress = 0;
  // Returned by fakeTexiao: with 1 the window goes on to its replacing state, with 0 it shows the
  // error text and stays idle.
  int texiaoResult = 1;
  std::vector<std::pair<int, std::string>> texiaoCalls;
};
// The exports are plain function pointers with no context argument, so the fakes reach the running
// test's device through this global. SetUp points it at the fixture's member; it must be set
// whenever a panel can call the library.
FakeDevice* gDevice = nullptr;

int fakeSend(unsigned char* block) {
  UiParaBlock copy;
  std::memcpy(copy.data(), block, copy.size());
  gDevice->sent.push_back(copy);
  gDevice->block = copy;
  return 0;
}
int fakeGet(unsigned char* block) {
  std::memcpy(block, gDevice->block.data(), kUiParaBlockBytes);
  return 0;
}
int fakeInfo(unsigned char* record) {
  std::memcpy(record, gDevice->info.data(), kDeviceInfoRecordBytes);
  return 0;
}
// Only the progress number is written; the three text buffers are left as the caller passed them.
int fakeUpdateInfo(int32_t* progress, char*, char*, char*) {
  *progress = gDevice->progress;
  return 0;
}
int fakeTexiao(int slot, const char* path) {
  gDevice->texiaoCalls.emplace_back(slot, path);
  return gDevice->texiaoResult;
}

// With withTexiao false, updateTexiao keeps its default value, which stands for a library that
// lacks this export.
HidExports fakeExports(bool withTexiao = true) {
  HidExports e;
  e.SendUIPara = &fakeSend;
  e.getUIPara = &fakeGet;
  e.getDeviceInfo = &fakeInfo;
  e.getUpdateInfo = &fakeUpdateInfo;
  if (withTexiao) e.updateTexiao = &fakeTexiao;
  return e;
}

// The field is zeroed first so that a shorter text leaves nothing of a longer one: "R7S" written
// over "R700" would otherwise read "R7S0". The text must fit into info::kFieldBytes.
void putText(DeviceInfoRecord& record, size_t offset, const std::string& text) {
  std::memset(record.data() + offset, 0, info::kFieldBytes);
  std::memcpy(record.data() + offset, text.data(), text.size());
}

// What the sound pad's player would receive.
struct PlayerLog : juce::MessageListener {
  std::vector<std::pair<std::string, std::string>> notes;
  void handleMessage(const juce::Message& message) override {
    if (const my_message* note = asNotification(message))
      notes.emplace_back(note->command.toStdString(), note->argument.toStdString());
  }
};

// Every OK/Cancel question, answered as `answer` says.
struct QuestionLog {
  std::vector<juce::String> questions;
  bool answer = true;
  // The observer captures this object and replaces the real question box, so a log has to live as
  // long as the clicks it answers, and only one can be in use at a time.
  QuestionLog() {
    setQuestionObserver([this](const juce::String&, const juce::String& text) {
      questions.push_back(text);
      return answer;
    });
  }
  // An empty function takes the observer out before the captured pointer dangles.
  ~QuestionLog() { setQuestionObserver({}); }
};

juce::String u(const char* text) { return juce::String::fromUTF8(text); }

// triggerClick() only posts the click, so the message loop has to run before its effect can be
// checked. A disabled button ignores the click when it arrives.
void click(juce::Button& button) {
  button.triggerClick();
  pumpFor(30);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A sound of the given size that passes the window's format check: eight header bytes, then
// filler. The size must be at least 8, since the header is copied over the start. A file of 1000
// zero bytes, without this header, is refused as a wrong format.
Bytes soundFile(size_t bytes) {
  Bytes b(bytes, 0x33);
  const uint8_t header[8] = {1, 0, 0, 0, 0x0C, 0x00, 0x09, 0x10};
  std::copy(header, header + 8, b.begin());
  return b;
}

// The leading bytes of the block are the part a preset stores; the rest of the block is not part
// of it.
std::array<uint8_t, kPresetParamBytes> paramsOf(const UiParaBlock& block) {
  std::array<uint8_t, kPresetParamBytes> p;
  std::copy_n(block.begin(), p.size(), p.begin());
  return p;
}

struct Model {
  const char* model;
  const char* hardware;
};

class PresetWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gDevice = &device_;
    putText(device_.info, info::kName, "Velmo");
    putText(device_.info, info::kFirmware, "1.0.6");
    // This model has no built-in presets, so tests that keep it start with an empty list and the
    // first saved entry gets id 1.
    setModel({"R700", "4.1.0"});
    // Any scene but 0 will do here: in scene 0 the common-effect window is disabled.
    device_.block[para::kScene] = 2;
    // Bytes 0..13 become 3..16, all different, so a copy that is shifted or cut short shows up in
    // a comparison.
    for (size_t i = 0; i < 14; ++i) device_.block[i] = uint8_t(i + 3);
    fs::remove(paraBin());
    fs::remove_all(programPath(kEffectSoundFolder));
  }
  // The order matters: windows close while their page still exists, then the main window goes, and
  // only then is gDevice cleared, because the fakes dereference it. The player function set by
  // open() captures the fixture and must be dropped before the fixture is destroyed.
  void TearDown() override {
    closeAll();
    window_.reset();
    gDevice = nullptr;
    setEffectSoundPlayer({});
    testing::setPmode(nullptr);
    fs::remove(paraBin());
    fs::remove_all(programPath(kEffectSoundFolder));
  }

  static std::string paraBin() { return programPath(kPresetFile); }
  // Changes only the record that fakeInfo hands out, so the tests call it before openMainWindow().
  void setModel(Model m) {
    putText(device_.info, info::kModel, m.model);
    putText(device_.info, info::kHardware, m.hardware);
  }
  void openMainWindow(bool withTexiao = true) {
    // No kernel driver here: the software page's stand-in, whose activation on
    // DeviceInfoReady has no control device to fail on.
    window_ = std::make_unique<MainHostWindow>(std::make_unique<hard_panel>(fakeExports(withTexiao)),
                                               std::make_unique<absent_software_page>());
    // The library's events are delivered by hand, since the fake raises none itself. Code 3 is the
    // parameter change that the scene test sends again later.
    for (int code : {7, 2, 3}) page().state().handleEvent(code);
    pumpFor(30);
    // Drops whatever the panel sent while starting up.
    device_.sent.clear();
  }
  hard_panel& page() { return window_->hardwarePage(); }

  // Null when the window is not open, because dynamic_cast passes a null pointer through.
  sub_window_normal_effect_set* effectWindow() {
    return dynamic_cast<sub_window_normal_effect_set*>(page().settingsWindow(SettingsWindow::CommonEffect));
  }
  // The returned content belongs to the window, so the reference ends with closeAll() or any other
  // closing of it.
  norix_normal_effect_set& openEffectWindow() {
    click(page().settingsButton(SettingsWindow::CommonEffect));
    EXPECT_TRUE(pumpUntil([&] { return effectWindow() != nullptr; }));
    return effectWindow()->content();
  }
  // Also called in the middle of tests that go through several models or layouts. Without a main
  // window there is no page to ask, so it returns at once.
  void closeAll() {
    if (window_ == nullptr) return;
    if (auto* names = add_name_window::openWindow()) names->closeButtonPressed();
    if (auto* w = effectWindow()) w->closeWindow();
    if (auto* r = sub_window_normal_texiao_set::openWindow()) {
      // A replacement window refuses to close while busy; reporting the finished value first ends
      // the busy state, whatever progress a test left behind.
      r->content().showProgress(kReplaceDone);
      r->closeButtonPressed();
    }
    // Closing may finish only when later messages are handled, so wait until neither window is
    // found any more; a following openWindow() would otherwise still return the old one.
    pumpUntil([] { return sub_window_normal_texiao_set::openWindow() == nullptr && add_name_window::openWindow() == nullptr; },
              2000);
    pumpFor(30);
  }
  std::vector<std::string> listTexts(juce::ComboBox& list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.getNumItems(); ++i) texts.push_back(list.getItemText(i).toStdString());
    return texts;
  }
  // Saves the current block under `name` through the name window; the alerts it gave.
  std::vector<juce::String> saveAs(norix_normal_effect_set& view, const char* name) {
    // The log lives for this call only, so the result holds the alerts of this one attempt. After
    // a refused name the name window is still open and the caller has to close it.
    AlertLog alerts;
    click(view.saveButton());
    EXPECT_TRUE(pumpUntil([] { return add_name_window::openWindow() != nullptr; }));
    if (add_name_window* names = add_name_window::openWindow()) {
      names->content().editor().setText(u(name));
      click(names->content().confirmButton());
    }
    return alerts.texts();
  }
  // Replaces the whole file: the model test calls it once per model and still finds just two user
  // entries each time.
  void writeUserPresets(const std::vector<presetEntry>& entries) { ASSERT_TRUE(savePresetFile(paraBin(), entries)); }

  FakeDevice device_;
  std::unique_ptr<MainHostWindow> window_;
};

// --- the common-effect window --------------------------------------------------------------

TEST_F(PresetWindowTest, ListHoldsTheModelsBuiltInsThenParaBin) {
  // builtIns is also the index of the first user entry, since para.bin's entries follow the
  // built-ins. With none, as for R700 4.1.0, the list starts with the user's "mine".
  const struct {
    Model model;
    size_t builtIns;
    const char* first;
  } cases[] = {
      {{"R700", "3.2.0"}, 51, "唱歌1"},
      {{"R700", "4.1.0"}, 0, "mine"},
      {{"R7S", "4.1.0"}, 1, "喊麦"},
      {{"R6S", "4.1.0"}, 1, "喊麦"},
  };
  for (const auto& c : cases) {
    setModel(c.model);
    writeUserPresets({makePreset(paramsOf(device_.block), "mine"), makePreset(paramsOf(device_.block), "中文名")});
    openMainWindow();
    norix_normal_effect_set& view = openEffectWindow();
    const auto texts = listTexts(view.presetList());
    ASSERT_EQ(texts.size(), c.builtIns + 2) << c.model.model << " " << c.model.hardware;
    EXPECT_EQ(texts.front(), c.first);
    EXPECT_EQ(texts[c.builtIns], "mine");
    EXPECT_EQ(texts.back(), "中文名");
    EXPECT_EQ(view.presetList().getSelectedId(), 1);
    EXPECT_EQ(view.deleteButton().isEnabled(), c.builtIns == 0) << "delete only for a user entry";
    // Ids start at 1 and indexes at 0, so the second user entry has the id builtIns + 2: for the
    // R7S that is 3, after one built-in and "mine".
    view.presetList().setSelectedId(int(c.builtIns) + 2, juce::sendNotificationSync);
    EXPECT_TRUE(view.deleteButton().isEnabled());
    const juce::Point<int> reverb = page().settingsButton(SettingsWindow::Reverb).getScreenPosition();
    // The window is placed from the reverb button, not from the button that opened it.
    EXPECT_EQ(effectWindow()->getScreenPosition(), reverb + juce::Point<int>(35, 35));
    closeAll();
    // The next model needs a new main window, which reads the changed device record from the
    // start.
    window_.reset();
  }
}

TEST_F(PresetWindowTest, SavingAsksForANameAndChecksIt) {
  openMainWindow();
  norix_normal_effect_set& view = openEffectWindow();
  // Outer spaces are trimmed before the check, so three spaces count as no name. The limit is 10,
  // with a Chinese character counting two and a letter one: six characters make 12 and eleven
  // letters 11, both refused, while five characters or ten letters make exactly 10 and are saved.
  const struct {
    const char* name;
    const char* alert;  // nullptr: saved
  } cases[] = {
      {"   ", "请输入一个效果的名字"},
      {"一二三四五六", "效果的名字超过了5个汉字，或者10个字母"},
      {"abcdefghijk", "效果的名字超过了5个汉字，或者10个字母"},
      {"  一二三四五 ", nullptr},
      {"abcdefghij", nullptr},
  };
  std::vector<std::string> saved;
  for (const auto& c : cases) {
    const auto alerts = saveAs(view, c.name);
    if (c.alert != nullptr) {
      EXPECT_EQ(alerts, std::vector<juce::String>{u(c.alert)}) << c.name;
      EXPECT_NE(add_name_window::openWindow(), nullptr) << "the window stays open: " << c.name;
      // The refused window has to go before the next case, or saveAs() would find it instead of a
      // new one.
      add_name_window::openWindow()->closeButtonPressed();
      pumpFor(30);
    } else {
      EXPECT_TRUE(alerts.empty()) << c.name;
      EXPECT_EQ(add_name_window::openWindow(), nullptr);
      saved.push_back(juce::String::fromUTF8(c.name).trim().toStdString());
    }
  }
  EXPECT_EQ(listTexts(view.presetList()), saved);
  EXPECT_EQ(view.presetList().getSelectedId(), 2) << "the new entry is selected";
  // The second argument matches the model's number of built-ins in these tests: 0 here, 1 for the
  // R7S in the delete test.
  const auto onDisk = loadPresetFile(paraBin(), 0);
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_EQ(presetName(onDisk[0]), "一二三四五");
  EXPECT_EQ(onDisk[0].params, paramsOf(device_.block)) << "bytes 0..13 of the block";

  // The close button gives no name.
  click(view.saveButton());
  ASSERT_TRUE(pumpUntil([] { return add_name_window::openWindow() != nullptr; }));
  EXPECT_EQ(add_name_window::openWindow()->getScreenPosition(), view.saveButton().getScreenPosition().translated(0, 20));
  add_name_window::openWindow()->content().editor().setText("unused");
  add_name_window::openWindow()->closeButtonPressed();
  pumpFor(30);
  EXPECT_EQ(view.presetList().getNumItems(), 2);
  EXPECT_EQ(loadPresetFile(paraBin(), 0).size(), 2u);
  EXPECT_TRUE(device_.sent.empty()) << "saving sends nothing";
}

TEST_F(PresetWindowTest, AFullListRefusesToSaveAndKeepsParaBin) {
  setModel({"R700", "3.2.0"});
  std::vector<presetEntry> user;
  // 149 user entries and this model's 51 built-ins make exactly the limit of 200. At 100 bytes a
  // record, the file has 14900 bytes.
  for (int i = 0; i < 149; ++i) user.push_back(makePreset(paramsOf(device_.block), std::to_string(i)));
  writeUserPresets(user);
  const Bytes before = readFile(paraBin());
  ASSERT_EQ(before.size(), 14900u);
  openMainWindow();
  norix_normal_effect_set& view = openEffectWindow();
  ASSERT_EQ(view.presetList().getNumItems(), 200);
  AlertLog alerts;
  click(view.saveButton());
  EXPECT_EQ(alerts.texts(), std::vector<juce::String>{u("效果列表已满（最多200个效果），请先删除不用的效果")});
  EXPECT_EQ(add_name_window::openWindow(), nullptr) << "no name is asked for";
  EXPECT_EQ(readFile(paraBin()), before);
}

TEST_F(PresetWindowTest, DeletingAsksThenSelectsTheEntryBefore) {
  setModel({"R7S", "4.1.0"});
  // With one built-in at id 1, these three entries get the ids 2, 3 and 4.
  writeUserPresets({makePreset(paramsOf(device_.block), "甲"), makePreset(paramsOf(device_.block), "乙"),
                    makePreset(paramsOf(device_.block), "丙")});
  openMainWindow();
  norix_normal_effect_set& view = openEffectWindow();
  QuestionLog questions;

  view.presetList().setSelectedId(1, juce::sendNotificationSync);  // the built-in
  // Selecting a built-in disables the button, and a disabled button swallows the click. It is
  // enabled by force so that the click reaches the handler and the handler's own refusal is
  // tested.
  view.deleteButton().setEnabled(true);
  click(view.deleteButton());
  EXPECT_TRUE(questions.questions.empty()) << "a built-in is never deleted";

  view.presetList().setSelectedId(3, juce::sendNotificationSync);
  questions.answer = false;
  click(view.deleteButton());
  EXPECT_EQ(questions.questions, std::vector<juce::String>{u("您确定要删除 乙 这个效果吗？")});
  EXPECT_EQ(view.presetList().getNumItems(), 4) << "cancel keeps it";

  questions.answer = true;
  click(view.deleteButton());
  EXPECT_EQ(listTexts(view.presetList()), (std::vector<std::string>{"喊麦", "甲", "丙"}));
  EXPECT_EQ(view.presetList().getSelectedId(), 2) << "the entry before the deleted one";
  EXPECT_EQ(loadPresetFile(paraBin(), 1).size(), 2u);

  // The loop only has to run twice; the names are not used to select. Id 2 is the first user entry
  // each time: once 甲 is deleted, 丙 moves from id 3 to id 2.
  for (const char* name : {"甲", "丙"}) {
    view.presetList().setSelectedId(2, juce::sendNotificationSync);
    click(view.deleteButton());
    (void)name;
  }
  EXPECT_EQ(listTexts(view.presetList()), std::vector<std::string>{"喊麦"});
  EXPECT_FALSE(fs::exists(paraBin())) << "no user entry left: para.bin goes";
  EXPECT_FALSE(view.deleteButton().isEnabled());
}

TEST_F(PresetWindowTest, TryingSendsTheEntrysBytesOnce) {
  setModel({"R700", "3.2.0"});
  openMainWindow();
  norix_normal_effect_set& view = openEffectWindow();
  const UiParaBlock before = page().state().block();
  view.presetList().setSelectedId(12, juce::sendNotificationSync);  // 电话3
  click(view.tryButton());
  ASSERT_EQ(device_.sent.size(), 1u);
  // Only bytes 0..13 may differ from the block before; trying a preset must leave the scene and
  // everything after them alone.
  UiParaBlock expected = before;
  const uint8_t phone3[14] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 40, 44, 41, 4, 0};
  std::copy(phone3, phone3 + 14, expected.begin());
  EXPECT_EQ(device_.sent[0], expected);
  // The first click already brought the panel's block to these values, so there is no change left
  // to send.
  click(view.tryButton());
  EXPECT_EQ(device_.sent.size(), 1u) << "the same bytes again send nothing";
}

TEST_F(PresetWindowTest, ReplacingTheCustomSceneWritesBytesAndName) {
  setModel({"R6S", "4.1.0"});
  writeUserPresets({makePreset(paramsOf(device_.block), "abcdefghijkl"), makePreset(paramsOf(device_.block), "新歌")});
  openMainWindow();
  norix_normal_effect_set& view = openEffectWindow();
  QuestionLog questions;
  const UiParaBlock before = page().state().block();

  questions.answer = false;
  // Nothing was selected by hand: the list opens on id 1, the model's only built-in, 喊麦.
  click(view.replaceButton());
  EXPECT_EQ(questions.questions, std::vector<juce::String>{u("您确定要使用 喊麦 替换自定义场景的效果吗？")});
  EXPECT_TRUE(device_.sent.empty());

  questions.answer = true;
  click(view.replaceButton());
  ASSERT_EQ(device_.sent.size(), 1u);
  UiParaBlock expected = before;
  const uint8_t shout[14] = {12, 9, 1, 10, 13, 18, 5, 24, 23, 23, 25, 24, 21, 19};
  std::copy(shout, shout + 14, expected.begin());
  // Besides the 14 parameter bytes, the replacement sets byte 51 to 1, puts the name's length in
  // bytes into 54 and the name itself, in the ANSI code page rather than UTF-8, from 55 on.
  expected[51] = 1;
  const std::string ansi = codepage::utf8ToAnsi("喊麦");
  expected[54] = uint8_t(ansi.size());
  std::copy(ansi.begin(), ansi.end(), expected.begin() + 55);
  EXPECT_EQ(device_.sent[0], expected);

  // Id 2 is the twelve-letter name. The name window would refuse it, but para.bin can hold it, so
  // the length has to be checked again here against the ten-byte name field.
  view.presetList().setSelectedId(2, juce::sendNotificationSync);
  click(view.replaceButton());
  EXPECT_EQ(device_.sent.size(), 1u) << "a name of twelve bytes does not fit: nothing is sent";

  // A shorter name after a longer one clears the rest of the field.
  page().state().change([](UiParaBlock& b) { std::fill_n(b.begin() + 55, 10, uint8_t('x')); });
  // Drops anything the change above may have sent, so that the count below is the click's alone.
  device_.sent.clear();
  view.presetList().setSelectedId(3, juce::sendNotificationSync);
  click(view.replaceButton());
  ASSERT_EQ(device_.sent.size(), 1u);
  const std::string song = codepage::utf8ToAnsi("新歌");
  EXPECT_EQ(device_.sent[0][54], song.size());
  // All ten bytes of the field are compared, the name and the zeros after it; any x left from the
  // filled field would fail here.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(device_.sent[0].data() + 55), 10), song + std::string(10 - song.size(), '\0'));
}

TEST_F(PresetWindowTest, UsableOnlyOutsideTheOriginalScene) {
  openMainWindow();
  norix_normal_effect_set& view = openEffectWindow();
  EXPECT_TRUE(view.isEnabled());
  // The window starts enabled in scene 2, so this sequence crosses the rule in both directions
  // twice.
  for (const auto& [scene, enabled] : {std::pair{0, false}, std::pair{4, true}, std::pair{0, false}, std::pair{1, true}}) {
    // Only the fake device changes here; the panel learns of the new scene when event 3 makes it
    // read the block again.
    device_.block[para::kScene] = uint8_t(scene);
    page().state().handleEvent(3);  // the device's parameters changed: "hard_have_new_para" to the open window
    pumpFor(30);
    EXPECT_EQ(view.isEnabled(), enabled) << "scene " << scene;
  }
}

TEST_F(PresetWindowTest, ScreenshotsInBothLayouts) {
  for (const char* pmode : {"1", "2"}) {
    // The layout has to be chosen before the main window is built.
    testing::setPmode(pmode);
    setModel({"R700", "3.2.0"});
    writeUserPresets({makePreset(paramsOf(device_.block), "我的效果")});
    openMainWindow();
    norix_normal_effect_set& view = openEffectWindow();
    const std::string layout = std::string(pmode) == "1" ? "small" : "normal";
    testing::saveScreenshot(*effectWindow(), "common_effect_" + layout + ".png");
    click(view.saveButton());
    ASSERT_TRUE(pumpUntil([] { return add_name_window::openWindow() != nullptr; }));
    add_name_window::openWindow()->content().editor().setText(u("新效果"));
    pumpFor(30);
    testing::saveScreenshot(*add_name_window::openWindow(), "add_name_" + layout + ".png");
    closeAll();

    writeFile(programPath("repsound/掌声.bin"), soundFile(1000));
    writeFile(programPath("repsound/掌声.mp3"), {0xFF, 0xFB});
    openTexiaoReplacementWindow(page(), 3, {40, 40});
    ASSERT_TRUE(pumpUntil([] { return sub_window_normal_texiao_set::openWindow() != nullptr; }));
    // Puts the bar partway, at 45.3%, for the picture. It also leaves the window busy, which
    // closeAll() resolves before closing it.
    sub_window_normal_texiao_set::openWindow()->content().showProgress(453);
    pumpFor(30);
    testing::saveScreenshot(*sub_window_normal_texiao_set::openWindow(), "texiao_replace_" + layout + ".png");
    closeAll();
    window_.reset();
  }
}

// --- the effect-sound replacement window -----------------------------------------------------

class ReplacementWindowTest : public PresetWindowTest {
 protected:
  // The main window installs the program's player; the tests listen in its place.
  sub_window_normal_texiao_set& open(int slot) {
    // Needs openMainWindow() to have run: the page comes from it, and a player set earlier would
    // be replaced by the program's own.
    setEffectSoundPlayer([this] { return static_cast<juce::MessageListener*>(&player_); });
    openTexiaoReplacementWindow(page(), slot, {60, 60});
    EXPECT_TRUE(pumpUntil([] { return sub_window_normal_texiao_set::openWindow() != nullptr; }));
    return *sub_window_normal_texiao_set::openWindow();
  }
  // The library's progress reaching the window as the special-effect window passes it on.
  void progress(int value) {
    // The order matters: event 5 makes the panel fetch the number through fakeUpdateInfo, so it
    // must be in place first. The notification then tells the window to show it; no special-effect
    // window is open here to pass it on, so it is posted by hand.
    device_.progress = value;
    page().state().handleEvent(5);
    postNotification(&sub_window_normal_texiao_set::openWindow()->notifications(), "hard_have_new_process");
    pumpFor(20);
  }
  std::string sound(const char* name, const char* extension) {
    return programPath(std::string("repsound/") + name + extension);
  }
  // The .bin is what goes to the device and the .mp3 is what the preview plays. A sound without
  // its .mp3 is not offered.
  void addSound(const char* name, size_t bytes, bool mp3 = true) {
    writeFile(sound(name, ".bin"), soundFile(bytes));
    if (mp3) writeFile(sound(name, ".mp3"), {0xFF, 0xFB});
  }

  PlayerLog player_;
};

TEST_F(ReplacementWindowTest, ListsWhatTheModelTakesAndPreviewsThroughThePlayer) {
  setModel({"R6S", "4.1.0"});
  addSound("欢呼", 1000);
  // 393216 bytes, 384 times 1024, is the largest size the R6S takes, so this one is still listed
  // while the 400000 bytes of the next are not.
  addSound("掌声", 393216);
  addSound("large", 400000);
  addSound("silent", 1000, false);
  openMainWindow();
  auto& view = open(3).content();
  EXPECT_EQ(view.slot(), 3);
  // The order is not that of creation: in UTF-8 掌 begins E6 8E and 欢 begins E6 AC, so 掌声 comes
  // first.
  EXPECT_EQ(listTexts(view.candidateList()), (std::vector<std::string>{"掌声", "欢呼"}));
  EXPECT_EQ(view.candidateList().getSelectedId(), 1);
  EXPECT_EQ(view.progressText(), u("替换进度"));

  view.candidateList().setSelectedId(2, juce::sendNotificationSync);
  click(view.previewButton());
  click(view.stopButton());
  pumpFor(30);
  // The preview plays the .mp3 of the selected sound by its full path; stopping carries no
  // argument.
  EXPECT_EQ(player_.notes, (std::vector<std::pair<std::string, std::string>>{
                               {"play_path", sound("欢呼", ".mp3")}, {"stop_play", ""}}));
}

TEST_F(ReplacementWindowTest, ReplaceChecksTheFileThenCallsTheLibrary) {
  setModel({"R6S", "4.1.0"});
  // The first letters fix the sorted order, so the ids 1 to 4 used below follow this list.
  for (const char* name : {"a_missing", "b_grew", "c_bad", "d_good"}) addSound(name, 1000);
  openMainWindow();
  auto& view = open(7).content();
  ASSERT_EQ(view.candidates().size(), 4u);
  // After the list was made: one file goes, one grows past the R6S limit, one loses its header.
  fs::remove(sound("a_missing", ".bin"));
  // One byte over the limit of 393216, so the size check has to run again at the click and not
  // only when the list is made.
  writeFile(sound("b_grew", ".bin"), soundFile(393217));
  writeFile(sound("c_bad", ".bin"), Bytes(1000, 0));
  const char* alerts[] = {"文件不存在，无法替换", "特效文件过大，无法替换", "文件格式错误，无法替换"};
  for (int id = 1; id <= 3; ++id) {
    AlertLog log;
    view.candidateList().setSelectedId(id, juce::sendNotificationSync);
    click(view.replaceButton());
    EXPECT_EQ(log.texts(), std::vector<juce::String>{u(alerts[id - 1])}) << id;
    EXPECT_TRUE(view.replaceButton().isEnabled()) << "idle after a failed check";
  }
  // All three checks come before the library call, so a bad file never reaches the device.
  EXPECT_TRUE(device_.texiaoCalls.empty());

  device_.texiaoResult = 0;
  view.candidateList().setSelectedId(4, juce::sendNotificationSync);
  click(view.replaceButton());
  EXPECT_EQ(view.statusText(), u("替换出错，无法替换"));
  EXPECT_TRUE(view.replaceButton().isEnabled());

  device_.texiaoResult = 1;
  click(view.replaceButton());
  // Two calls, because the one that returned 0 also reached the library; only its result differed.
  ASSERT_EQ(device_.texiaoCalls.size(), 2u);
  EXPECT_EQ(device_.texiaoCalls.back(), std::make_pair(7, codepage::utf8ToAnsi(sound("d_good", ".bin"))));
  EXPECT_EQ(view.statusText(), u(kReplacingText));
  // The buttons lock as soon as the library accepts the call, before any progress has arrived.
  EXPECT_FALSE(view.previewButton().isEnabled());
  EXPECT_FALSE(view.stopButton().isEnabled());
  EXPECT_FALSE(view.replaceButton().isEnabled());
}

TEST_F(ReplacementWindowTest, ABusyWindowClosesOnceTheDeviceIsGone) {
  addSound("掌声", 1000);
  openMainWindow();
  sub_window_normal_texiao_set& window = open(3);
  progress(300);
  ASSERT_TRUE(window.content().busy());
  page().state().handleEvent(1);  // DeviceLost
  pumpFor(30);
  AlertLog log;
  window.closeButtonPressed();
  EXPECT_TRUE(pumpUntil([] { return sub_window_normal_texiao_set::openWindow() == nullptr; }));
  // A lost device ends the busy state, so closing gives no alert, unlike the refused close in the
  // progress test.
  EXPECT_TRUE(log.alerts.empty());
}

TEST_F(ReplacementWindowTest, WithoutTheLibrarysExportReplacingFails) {
  addSound("掌声", 1000);
  openMainWindow(false);
  auto& view = open(1).content();
  click(view.replaceButton());
  // A missing export ends just like a call that returns 0: the error text, and the button usable
  // again.
  EXPECT_EQ(view.statusText(), u("替换出错，无法替换"));
  EXPECT_TRUE(view.replaceButton().isEnabled());
}

TEST_F(ReplacementWindowTest, ProgressTextsButtonsAndClosing) {
  addSound("掌声", 1000);
  openMainWindow();
  sub_window_normal_texiao_set& window = open(3);
  auto& view = window.content();

  // On an idle window 0 just means waiting. The same value after a running download means failure,
  // as the end of this test shows.
  progress(0);
  EXPECT_EQ(view.progressText(), u("等待替换"));
  EXPECT_FALSE(view.busy());
  EXPECT_TRUE(view.replaceButton().isEnabled());

  progress(453);
  EXPECT_EQ(view.progressText(), u("45.3%"));
  // The library counts in thousandths: 453 / 1000 gives a fill of 0.453 and the text 45.3%.
  EXPECT_DOUBLE_EQ(view.progressFill(), 0.453);
  EXPECT_TRUE(view.busy());
  EXPECT_FALSE(view.replaceButton().isEnabled()) << "a download started elsewhere still locks the buttons";
  EXPECT_EQ(view.statusText(), u(kReplacingText));
  {
    AlertLog log;
    window.closeButtonPressed();
    pumpFor(30);
    EXPECT_EQ(log.texts(), std::vector<juce::String>{u(kReplacingText)});
    EXPECT_NE(sub_window_normal_texiao_set::openWindow(), nullptr) << "not closed while busy";
  }
  progress(500);
  // A whole percentage is shown without a decimal, so not as 50.0%.
  EXPECT_EQ(view.progressText(), u("50%"));

  // 999 already counts as finished, though the bar's fill is 999 / 1000 and not a full 1.
  progress(999);
  EXPECT_EQ(view.progressText(), u("替换完成！"));
  EXPECT_DOUBLE_EQ(view.progressFill(), 0.999);
  EXPECT_FALSE(view.busy());
  EXPECT_TRUE(view.previewButton().isEnabled());
  EXPECT_TRUE(view.replaceButton().isEnabled());
  EXPECT_EQ(view.statusText(), u("替换完成"));

  // A download the library gave up falls back to 0.
  progress(10);
  ASSERT_TRUE(view.busy());
  progress(0);
  EXPECT_FALSE(view.busy());
  EXPECT_TRUE(view.replaceButton().isEnabled());
  EXPECT_EQ(view.statusText(), u("替换出错，无法替换"));
  EXPECT_EQ(view.progressText(), u("等待替换"));

  // From here on the log can only hold what closing the window causes: it stops a preview that
  // might still be playing.
  player_.notes.clear();
  window.closeButtonPressed();
  EXPECT_TRUE(pumpUntil([] { return sub_window_normal_texiao_set::openWindow() == nullptr; }));
  // The note to the player is delivered as a message too, so it may arrive after the window has
  // gone.
  pumpFor(20);
  EXPECT_EQ(player_.notes, (std::vector<std::pair<std::string, std::string>>{{"stop_play", ""}}));
}

}  // namespace
}  // namespace norix::panel
