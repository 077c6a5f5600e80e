// The recorder end to end in the main window, as a user meets it: norixd's
// virtual R700 with a sine microphone, found through the program folder's
// hidctrllib.so and bridged to a dummy JACK server; the mouse and keyboard of
// a private X server driven by xdotool at the controls' places. Record, pause,
// resume, stop, play back (heard on the device's render pair 1), and save as
// .mp3 and .flac through the file chooser; the saved files decode to the
// sine. Screenshots in both layouts.
#include <stdlib.h>

#include <cstdio>

#include "control_panel/hardware/hardware_state.h"
#include "control_panel/app/left_panel.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/tests/recorder_test_support.h"
#include "common/ini_file.h"

namespace norix::panel {
namespace {

using testing::AlertLog;
using testing::pumpFor;
using testing::pumpUntil;
using testing::RecorderEnvironment;
using testing::RecorderRig;
namespace fs = std::filesystem;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the environment from here on and deletes it; the variable exists just to make the call happen.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RecorderEnvironment);

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }
// Where X has the pointer, or (-1, -1).
juce::Point<int> pointer() {
  juce::Point<int> at(-1, -1);
  if (FILE* out = popen("xdotool getmouselocation", "r")) {
    int x = -1, y = -1;
    if (std::fscanf(out, "x:%d y:%d", &x, &y) == 2) at = {x, y};
    pclose(out);
  }
  return at;
}
bool clickCentre(juce::Component& component) {
  const auto at = component.getScreenBounds().getCentre();
  // xdotool's --sync waits for the pointer to leave the place it is at, 15 s in vain when that is
  // the place asked for (the pause button clicked twice).
  if (pointer() == at) return xdotool("click 1");
  return xdotool("mousemove --sync " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1");
}

// Searches depth first: a child is tested before its own descendants, and the first match wins.
// `root` itself is not tested. The result still belongs to the component tree, so it dies with its
// window.
template <typename T>
T* findChild(juce::Component& root, const std::function<bool(T&)>& wanted) {
  for (juce::Component* child : root.getChildren()) {
    if (auto* c = dynamic_cast<T*>(child); c != nullptr && wanted(*c)) return c;
    if (T* found = findChild<T>(*child, wanted)) return found;
  }
  return nullptr;
}

// Goes through JUCE's global window list and skips hidden boxes. nullptr therefore means both "not
// yet open" and "closed again", and saveAs waits for each in turn.
juce::FileChooserDialogBox* openChooser() {
  for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
    if (auto* box = dynamic_cast<juce::FileChooserDialogBox*>(juce::TopLevelWindow::getTopLevelWindow(i)))
      if (box->isShowing()) return box;
  return nullptr;
}

class RecorderEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ini::writeString(RecorderEnvironment::programFolder() + "/setting/set.ini", "pset", "pmode", GetParam());
    for (const char* item : {"hidctrllib.so", "icon.png", "current_version.txt"})
      if (!fs::exists(RecorderEnvironment::programFolder() + "/" + item))
        fs::create_symlink(std::string(NORIX_APP_DIR) + "/" + item, RecorderEnvironment::programFolder() + "/" + item);
    std::string why;
    ASSERT_TRUE(rig_.start(why)) << why;
    setenv("NORIX_RUNTIME_DIR", (rig_.root() + "/run").c_str(), 1);
    std::filesystem::create_directories(music());
    window_ = std::make_unique<MainHostWindow>();
    window_->toFront(true);
  }
  void TearDown() override {
    window_.reset();
    releaseRecorderDevice();
    rig_.stop();
    unsetenv("NORIX_RUNTIME_DIR");
    setDeviceType("");
  }

  recPanel& page() { return window_->mainPanel().leftPanel().recorderPage().recorder(); }
  // The user's music folder, where the save chooser opens.
  static std::string music() { return RecorderEnvironment::scratch() + "/home/Music"; }
  std::string layoutName() const { return std::string(GetParam()) == "1" ? "small" : "normal"; }

  // Saves through the chooser: types `name` into its file name box and presses its save button.
  void saveAs(const std::string& name) {
    ASSERT_TRUE(clickCentre(page().saveButton()));
    juce::FileChooserDialogBox* box = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (box = openChooser()) != nullptr; }, 5000)) << "the chooser opens";
    EXPECT_EQ(box->getName(), juce::String::fromUTF8("请输入要保存的文件名和格式，如xx.mp3 ; xx.flac"));
    auto* browser = findChild<juce::FileBrowserComponent>(*box, [](auto&) { return true; });
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->getRoot().getFullPathName().toStdString(), music()) << "starts in the music folder";
    auto* filename = findChild<juce::TextEditor>(*browser, [&](juce::TextEditor& e) { return e.getParentComponent() == browser; });
    ASSERT_NE(filename, nullptr);
    pumpFor(200);
    ASSERT_TRUE(clickCentre(*filename));
    pumpFor(100);
    ASSERT_TRUE(xdotool("key --clearmodifiers ctrl+a"));
    ASSERT_TRUE(xdotool("type --delay 5 " + name));
    ASSERT_TRUE(pumpUntil([&] { return filename->getText().toStdString() == name; }, 3000)) << filename->getText();
    pumpFor(100);
    if (name.find(".flac") != std::string::npos)
      std::system(("import -window root " + std::string(NORIX_TEST_ARTIFACTS) + "/recorder_chooser_" + layoutName() + ".png").c_str());
    pumpFor(200);
    auto* save = findChild<juce::TextButton>(*box, [](juce::TextButton& b) { return b.getButtonText() == juce::String::fromUTF8("保存"); });
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(save->isEnabled());
    // The chooser's own window takes xdotool's typing but not its clicks or
    // Return on this X server without a window manager; its button is pressed
    // the way a click ends.
    save->triggerClick();
    const bool closed = pumpUntil([] { return openChooser() == nullptr; }, 5000);
    ASSERT_TRUE(closed) << "the chooser closes";
  }

  RecorderRig rig_{"sine:1000:-6"};
  std::unique_ptr<MainHostWindow> window_;
};

TEST_P(RecorderEndToEnd, RecordPauseResumeStopPlayAndSaveAsMp3AndFlac) {
  ASSERT_TRUE(pumpUntil([] { return deviceType() == "R700"; }, 15000)) << "the device found through hidctrllib.so";
  page().setClock(testing::december17);
  pumpFor(300);
  testing::saveScreenshot(*window_, "recorder_idle_" + layoutName() + ".png");

  AlertLog alerts;
  ASSERT_TRUE(clickCentre(page().recordButton()));
  ASSERT_TRUE(pumpUntil([&] { return page().isRecordingTake(); }, 5000)) << "record";
  const uint32_t recordAt = rig_.framesRun();
  EXPECT_EQ(page().recordButton().getButtonText(), juce::String::fromUTF8("停止"));
  pumpFor(1500);
  ASSERT_TRUE(clickCentre(page().pauseButton()));
  ASSERT_TRUE(pumpUntil([&] { return page().isPaused(); }, 3000)) << "pause";
  const uint32_t pauseAt = rig_.framesRun();
  testing::saveScreenshot(*window_, "recorder_paused_" + layoutName() + ".png");
  pumpFor(1000);
  ASSERT_TRUE(clickCentre(page().pauseButton()));
  ASSERT_TRUE(pumpUntil([&] { return !page().isPaused(); }, 3000)) << "resume";
  const uint32_t resumeAt = rig_.framesRun();
  pumpFor(1000);
  ASSERT_TRUE(clickCentre(page().recordButton()));
  ASSERT_TRUE(pumpUntil([&] { return !page().isRecordingTake(); }, 3000)) << "stop";
  const uint32_t stopAt = rig_.framesRun();
  EXPECT_TRUE(alerts.alerts.empty());

  const std::string wav = page().wavTake().getFullPathName().toStdString();
  EXPECT_EQ(wav, RecorderEnvironment::programFolder() + "/wav/data12171025.wav");
  const testing::Audio take = testing::readAudio(wav);
  ASSERT_TRUE(take.ok);
  // The exact length is the recorder test's; here the clicks' times bound it, in the frames the
  // JACK server ran between them (not the wall clock: a server held up by the scheduler runs
  // fewer frames than the time that passed).
  const double takeSeconds = double(take.frames()) / 48000;
  const auto seconds = [](uint32_t from, uint32_t to) { return double(uint32_t(to - from)) / 48000; };
  EXPECT_LT(takeSeconds, seconds(recordAt, stopAt) - 0.8) << "the pause is not in the take";
  EXPECT_GT(takeSeconds, seconds(recordAt, pauseAt) + seconds(resumeAt, stopAt) - 0.6) << "the time recorded is";
  EXPECT_NEAR(norix::testing::measureTone(take.channels[0], 48000, 4800, 48000).hz, 1000.0, 2.0);

  // Playback goes to the device's render pair 1.
  const auto players = rig_.connections(rig_.playbackClient() + ":playback_1");
  ASSERT_EQ(players.size(), 1u);
  ASSERT_TRUE(rig_.listen(players[0]));
  ASSERT_TRUE(clickCentre(page().playButton()));
  ASSERT_TRUE(pumpUntil([&] { return page().isPlaying(); }, 3000)) << "play";
  ASSERT_TRUE(pumpUntil([&] { return rig_.heard().size() > 48000; }, 5000));
  pumpFor(300);
  testing::saveScreenshot(*window_, "recorder_playing_" + layoutName() + ".png");
  const auto heard = norix::testing::measureTone(rig_.heard(), 48000, 2400, 24000);
  EXPECT_TRUE(heard.found) << "the take is heard where the device's playback goes";
  EXPECT_NEAR(heard.hz, 1000.0, 2.0);
  ASSERT_TRUE(clickCentre(page().playButton()));
  ASSERT_TRUE(pumpUntil([&] { return !page().isPlaying(); }, 3000)) << "stop playing";

  const std::string stem = "e2e-" + layoutName();
  saveAs(stem + ".mp3");
  ASSERT_TRUE(pumpUntil([&] { return !alerts.alerts.empty(); }, 10000));
  EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"消息", "保存成功!"}));
  saveAs(stem + ".flac");
  ASSERT_TRUE(pumpUntil([&] { return alerts.alerts.size() == 2; }, 10000));
  EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"消息", "保存成功!"}));

  const norix::testing::DecodedMp3 mp3 = norix::testing::decodeMp3(music() + "/" + stem + ".mp3");
  ASSERT_TRUE(mp3.ok);
  EXPECT_NEAR(double(mp3.frames()), double(take.frames()), 1152.0);
  EXPECT_NEAR(norix::testing::measureTone(mp3.channel(0), 48000, 4800, 48000).hz, 1000.0, 2.0);
  const testing::Audio flac = testing::readAudio(music() + "/" + stem + ".flac");
  ASSERT_TRUE(flac.ok);
  EXPECT_EQ(flac.frames(), take.frames());
  EXPECT_EQ(page().recorder().framesDropped(), 0) << "no writer's buffer ran full";
  EXPECT_TRUE(flac.channels == take.channels) << "the FLAC export is the take";
  testing::saveScreenshot(*window_, "recorder_saved_" + layoutName() + ".png");
}

// The generator gives the runs readable names, ending in /small and /normal, that agree with
// layoutName().
INSTANTIATE_TEST_SUITE_P(Layouts, RecorderEndToEnd, ::testing::Values("1", "2"),
                         [](const auto& info) { return std::string(info.param) == "1" ? "small" : "normal"; });

}  // namespace
}  // namespace norix::panel
