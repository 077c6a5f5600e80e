// The sound pad page as the user meets it, in this process under a private X
// server: the grid and its geometry, clicks that play through a recording
// player library, volume, import, delete, the hotkey menu and capture dialog,
// and global hotkeys pressed with xdotool while another X window has the focus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/ini_file.h"
#include "common/registry_store.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/soundpad/hotkey_dialog.h"
#include "control_panel/soundpad/special_voice_panel.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/other_window.h"
#include "control_panel/tests/gui_session.h"

namespace norix::panel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::saveScreenshot;

namespace fs = std::filesystem;

// Stays empty until SetUp fills it, so paths built from it must be computed inside functions that
// run during the tests, not in static initializers. TearDown removes the whole folder.
std::string gScratch;

std::string playerLogPath() { return gScratch + "/player.log"; }

// Builds one program folder, one home and one GUI session for the whole run. The tests share them,
// so files, settings and hotkeys left by one test are there for the next; each test therefore
// clears or rewrites what it depends on.
class SoundPadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = testing::makeTemporaryFolder("soundpad-test");
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    fs::create_directories(gScratch + "/home");
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    setenv("NORIX_REGISTRY", (gScratch + "/registry.db").c_str(), 1);
    setenv("NORIX_TEST_PLAYER_LOG", playerLogPath().c_str(), 1);
    // The recorder's device manager looks for a JACK server; none of another test's.
    setenv("JACK_DEFAULT_SERVER", ("soundpad-test-none-" + std::to_string(getpid())).c_str(), 1);
    const std::string app = gScratch + "/app";
    testing::makeProgramFolder(app, {"ui", "img"});
    fs::create_directories(app + "/sound");
    // The player is a link, not a copy, so a test can swap in another library by replacing the
    // link and leave the built library itself untouched.
    fs::create_symlink(RECORDING_PLAYER_PATH, app + "/libmp3.so");
    setenv(kProgramFolderVariable, app.c_str(), 1);
    // Comes last: the environment variables and the program folder must be in place before any GUI
    // code can look at them.
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    // The session ends before its files are deleted, so nothing in it is still running against a
    // folder that has gone.
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test. The
// pointer exists just to make the registration happen during static initialization.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SoundPadEnvironment);

std::string soundPath(const std::string& relative) { return programPath(std::string(kSoundFolder) + "/" + relative); }
// The default content is a mere tag, not playable audio. That is enough because the recording
// player is judged by the calls it logs.
void makeSound(const std::string& relative, const std::string& content = "ID3") {
  fs::create_directories(fs::path(soundPath(relative)).parent_path());
  std::ofstream(soundPath(relative), std::ios::binary) << content;
}
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The player's calls since the last look, and the log emptied.
std::vector<std::string> playerCalls() {
  std::vector<std::string> lines;
  std::istringstream in(readAll(playerLogPath()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(playerLogPath());
  return lines;
}
// One click makes these four calls in this order. Stop comes first, so the Load line is at index
// 1, which playedWithin relies on.
std::vector<std::string> playCalls(const std::string& file, int32_t level) {
  return {"Stop", "Load " + soundPath(file), "SetVolume " + std::to_string(level), "Play"};
}

// The page in a window of its own, as left_panel shows it.
struct PageWindow {
  explicit PageWindow(LayoutKind kind = LayoutKind::Small) {
    // The layout is chosen before the page is built and before layoutRect is asked, since
    // layoutRect takes no layout kind and answers for the selected one.
    selectLayout(kind);
    page = std::make_unique<special_voice_panel>();
    const LayoutRect r = layoutRect(layout::kSoundPadPage);
    page->setSize(r.width, r.height);
    window = std::make_unique<juce::DocumentWindow>("sound pad", juce::Colours::black, 0, true);
    window->setUsingNativeTitleBar(false);
    window->setTitleBarHeight(0);
    // The window does not own the page; PageWindow does. The true makes the window take the
    // content's size, so the page must have been sized before this call.
    window->setContentNonOwned(page.get(), true);
    window->setTopLeftPosition(100, 100);
    window->setVisible(true);
    pumpFor(100);
  }
  ~PageWindow() {
    // The window holds a plain pointer to the page as its content, so it has to go first.
    window.reset();
    page.reset();
  }
  enum_panel& grid() { return page->grid(); }
  std::unique_ptr<special_voice_panel> page;
  std::unique_ptr<juce::DocumentWindow> window;
};

void clearSounds() {
  fs::remove_all(soundPath(""));
  fs::create_directories(soundPath(""));
}

// --- the grid ---------------------------------------------------------------------------------

TEST(SoundPadGrid, ThreeColumnsAndOneSpareRowWhenTheLastIsFull) {
  clearSounds();
  PageWindow pad;
  const struct {
    int sounds;
    int height;
  } cases[] = {{0, 48}, {1, 48}, {3, 96}, {4, 96}, {6, 144}, {7, 144}};
  // The height is 48 * (sounds / 3 + 1) in whole numbers: 4 sounds give 48 * 2 = 96, and 6 sounds
  // fill two rows and get a third, 48 * 3 = 144. An empty pad still has one row of 48.
  for (const auto& c : cases) {
    clearSounds();
    for (int i = 0; i < c.sounds; ++i) makeSound("s" + std::to_string(i) + ".mp3");
    postNotification(&pad.grid(), "reload all sounds");
    ASSERT_TRUE(pumpUntil([&] { return pad.grid().buttonCount() == c.sounds; }));
    EXPECT_EQ(pad.grid().getWidth(), 438);
    EXPECT_EQ(pad.grid().getHeight(), c.height) << c.sounds << " sounds";
    // Columns are 147 apart and rows 48, with 5 above each button. Sound 4 is in column 1 of row
    // 1, so its button lies at x = 147, y = 53.
    for (int i = 0; i < c.sounds; ++i)
      EXPECT_EQ(pad.grid().button(i).getBounds(), juce::Rectangle<int>(i % 3 * 147, i / 3 * 48 + 5, 140, 40));
  }
  EXPECT_FALSE(pad.page->viewport().isHorizontalScrollBarShown());
}

TEST(SoundPadGrid, ClicksPlayTheTopLevelMp3OfTheNameAtTheVolume) {
  clearSounds();
  makeSound("鼓点.mp3");
  makeSound("voice.wav");
  makeSound("more/deep.mp3");
  ini::writeString(programPath(kSettingsFile), "sset", "texiaoVol", "200");
  PageWindow pad;
  ASSERT_EQ(pad.grid().buttonCount(), 3);
  EXPECT_EQ(pad.grid().button(0).soundName(), "deep") << "the subfolder's file, listed where the folder stands";
  EXPECT_EQ(pad.grid().button(1).soundName(), "voice");
  EXPECT_EQ(pad.grid().button(2).soundName(), juce::String::fromUTF8("鼓点"));
  EXPECT_EQ(pad.grid().volume(), 200);
  EXPECT_EQ(pad.page->volumeSlider().getTextFromValue(200), juce::String::fromUTF8("特效音量20%"));
  // Empties the log, so that calls made while the page was being built are not counted with the
  // first click's.
  playerCalls();

  const struct {
    int button;
    std::string file;
    const char* why;
  } cases[] = {{2, "鼓点.mp3", "an MP3 plays itself"},
               {1, "voice.mp3", "a WAV plays the MP3 of its name"},
               {0, "deep.mp3", "a sound in a subfolder plays the top-level file of its name"}};
  // Neither voice.mp3 nor a top-level deep.mp3 exists here. The expected Load lines name them all
  // the same, so the path comes from the button's name and not from a search for the file. The
  // level is (200 - 1000) * 4 = -3200.
  for (const auto& c : cases) {
    pad.grid().button(c.button).mainButton().triggerClick();
    ASSERT_TRUE(pumpUntil([] { return fs::exists(playerLogPath()); }));
    // The log appears with the first of the four calls; this gives the rest time to be written
    // before the log is read and removed.
    pumpFor(50);
    EXPECT_EQ(playerCalls(), playCalls(c.file, -3200)) << c.why;
  }

  // A path sent this way reaches the player unchanged, outside the sound folder, but still at the
  // pad's own volume. Both messages are posted before the loop runs, so the log also shows that
  // they are handled in order.
  postNotification(&pad.grid(), "play_path", "/elsewhere/prompt.mp3");
  postNotification(&pad.grid(), "stop_play");
  pumpFor(100);
  EXPECT_EQ(playerCalls(), (std::vector<std::string>{"Stop", "Load /elsewhere/prompt.mp3", "SetVolume -3200", "Play",
                                                      "Stop"}));
}

TEST(SoundPadGrid, TheSliderSetsThePlayersLevelAtOnceAndStoresTexiaoVol) {
  clearSounds();
  // An earlier test stores a value under this key, which would hide the default.
  ini::removeKey(programPath(kSettingsFile), "sset", "texiaoVol");
  {
    PageWindow pad;
    EXPECT_EQ(pad.grid().volume(), 500) << "the default: half way, heard at once";
    EXPECT_EQ(ini::getString(programPath(kSettingsFile), "sset", "texiaoVol", ""), "500") << "written back";
    myslider& slider = pad.page->volumeSlider();
    EXPECT_EQ(slider.getSliderStyle(), juce::Slider::LinearHorizontal) << "a track with a thumb";
    EXPECT_FALSE(slider.isTextBoxEditable()) << "a click moves the volume, it opens no editor";
    playerCalls();
    // Above zero the level is (value - 1000) * 4 after rounding to the step of 5: 5 gives -3980,
    // 502.4 becomes 500 and gives -2000, 701 becomes 700 and gives -1200. Zero is a case of its
    // own: -10000, where the formula would give -4000.
    const struct {
      double value;
      int32_t level;
    } cases[] = {{0, -10000}, {5, -3980}, {1000, 0}, {502.4, -2000}, {701, -1200}};
    for (const auto& c : cases) {
      // The synchronous notification reaches the player before setValue returns, so no pumping is
      // needed. Each value must differ, once rounded, from the one before it, because a JUCE
      // slider reports nothing when its value stays the same.
      pad.page->volumeSlider().setValue(c.value, juce::sendNotificationSync);
      EXPECT_EQ(playerCalls(), (std::vector<std::string>{"SetVolume " + std::to_string(c.level)})) << c.value;
    }
    EXPECT_EQ(ini::getString(programPath(kSettingsFile), "sset", "texiaoVol", ""), "700") << "step 5";
  }
  PageWindow again;
  EXPECT_EQ(again.grid().volume(), 700) << "the volume survives a restart";
}

TEST(SoundPadGrid, APlayerWithoutSomeExportsSkipsThemAndNoPlayerPlaysNothing) {
  clearSounds();
  makeSound("a.mp3");
  const std::string library = programPath(kPlayerLibrary);
  // This removes the link alone. The library is swapped while no page is alive, and each block
  // below builds a fresh page that meets the library then in place.
  fs::remove(library);
  fs::create_symlink(PARTIAL_PLAYER_PATH, library);
  {
    PageWindow pad;
    playerCalls();
    pad.grid().button(0).mainButton().triggerClick();
    ASSERT_TRUE(pumpUntil([] { return fs::exists(playerLogPath()); }));
    pumpFor(50);
    // Stop and SetVolume drop out of the usual four calls, and the remaining two keep their order.
    EXPECT_EQ(playerCalls(), (std::vector<std::string>{"Load " + soundPath("a.mp3"), "Play"}));
  }
  fs::remove(library);
  {
    PageWindow pad;
    EXPECT_FALSE(pad.grid().playerLoaded());
    ASSERT_EQ(pad.grid().buttonCount(), 1) << "the buttons show all the same";
    pad.grid().button(0).mainButton().triggerClick();
    // There is no event to wait for when nothing should happen, so a fixed time passes before the
    // log is checked.
    pumpFor(100);
    EXPECT_TRUE(playerCalls().empty());
  }
  // The program folder is shared by the whole run, so the recording player is put back for the
  // tests that follow.
  fs::create_symlink(RECORDING_PLAYER_PATH, library);
}

TEST(SoundPadGrid, ImportReplacesSameNamedFilesAndDeleteAsksFirst) {
  clearSounds();
  makeSound("a.mp3", "old");
  PageWindow pad;
  const std::string outside = gScratch + "/import";
  fs::create_directories(outside);
  std::ofstream(outside + "/a.mp3") << "new";
  std::ofstream(outside + "/b.mp3") << "b";
  pad.page->importFiles({juce::File(outside + "/a.mp3"), juce::File(outside + "/b.mp3")});
  // The pad starts with one sound and a.mp3 only replaces it, so a count of 2 means that b.mp3 was
  // added and the grid has been reloaded.
  ASSERT_TRUE(pumpUntil([&] { return pad.grid().buttonCount() == 2; }));
  EXPECT_EQ(readAll(soundPath("a.mp3")), "new");
  EXPECT_EQ(pad.grid().button(0).soundName(), "a");
  EXPECT_EQ(pad.grid().button(1).soundName(), "b");
  // An empty selection leaves the pad as it is.
  pad.page->importFiles({});
  pumpFor(50);
  EXPECT_EQ(pad.grid().buttonCount(), 2);

  std::vector<std::pair<juce::String, juce::String>> asked;
  bool answer = false;
  // The observer answers in place of the user: false is Cancel, true confirms. It holds references
  // to the two locals above, so it must be removed before the test returns, and changing answer
  // later changes the reply to the next question.
  setQuestionObserver([&](const juce::String& title, const juce::String& text) {
    asked.emplace_back(title, text);
    return answer;
  });
  pad.grid().button(0).deleteButton().triggerClick();
  pumpFor(100);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, juce::String::fromUTF8("提示"));
  EXPECT_EQ(asked[0].second, juce::String::fromUTF8("确认删除此特效声吗?"));
  EXPECT_TRUE(fs::exists(soundPath("a.mp3"))) << "Cancel keeps the file";
  EXPECT_EQ(pad.grid().buttonCount(), 2);
  answer = true;
  pad.grid().button(0).deleteButton().triggerClick();
  ASSERT_TRUE(pumpUntil([&] { return pad.grid().buttonCount() == 1; }));
  EXPECT_FALSE(fs::exists(soundPath("a.mp3")));
  EXPECT_EQ(pad.grid().button(0).soundName(), "b");
  setQuestionObserver(nullptr);
}

// --- hotkeys ----------------------------------------------------------------------------------

std::string hotkeyFile() { return programPath(kHotkeyFile); }

TEST(SoundPadHotkeys, TheKeypadMenuAssignsMovesAndClearsAndTheFileFollows) {
  clearSounds();
  makeSound("a.mp3");
  makeSound("b.mp3");
  // The grid reads the hotkey file when it is built, so keys left by another test must be gone
  // before the page exists.
  fs::remove(hotkeyFile());
  PageWindow pad;
  uint32_t timeout = 0;
  std::string error;
  auto store = RegistryStore::open(RegistryStore::defaultPath(), error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->getDword(RegistryHive::CurrentUser, "Control Panel\\Desktop", "LowLevelHooksTimeout", timeout),
            RegStatus::Ok);
  EXPECT_EQ(timeout, 5000u);
  EXPECT_TRUE(pad.grid().observing());

  // These references are kept through all the menu choices below, so assigning a key has to change
  // the buttons in place; rebuilding them would leave both references dangling.
  sound_button& a = pad.grid().button(0);
  sound_button& b = pad.grid().button(1);
  // Without and with a hotkey, the delete and menu buttons are targets a user can hit, side
  // by side right of the name, inside the sound button.
  const auto sideButtonsAreTargets = [](sound_button& s, const char* why) {
    const juce::Rectangle<int> del = s.deleteButton().getBounds(), menu = s.menuButton().getBounds();
    for (const juce::Rectangle<int>& r : {del, menu}) {
      EXPECT_GE(r.getWidth(), 28) << why;
      EXPECT_GE(r.getHeight(), 28) << why;
      EXPECT_TRUE(s.getLocalBounds().contains(r)) << why;
      // A side button at least 28 high inside a 40 high sound button must overlap the name's rows,
      // so it has to lie to the right. With a hotkey the name ends at 84 of 140, which leaves 56,
      // just enough for two buttons of 28.
      EXPECT_FALSE(r.intersects(s.mainButton().getBounds().getUnion(s.hotkeyButton().getBounds()))) << why;
    }
    EXPECT_FALSE(del.intersects(menu)) << why;
  };
  EXPECT_EQ(a.mainButton().getHeight(), 40);
  EXPECT_EQ(a.hotkeyButton().getHeight(), 0);
  sideButtonsAreTargets(a, "without a hotkey");
  // Menu item 4 stands for keypad 3, one more than the digit, because item 1 clears the hotkey.
  // The code has the key in its upper 16 bits: 0x63 is 99, and 99 * 65536 = 6488064, the decimal
  // number the file holds.
  a.menuChosen(4);  // "小键盘 3"
  pumpFor(50);
  EXPECT_EQ(a.code(), 0x630000u);
  EXPECT_NE(readAll(hotkeyFile()).find("key=\"6488064\""), std::string::npos) << readAll(hotkeyFile());
  EXPECT_EQ(a.hotkeyButton().getButtonText(), juce::String::fromUTF8("小键盘3"));
  EXPECT_EQ(a.mainButton().getBounds(), juce::Rectangle<int>(0, 0, 84, 20));
  EXPECT_EQ(a.hotkeyButton().getBounds(), juce::Rectangle<int>(0, 20, 84, 20));
  sideButtonsAreTargets(a, "with a hotkey");

  // The map is keyed by code, so one key belongs to one sound. Giving it to b takes it from a,
  // whose name button grows back to its full height.
  b.menuChosen(4);
  pumpFor(50);
  EXPECT_EQ(b.code(), 0x630000u);
  EXPECT_EQ(a.code(), 0u) << "the key moved to the second sound";
  EXPECT_EQ(a.mainButton().getHeight(), 40);
  EXPECT_EQ(pad.grid().hotkeys(), (HotkeyMap{{0x630000, "b"}}));
  EXPECT_EQ(readHotkeyFile(hotkeyFile()), pad.grid().hotkeys());

  // Item 0 is what a menu reports when it is dismissed. There is no pumping from here on, so
  // menuChosen must have updated both the button and the file by the time it returns.
  b.menuChosen(0);
  EXPECT_EQ(b.code(), 0x630000u) << "choosing nothing changes nothing";
  b.menuChosen(1);
  EXPECT_EQ(b.code(), 0u);
  EXPECT_TRUE(readHotkeyFile(hotkeyFile()).empty());
  // Compared byte for byte, including the spaces in the encoding name, so any change to how the
  // file is written shows here.
  EXPECT_EQ(readAll(hotkeyFile()), "<?xml version=\"1.0\" encoding=\"UTF - 8\"?><hotkey></hotkey>");
}

TEST(SoundPadHotkeys, TheCaptureDialogTakesTheLastKeyAndConfirmsOnlyAKey) {
  clearSounds();
  makeSound("a.mp3");
  fs::remove(hotkeyFile());
  PageWindow pad;
  sound_button& a = pad.grid().button(0);
  a.menuChosen(2);  // "小键盘 1"
  pumpFor(50);
  ASSERT_EQ(a.code(), 0x610000u);

  // Item 11 opens the capture dialog and returns while it is still open, so the test can drive it
  // straight away through HotKeyDialog::current().
  a.menuChosen(11);
  HotKeyDialog* dialog = HotKeyDialog::current();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->getName(), juce::String::fromUTF8("设置快捷键"));
  EXPECT_EQ(dialog->panel().getWidth(), 120);
  EXPECT_EQ(dialog->panel().getHeight(), 60);
  EXPECT_EQ(dialog->panel().labelText(), juce::String::fromUTF8("请按快捷键..."));
  EXPECT_EQ(dialog->getScreenPosition().y, a.mainButton().getScreenPosition().y + 30);
  dialog->panel().confirmButton().triggerClick();
  ASSERT_TRUE(pumpUntil([] { return HotKeyDialog::current() == nullptr; }));
  EXPECT_EQ(a.code(), 0x610000u) << "确定 without a key leaves the hotkey";

  a.menuChosen(11);
  // The first dialog has closed, so the old pointer must not be used again and the new one is
  // fetched.
  dialog = HotKeyDialog::current();
  ASSERT_NE(dialog, nullptr);
  // The lower bits hold the modifiers: 1 for Alt, 2 for Ctrl, 4 for Shift. Ctrl+Alt+X is 0x58 in
  // the upper half with 2 + 1 = 3 below, hence 0x580003. F1 is 0x70, which is also the character
  // code of p, hence its label.
  const struct {
    juce::KeyPress key;
    HotkeyCode code;
    const char* label;
  } cases[] = {
      {juce::KeyPress('x', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier, 0), 0x580003,
       "Ctrl+ALt+X"},
      {juce::KeyPress('A', juce::ModifierKeys::shiftModifier, 'A'), 0x410004, "Shift+A"},
      {juce::KeyPress(juce::KeyPress::F1Key), 0x700000, "p"},
  };
  for (const auto& c : cases) {
    // The key goes straight to the panel, so no X focus is needed. Each key replaces the one
    // before, which leaves F1 as the key that is confirmed below.
    dialog->panel().keyPressed(c.key);
    EXPECT_EQ(dialog->panel().captured(), c.code) << c.label;
    EXPECT_EQ(dialog->panel().labelText(), juce::String::fromUTF8(c.label));
  }
  dialog->panel().confirmButton().triggerClick();
  ASSERT_TRUE(pumpUntil([] { return HotKeyDialog::current() == nullptr; }));
  EXPECT_EQ(a.code(), 0x700000u);
  EXPECT_EQ(a.hotkeyButton().getButtonText(), "p") << "F1 shows the character with its code";
  EXPECT_EQ(pad.grid().hotkeys(), (HotkeyMap{{0x700000, "a"}})) << "the old code released";

  a.menuChosen(11);
  ASSERT_NE(HotKeyDialog::current(), nullptr);
  // A key is captured first, so that closing the dialog is seen to discard it and not merely to
  // find nothing to assign.
  HotKeyDialog::current()->panel().keyPressed(juce::KeyPress('q'));
  HotKeyDialog::current()->closeButtonPressed();
  ASSERT_TRUE(pumpUntil([] { return HotKeyDialog::current() == nullptr; }));
  EXPECT_EQ(a.code(), 0x700000u) << "the close button gives 0";
}

using testing::OtherWindow;

// The assertion leaves this function alone: if xdotool fails, the failure is recorded and the
// calling test goes on.
void press(const std::string& keys) {
  ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0) << keys;
}

// Waits for a new log, then checks that the second call loaded the file, as the first is Stop. It
// uses up the log, so each check starts afresh. A shorter time suits the checks that expect
// silence, since those wait it out in full.
bool playedWithin(const std::string& file, int ms = 2000) {
  const bool logged = pumpUntil([] { return fs::exists(playerLogPath()); }, ms);
  pumpFor(50);
  const auto calls = playerCalls();
  return logged && calls.size() >= 2 && calls[1] == "Load " + soundPath(file);
}

TEST(SoundPadHotkeys, GlobalKeysPlayWhileAnotherWindowHasTheFocus) {
  clearSounds();
  makeSound("one.mp3");
  makeSound("ctrlalt.mp3");
  makeSound("alt.mp3");
  // Written before the page exists: the grid reads it at construction.
  const HotkeyMap stored = {{0x610000, "one"}, {0x580003, "ctrlalt"}, {0x580001, "alt"}};
  ASSERT_TRUE(writeHotkeyFile(hotkeyFile(), stored));
  PageWindow pad;
  ASSERT_TRUE(pad.grid().observing());
  // The sounds are listed as alt, ctrlalt, one, so the keypad sound is button 2.
  EXPECT_EQ(pad.grid().button(2).code(), 0x610000u) << "the button shows its stored key";
  EXPECT_EQ(pad.grid().button(2).hotkeyButton().getButtonText(), juce::String::fromUTF8("小键盘1"));
  auto other = std::make_unique<OtherWindow>();
  ASSERT_TRUE(other->focused());
  playerCalls();

  press("KP_1");
  EXPECT_TRUE(playedWithin("one.mp3")) << "keypad 1, another window focused";
  EXPECT_TRUE(other->focused()) << "nothing grabbed";
  press("ctrl+alt+x");
  EXPECT_TRUE(playedWithin("ctrlalt.mp3")) << "Ctrl+Alt+X is an ordinary key-down";
  press("alt+x");
  EXPECT_FALSE(playedWithin("alt.mp3", 500)) << "Alt+X is a system key-down";

  // Kept to compare with the file after the switch is off: the switch must not erase the stored
  // keys.
  const std::string file = readAll(hotkeyFile());
  pad.page->hotkeySwitch().triggerClick();
  pumpFor(50);
  ASSERT_FALSE(pad.grid().hotkeysEnabled());
  press("KP_1");
  EXPECT_FALSE(playedWithin("one.mp3", 500)) << "the switch silences the hotkeys";
  EXPECT_EQ(readAll(hotkeyFile()), file) << "without touching the file";
  pad.page->hotkeySwitch().triggerClick();
  pumpFor(50);
  ASSERT_TRUE(pad.grid().hotkeysEnabled());

  // With the capture dialog open and focused, the key plays and is captured.
  other.reset();
  pad.grid().button(0).menuChosen(11);
  HotKeyDialog* dialog = HotKeyDialog::current();
  ASSERT_NE(dialog, nullptr);
  // No window manager runs here: the test gives the dialog the X focus the user's click would.
  const auto focusDialog = [&] {
    // Two kinds of focus are needed: X must send keys to the dialog's window, and JUCE must pass
    // them on to the panel inside it. The time limit keeps a focus change that does not arrive
    // from hanging the test.
    dialog->toFront(true);
    pumpFor(50);
    const std::string id = std::to_string(juce::pointer_sized_uint(dialog->getWindowHandle()));
    EXPECT_EQ(std::system(("timeout 5 xdotool windowfocus --sync " + id).c_str()), 0);
    dialog->panel().grabKeyboardFocus();
    pumpFor(150);
  };
  focusDialog();
  press("KP_1");
  EXPECT_TRUE(playedWithin("one.mp3")) << "a hotkey plays while the dialog is open";
  // On a loaded machine the focus may land late; the key is pressed again until the dialog has it.
  for (int attempt = 0; attempt < 3 && !pumpUntil([&] { return dialog->panel().captured() != 0; }, 1000); ++attempt) {
    focusDialog();
    press("KP_1");
  }
  // Keypad 1 has key code 0x61, while the 1 of the digit row is 0x31; the upper half of the
  // captured code shows which was pressed.
  EXPECT_EQ(dialog->panel().captured(), 0x610000u) << "the dialog tells keypad 1 from the digit row";
  EXPECT_EQ(dialog->panel().labelText(), juce::String::fromUTF8("小键盘1"));
  dialog->closeButtonPressed();
  // Lets the dialog finish closing before the page it was opened from is destroyed at the end of
  // the test.
  pumpUntil([] { return HotKeyDialog::current() == nullptr; });
}

TEST(SoundPadHotkeys, WithoutADisplayToObserveTheHookFailsWithADebugLineOnly) {
  clearSounds();
  makeSound("a.mp3");
  const std::string display = std::getenv("DISPLAY");
  // The bad display is in place just while the grid is built, which is when it tries to start
  // observing keys. The real one is restored at once for the rest of the run.
  setenv("DISPLAY", ":31999", 1);
  auto grid = std::make_unique<enum_panel>();
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(grid->observing());
  EXPECT_NE(readAll(gScratch + "/debug.log").find("hook fail\n"), std::string::npos);
  EXPECT_EQ(grid->buttonCount(), 1) << "the pad works on without hotkeys";
  playerCalls();
  grid->button(0).mainButton().triggerClick();
  pumpFor(100);
  // The grid stands here without its page, and the expected level comes from kInitialVolume rather
  // than from the stored texiaoVol.
  EXPECT_EQ(playerCalls(), playCalls("a.mp3", playerLevelOf(kInitialVolume)));
}

TEST(SoundPadLook, BothLayoutsShowTheGridSliderSwitchAndImport) {
  clearSounds();
  for (const char* name : {"叮咚", "提示音", "鼓点", "上扬", "掌声", "欢呼"}) makeSound(std::string(name) + ".mp3");
  // Two of the six sounds get a key, so the screenshots show buttons both with and without a
  // hotkey.
  ASSERT_TRUE(writeHotkeyFile(hotkeyFile(), {{0x610000, "叮咚"}, {0x700000, "鼓点"}}));
  const struct {
    LayoutKind kind;
    const char* shot;
    bool label;
  } cases[] = {{LayoutKind::Small, "soundpad_small.png", false}, {LayoutKind::Normal, "soundpad_normal.png", true}};
  for (const auto& c : cases) {
    PageWindow pad(c.kind);
    EXPECT_EQ(pad.page->hotkeyLabel().isVisible(), c.label);
    EXPECT_EQ(pad.page->hotkeyLabel().getText(), juce::String::fromUTF8("启用快捷键 "));
    EXPECT_EQ(pad.page->importButton().getButtonText(), juce::String::fromUTF8("导入..."));
    EXPECT_TRUE(pad.page->hotkeySwitch().getToggleState());
    // Read after the page window is made, because its constructor selects the layout this
    // rectangle belongs to.
    const LayoutRect viewport = layoutRect(layout::kSoundGridViewport);
    EXPECT_EQ(pad.page->viewport().getBounds(), juce::Rectangle<int>(viewport.x, viewport.y, viewport.width, viewport.height));
    EXPECT_TRUE(uiImage(images::kSoundPadBackground, images::Role::Only).isValid());
    EXPECT_TRUE(uiImage(images::kSoundMain, images::Role::Normal).isValid());
    pumpFor(200);
    // The picture is for a person to look at; the checks above are what can fail.
    saveScreenshot(*pad.page, c.shot);
  }
}

}  // namespace
}  // namespace norix::panel
