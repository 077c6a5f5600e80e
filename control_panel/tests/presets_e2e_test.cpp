// Presets and effect sounds end to end: the panel's main window in this
// process under a private X server, the program folder's HID library, norixd
// with a virtual device. The common-effect window is opened with its button on
// the hardware page; a preset is saved, found again after reopening, a
// built-in one tried, the saved one put into the custom scene and deleted, all
// by clicks (questions answered with the Return key); the device's block is
// read through the admin socket and para.bin from the disk. Then a shipped
// effect sound replaces slot 3 from the special-effect window's right-click,
// with its progress, and the device holds it ("hid-sound"). Screenshots of the
// screen at each step go to the test artifacts, for both layouts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>

#include "common/code_page.h"
#include "common/ini_file.h"
#include "control_panel/hardware/effect_sounds.h"
#include "control_panel/hardware/normal_effect_set.h"
#include "control_panel/hardware/normal_texiao_set.h"
#include "control_panel/hardware/texiao_set.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/gui_session.h"

namespace norix::panel {
namespace {

using testing::click;
using testing::pumpFor;
using testing::pumpUntil;
using testing::saveScreen;
using testing::xdo;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string gScratch;

class DeviceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = testing::makeTemporaryFolder("presets-e2e-test");
    testing::makeProgramFolder(gScratch + "/app", {"ui", "img", "icon.png", "current_version.txt", "effect", "hidctrllib.so", "repsound"});
    fs::create_directories(gScratch + "/home");
    setenv(kProgramFolderVariable, (gScratch + "/app").c_str(), 1);
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

// The question box has the keyboard focus: Return is its "确定".
void answerOk() {
  pumpFor(300);
  xdo("key Return");
  pumpFor(200);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A para.bin record built from the file format, the name given as UTF-16 units.
Bytes recordOf(const std::array<uint8_t, 14>& params, const std::u16string& name) {
  Bytes r(100, 0);
  r[0] = 0x0E;
  r[1] = 0x0A;
  std::copy(params.begin(), params.end(), r.begin() + 2);
  for (size_t i = 0; i < name.size(); ++i) {
    r[16 + 2 * i] = uint8_t(name[i] & 0xFF);
    r[17 + 2 * i] = uint8_t(name[i] >> 8);
  }
  r[99] = uint8_t(std::accumulate(r.begin(), r.begin() + 99, 0u) % 256);
  return r;
}

struct ModelAndLayout {
  const char* model;  // norixd's --virtual
  const char* pmode;  // "1" small, "2" normal
  const char* layout;
  size_t builtIns;
};

void PrintTo(const ModelAndLayout& p, std::ostream* out) { *out << p.model << "_" << p.layout; }

class PresetsOnDevice : public ::testing::TestWithParam<ModelAndLayout> {
 protected:
  void SetUp() override {
    const ModelAndLayout& p = GetParam();
    fs::remove(programPath(kPresetFile));
    norixd_ = std::make_unique<testing::Norixd>(gScratch + "/norixd-" + p.model + p.layout,
                                                std::vector<std::string>{"--virtual", p.model});
    ASSERT_TRUE(norixd_->ready());
    setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
    ini::writeString(programPath(kSettingsFile), "pset", "pmode", p.pmode);
    window_ = std::make_unique<MainHostWindow>();
    ASSERT_TRUE(pumpUntil([&] {
      return page().state().connectionState() == ConnectionState::Ready && page().isEnabled() &&
             page().state().block()[para::kScene] != 0;
    })) << "the virtual device is found";
    window_->toFront(true);
    pumpFor(300);
  }
  void TearDown() override {
    if (auto* r = sub_window_normal_texiao_set::openWindow()) {
      r->content().showProgress(kReplaceDone);
      r->closeButtonPressed();
    }
    for (int w = 0; w < int(SettingsWindow::Count); ++w)
      if (SettingsWindowLink* link = window_ ? page().settingsWindow(SettingsWindow(w)) : nullptr) link->closeWindow();
    pumpFor(100);
    window_.reset();
    if (norixd_) norixd_->stop();
    unsetenv("NORIX_RUNTIME_DIR");
  }

  hard_panel& page() { return window_->hardwarePage(); }
  Bytes deviceBlock() const { return norixd_->deviceBlock(); }
  // Waits until the device's block satisfies `ok`.
  bool deviceBlockBecomes(const std::function<bool(const Bytes&)>& ok, int limitMs = 5000) {
    return pumpUntil([&] {
      const Bytes block = deviceBlock();
      return block.size() == kUiParaBlockBytes && ok(block);
    }, limitMs);
  }
  template <typename Window>
  Window* opened(SettingsWindow which) {
    Window* window = nullptr;
    pumpUntil([&] { return (window = dynamic_cast<Window*>(page().settingsWindow(which))) != nullptr; }, 3000);
    if (window != nullptr) pumpFor(200);
    return window;
  }
  sub_window_normal_effect_set* openEffectWindow() {
    click(page().settingsButton(SettingsWindow::CommonEffect));
    return opened<sub_window_normal_effect_set>(SettingsWindow::CommonEffect);
  }
  void closeAndWait(juce::DocumentWindow& window) {
    juce::Component::SafePointer<juce::Component> alive(&window);
    click(*window.getCloseButton());
    EXPECT_TRUE(pumpUntil([&] { return alive == nullptr; }, 3000)) << "its close button closes it";
  }
  // The list's item of `name` selected as a choice of the user (the list is long).
  void choose(juce::ComboBox& list, const std::string& name) {
    for (int i = 0; i < list.getNumItems(); ++i)
      if (list.getItemText(i).toStdString() == name) list.setSelectedItemIndex(i, juce::sendNotificationSync);
    pumpFor(50);
  }

  std::unique_ptr<testing::Norixd> norixd_;
  std::unique_ptr<MainHostWindow> window_;
};

TEST_P(PresetsOnDevice, SaveFindTryApplyDeleteAndReplaceAnEffectSound) {
  const ModelAndLayout& p = GetParam();
  const std::string suffix = std::string(p.model) + "_" + p.layout;

  // A reverb and EQ of the user's own, turned on the device.
  const std::array<uint8_t, 14> mine = {9, 8, 3, 12, 7, 6, 1, 30, 28, 26, 24, 22, 20, 18};
  for (size_t i = 0; i < mine.size(); ++i)
    ASSERT_EQ(norixd_->admin("hid-set " + std::to_string(i) + " " + std::to_string(mine[i])).rfind("ok", 0), 0u);
  ASSERT_TRUE(pumpUntil([&] { return std::equal(mine.begin(), mine.end(), page().state().block().begin()); }))
      << "the panel sees the device's change";

  // Save it under a name with Chinese characters.
  auto* window = openEffectWindow();
  ASSERT_NE(window, nullptr) << "常用效果设置 opens the common-effect window";
  EXPECT_EQ(window->content().presetList().getNumItems(), int(p.builtIns));
  click(window->content().saveButton());
  ASSERT_TRUE(pumpUntil([] { return add_name_window::openWindow() != nullptr; }, 3000));
  pumpFor(200);
  add_name& names = add_name_window::openWindow()->content();
  click(names.editor());
  xdo("type KTV");
  EXPECT_EQ(names.editor().getText(), "KTV") << "typed through the X server";
  // Chinese text comes from an input method, which this X server has not: put in as one would commit it.
  names.editor().insertTextAtCaret(juce::String::fromUTF8("唱歌"));
  saveScreen("presets_name_" + suffix + ".png");
  click(names.confirmButton());
  ASSERT_TRUE(pumpUntil([] { return add_name_window::openWindow() == nullptr; }, 3000));
  EXPECT_EQ(readFile(programPath(kPresetFile)), recordOf(mine, u"KTV唱歌")) << "para.bin holds the one record";
  saveScreen("presets_saved_" + suffix + ".png");
  closeAndWait(*window);

  // Reopened, the list ends with it.
  window = openEffectWindow();
  ASSERT_NE(window, nullptr);
  auto& view = window->content();
  ASSERT_EQ(view.presetList().getNumItems(), int(p.builtIns) + 1);
  EXPECT_EQ(view.presetList().getItemText(int(p.builtIns)).toStdString(), "KTV唱歌");

  // Try a built-in preset: its bytes 0..13 reach the device.
  const presetEntry builtIn = builtInPresets(deviceType(), page().state().olderR700()).back();
  choose(view.presetList(), presetName(builtIn));
  click(view.tryButton());
  EXPECT_TRUE(deviceBlockBecomes([&](const Bytes& b) { return std::equal(builtIn.params.begin(), builtIn.params.end(), b.begin()); }))
      << "bytes 0..13 of " << presetName(builtIn) << " on the device";

  // Put the saved preset into the custom scene.
  choose(view.presetList(), "KTV唱歌");
  EXPECT_TRUE(view.deleteButton().isEnabled());
  click(view.replaceButton());
  answerOk();
  const std::string ansi = codepage::utf8ToAnsi("KTV唱歌");
  EXPECT_TRUE(deviceBlockBecomes([&](const Bytes& b) {
    return std::equal(mine.begin(), mine.end(), b.begin()) && b[para::kCustomReplaced] == 1 &&
           b[para::kCustomNameLength] == ansi.size() &&
           std::string(reinterpret_cast<const char*>(b.data() + para::kCustomName), ansi.size()) == ansi;
  })) << "the custom scene holds the preset and its name";

  // Delete it: para.bin goes with the last user entry.
  click(view.deleteButton());
  answerOk();
  EXPECT_TRUE(pumpUntil([&] { return view.presetList().getNumItems() == int(p.builtIns); }, 3000));
  EXPECT_FALSE(fs::exists(programPath(kPresetFile)));
  saveScreen("presets_deleted_" + suffix + ".png");
  closeAndWait(*window);

  // Replace effect sound 3 from the special-effect window's right-click.
  click(page().settingsButton(SettingsWindow::Texiao));
  auto* texiao = opened<sub_window_texiao_set>(SettingsWindow::Texiao);
  ASSERT_NE(texiao, nullptr);
  click(texiao->content().effectButton(2), 3);
  ASSERT_TRUE(pumpUntil([] { return sub_window_normal_texiao_set::openWindow() != nullptr; }, 3000))
      << "a right-click on effect 3 opens the replacement window";
  pumpFor(200);
  auto& replace = sub_window_normal_texiao_set::openWindow()->content();
  EXPECT_EQ(replace.slot(), 3);
  EXPECT_EQ(sub_window_normal_texiao_set::openWindow()->getScreenPosition(),
            texiao->content().effectButton(0).getScreenPosition())
      << "at the screen position of effect button 1";
  ASSERT_FALSE(replace.candidates().empty()) << "the shipped sounds are listed";
  const std::string sound = replace.candidates().front();
  click(replace.replaceButton());
  bool sawBusy = false;
  bool shotBusy = false;
  const bool done = pumpUntil([&] {
    if (replace.busy()) {
      sawBusy = true;
      if (!shotBusy) {
        shotBusy = true;
        saveScreen("presets_replacing_" + suffix + ".png");
      }
    }
    return replace.statusText() == juce::String::fromUTF8("替换完成");
  }, 60000);
  ASSERT_TRUE(done) << "the download finishes; progress text " << replace.progressText();
  EXPECT_TRUE(sawBusy) << "busy while it ran";
  EXPECT_EQ(replace.progressText(), juce::String::fromUTF8("替换完成！"));
  EXPECT_TRUE(replace.replaceButton().isEnabled());
  saveScreen("presets_replaced_" + suffix + ".png");

  const Bytes file = readFile(programPath(std::string(kEffectSoundFolder) + "/" + sound + ".bin"));
  std::ostringstream expected;
  expected << "ok " << file.size() << " " << std::accumulate(file.begin(), file.end(), uint64_t(0));
  EXPECT_EQ(norixd_->admin("hid-sound 3"), expected.str()) << "the device holds the sound in slot 3";

  closeAndWait(*sub_window_normal_texiao_set::openWindow());
  EXPECT_TRUE(pumpUntil([&] { return texiao->content().effectButton(2).getButtonText().toStdString() == sound; }, 5000))
      << "effect button 3 shows the new sound's name";
  saveScreen("presets_texiao_" + suffix + ".png");
  closeAndWait(*texiao);
}

INSTANTIATE_TEST_SUITE_P(Models, PresetsOnDevice,
                         ::testing::Values(ModelAndLayout{"r700-old", "1", "small", 51},
                                           ModelAndLayout{"r7s", "2", "normal", 1}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.model) + "_" + info.param.layout;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace norix::panel
