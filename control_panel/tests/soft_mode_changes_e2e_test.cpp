// Software mode through what its users do while it runs, end to end: the panel
// in this process (and once as its own program) against norixd with the ASIO
// driver registered and a virtual device whose microphone plays tone bursts
// (tone_bursts.h) and whose output is recorded (--record-output). Every click
// goes through the X server. After each step the recorded output is measured:
// the effect the user picked must be what the device plays.
//
// - every shipped effect (each category, and the demo as its download saves
//   it) picked while audio runs, at 44.1, 48 and 96 kHz;
// - the ASIO buffer box at every size (every effect at 32 and at 512), the USB
//   buffer box, the sample-rate box, and the cable pulled and put back;
// - 200 effect switches and 20 buffer changes while audio runs;
// - the panel killed in software mode: a new panel's "软件" starts at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/ini_file.h"
#include "common/wire_format.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"
#include "control_panel/tests/tone_bursts.h"

extern char** environ;

namespace norix::panel {
namespace {

namespace fs = std::filesystem;
using testing::pumpFor;
using testing::pumpUntil;

// What one effect makes of the bursts (each tone is 0.2 as played).
struct EffectCase {
  const char* category;  // empty: the default effect, not in the library
  const char* name;
  const char* why;
};

// Checks the measured output against what the named effect does; the failure says what differs.
::testing::AssertionResult soundsLike(const std::string& effect, const testing::BurstFeatures& f) {
  if (!f.found || f.burstRms < 0.01) return ::testing::AssertionFailure() << effect << ": no bursts in the output";
  const double t40 = f.tones[0], t1k = f.tones[1], t12k = f.tones[2], tail = f.gapRms / f.burstRms;
  char text[200];
  std::snprintf(text, sizeof text, "%s: 40 Hz %.3f, 1 kHz %.3f, 12 kHz %.3f, silences at %.3f of the bursts",
                effect.c_str(), t40, t1k, t12k, tail);
  bool ok = false;
  if (effect == "高切")  // low pass at 3 kHz: the top tone loses 20 dB against the lowest
    ok = t12k < 0.25 * t40 && t40 > 0.15 && tail < 0.02;
  else if (effect == "低切")  // high pass at 100 Hz: the lowest tone loses, the others pass alike
    ok = t40 < 0.875 * t1k && t12k > 0.9 * t1k && t1k > 0.15 && tail < 0.02;
  else if (effect == "人声压缩")  // every tone down alike, nothing added
    ok = t40 > 0.08 && t40 < 0.16 && t1k > 0.08 && t1k < 0.16 && t12k > 0.08 && t12k < 0.16 && tail < 0.02;
  else if (effect == "大厅混响")  // a large hall: the silences fill
    ok = tail > 0.18;
  else  // 房间混响, the default effect and the demo (the same room reverb): a short tail
    ok = tail > 0.05 && tail < 0.17;
  return ok ? ::testing::AssertionSuccess() << text : ::testing::AssertionFailure() << text;
}

const EffectCase kLibrary[] = {
    {"混响", "房间混响", "the room reverb"},
    {"均衡", "低切", "a filter between two reverbs (the old crash)"},
    {"混响", "大厅混响", "the hall reverb, loaded over the room reverb's uid"},
    {"均衡", "高切", "the high cut"},
    {"压缩", "人声压缩", "the compressor"},
    {"演示", "直通", "the demo effect, as its download saves it"},
};

class SoftModeChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::setPmode("1");
    ini::removeSection(programPath(kSettingsFile), "effect");  // no effect remembered from an earlier test
    root = testing::scratchFolder() + "/norixd-" + std::to_string(rate);
    fs::remove_all(root);
    fs::create_directories(root);
    useOwnEffectLibrary();
    ASSERT_TRUE(testing::writeToneBurstWav(root + "/mic.wav", rate, 2 * 2 * testing::kBurstSeconds));
    setenv("NORIX_REGISTRY", (root + "/registry.db").c_str(), 1);
    norixd = std::make_unique<testing::Norixd>(
        root, std::vector<std::string>{"--mic", "wav:" + root + "/mic.wav", "--record-output", root + "/out.wav"});
    ASSERT_TRUE(norixd->ready());
    setenv("NORIX_RUNTIME_DIR", norixd->runtimeDir().c_str(), 1);
    ASSERT_EQ(testing::runProgram({NORIXCTL_PATH, "--runtime-dir", norixd->runtimeDir(), "set", "rate",
                                   std::to_string(rate)}),
              0);
    ASSERT_EQ(testing::runProgram({NORIX_REGSVR_PATH, NORIX_ASIO_DRIVER_PATH}), 0);
    control = std::make_unique<ControlDevice>(ControlVariant::ControlPanel, norixd->runtimeDir());
    ASSERT_TRUE(control->open());
  }
  void TearDown() override {
    window.reset();
    control.reset();
    norixd.reset();
    unsetenv("NORIX_RUNTIME_DIR");
    unsetenv("NORIX_REGISTRY");
    testing::setPmode(nullptr);
  }

  // The program folder's effect library as a folder of this test process (the build's copy
  // stays untouched), with the demo effect as the network tab's download stores it.
  static void useOwnEffectLibrary() {
    const fs::path effect = programPath("effect");
    if (!fs::is_symlink(effect)) return;
    fs::remove(effect);
    fs::copy(fs::path(NORIX_APP_DIR) / "effect", effect, fs::copy_options::recursive);
    fs::create_directories(effect / "演示");
    fs::copy_file(effect / "default.filtergraph", effect / "演示" / "直通.filtergraph");
  }

  void openWindow() {
    window = std::make_unique<MainHostWindow>();
    window->toFront(true);
  }

  uint32_t statusWord(int word) {
    uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    if (control->sendFormatRequest(request, reply) != 0) return 0xFFFFFFFF;
    return loadU32(reply + 4 * word);
  }

  left_panel& left() { return window->mainPanel().leftPanel(); }
  soft_panel& page() { return dynamic_cast<soft_panel&>(left().softwarePage()); }
  effect_list& library() { return window->mainPanel().effectLibraryPane(); }
  juce::AudioDeviceManager& audio() { return window->audioDeviceManager(); }
  juce::AudioIODevice* device() { return audio().getCurrentAudioDevice(); }
  // The ASIO device plays at `frames` and the driver's connection is started.
  bool playing(int frames = 0) {
    return device() != nullptr && device()->isOpen() && (frames == 0 || device()->getCurrentBufferSizeSamples() == frames) &&
           statusWord(StatusRecord::kAsioState) == 2;
  }

  void startSoftwareMode() {
    ASSERT_TRUE(pumpUntil([&] { return left().level(1).isEnabled(); }, 15000)) << "the device is ready";
    testing::click(left().softwareButton());
    ASSERT_TRUE(pumpUntil([&] { return playing(); }, 8000)) << "software mode runs";
  }

  // Clicks the effect in the library beside the page, which is opened first.
  void pickEffect(const EffectCase& e) {
    if (!page().effects().effectListShown()) testing::click(page().effects().effectListButton());
    ASSERT_TRUE(pumpUntil([&] { return library().isShowing() && library().categories().contains(juce::String::fromUTF8(e.category)); }, 3000));
    const int category = library().categories().indexOf(juce::String::fromUTF8(e.category));
    testing::click(library().categoryList().localAreaToGlobal(library().categoryList().getRowPosition(category, true)).getCentre());
    const juce::String name = juce::String::fromUTF8(e.name);
    ASSERT_TRUE(pumpUntil([&] { return library().effects().contains(name); }, 3000)) << e.name;
    const int row = library().effects().indexOf(name);
    testing::click(library().effectList().localAreaToGlobal(library().effectList().getRowPosition(row, true)).getCentre());
    ASSERT_TRUE(pumpUntil([&] { return page().effects().effectLabel() == name && page().workspace().graph().getDocumentTitle() == name; }, 5000))
        << e.name << " named and loaded";
  }

  // Opens the box's list and clicks the item with `id` (the boxes' ids count from 1 in order).
  void choose(juce::ComboBox& box, int id) {
    testing::click(box);
    juce::Component* menu = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (menu = juce::Component::getCurrentlyModalComponent()) != nullptr && menu->isShowing(); }, 3000))
        << "the box's list opened";
    std::vector<juce::Component*> items;
    for (juce::Component* c : menu->getChildren())
      if (c->isVisible() && c->getHeight() > 0) items.push_back(c);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->getY() < b->getY(); });
    ASSERT_GE(int(items.size()), id);
    // The list takes a click only a while after it opened, and from a mouse that was over it.
    const juce::Point<int> item = items[size_t(id - 1)]->getScreenBounds().getCentre();
    testing::xdo("mousemove " + testing::at(item));
    pumpFor(400);
    testing::click(item);
    ASSERT_TRUE(pumpUntil([&] { return box.getSelectedId() == id; }, 3000));
  }

  // Channel 1 of what the device played in the last `seconds`, as floats.
  std::vector<float> playedLately(double seconds) {
    std::ifstream in(root + "/out.wav", std::ios::binary);
    uint8_t header[44] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const int channels = header[22] | header[23] << 8;
    const int bytes = (header[34] | header[35] << 8) / 8;
    in.seekg(0, std::ios::end);
    const size_t frameBytes = size_t(channels * bytes);
    const size_t total = (size_t(in.tellg()) - sizeof header) / frameBytes;
    const size_t want = std::min(total, size_t(seconds * rate));
    std::vector<uint8_t> raw(want * frameBytes);
    in.seekg(std::streamoff(sizeof header + (total - want) * frameBytes));
    in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
    std::vector<float> out(want);
    for (size_t f = 0; f < want; ++f) {
      int32_t v = 0;
      for (int b = 0; b < bytes; ++b) v |= int32_t(raw[f * frameBytes + size_t(b)]) << (8 * (4 - bytes + b));
      out[f] = float(double(v) / 2147483648.0);
    }
    return out;
  }
  // The bursts as the device played them over the last 2.5 s (five periods), after
  // `settleMs` of playing.
  testing::BurstFeatures played(int settleMs = 2800) {
    pumpFor(settleMs);
    return testing::analyseBursts(playedLately(5 * 2 * testing::kBurstSeconds), rate);
  }

  int rate = 48000;
  std::string root;
  std::unique_ptr<testing::Norixd> norixd;
  std::unique_ptr<ControlDevice> control;
  std::unique_ptr<MainHostWindow> window;
};

// The same at each of the device's rates.
class SoftModeEffects : public SoftModeChanges, public ::testing::WithParamInterface<int> {
 protected:
  SoftModeEffects() { rate = GetParam(); }
};

TEST_P(SoftModeEffects, EveryShippedEffectPickedWhileAudioRunsIsWhatTheDevicePlays) {
  testing::AlertLog alerts;
  openWindow();
  ASSERT_NO_FATAL_FAILURE(startSoftwareMode());
  EXPECT_TRUE(pumpUntil([&] { return page().effects().effectLabel() == juce::String::fromUTF8(kDefaultEffectLabel); }, 5000));
  EXPECT_TRUE(soundsLike("默认音效", played())) << "the default effect at software start";
  for (const EffectCase& e : kLibrary) {
    ASSERT_NO_FATAL_FAILURE(pickEffect(e)) << e.why;
    EXPECT_TRUE(soundsLike(e.name, played())) << e.why;
    EXPECT_TRUE(playing()) << e.why << ": the device never stopped";
  }
  testing::saveScreen("soft_mode_effects_" + std::to_string(rate) + ".png");
  EXPECT_TRUE(alerts.texts().empty()) << alerts.texts()[0];
}

// The buffers and the rate through the page's boxes, and the cable, with the hall reverb on.
TEST_F(SoftModeChanges, BufferSizesTheUsbBufferTheRateAndAReplugKeepTheEffect) {
  testing::AlertLog alerts;
  openWindow();
  ASSERT_NO_FATAL_FAILURE(startSoftwareMode());
  const EffectCase hall{"混响", "大厅混响", ""};
  ASSERT_NO_FATAL_FAILURE(pickEffect(hall));
  testing::click(page().formats().unlockButton());
  ASSERT_TRUE(page().formats().asioBufferBox().isEnabled());

  const struct {
    int id;
    int frames;
  } sizes[] = {{4, 256}, {1, 32}, {5, 512}, {3, 128}, {2, 64}};
  for (const auto& s : sizes) {
    alerts.alerts.clear();
    ASSERT_NO_FATAL_FAILURE(choose(page().formats().asioBufferBox(), s.id)) << s.frames;
    EXPECT_TRUE(pumpUntil([&] { return playing(s.frames); }, 8000)) << s.frames << ": reopened at the new size";
    EXPECT_EQ(statusWord(StatusRecord::kAsioBufferFrames), uint32_t(s.frames));
    EXPECT_EQ(alerts.texts(), std::vector<juce::String>{juce::String::fromUTF8(kSetOk)}) << s.frames;
    EXPECT_TRUE(soundsLike("大厅混响", played())) << "ASIO buffer " << s.frames;
    // At the smallest and the largest block every effect, then the hall again for the next size.
    if (s.frames != 32 && s.frames != 512) continue;
    for (const EffectCase& e : kLibrary) {
      ASSERT_NO_FATAL_FAILURE(pickEffect(e)) << e.why << " at " << s.frames;
      EXPECT_TRUE(soundsLike(e.name, played())) << e.why << " at ASIO buffer " << s.frames;
    }
    ASSERT_NO_FATAL_FAILURE(pickEffect(hall));
  }

  // The USB buffer: the stream goes on through the change.
  for (int id : {2, 8, 4}) {
    ASSERT_NO_FATAL_FAILURE(choose(page().formats().usbBufferBox(), id));
    EXPECT_TRUE(pumpUntil([&] { return statusWord(StatusRecord::kUsbBufferMs) == uint32_t(id); }, 3000));
    EXPECT_TRUE(soundsLike("大厅混响", played())) << "USB buffer " << id << " ms";
  }

  // The rate: the driver ends the connection, the device reopens at 44.1 kHz and back.
  for (const auto& [id, hz] : {std::pair{1, 44100}, std::pair{2, 48000}}) {
    ASSERT_NO_FATAL_FAILURE(choose(page().formats().sampleRateBox(), id));
    EXPECT_TRUE(pumpUntil([&] { return playing() && device()->getCurrentSampleRate() == hz; }, 8000)) << hz;
    // The microphone's samples go out one for one whatever the rate: measured as written.
    EXPECT_TRUE(soundsLike("大厅混响", played(3500))) << hz << " Hz";
  }

  // The cable: software mode shuts down, and comes back with the device and the remembered effect.
  ASSERT_EQ(norixd->admin("unplug").rfind("ok", 0), 0u);
  EXPECT_TRUE(pumpUntil([&] { return !page().isEnabled() && !playing(); }, 5000)) << "shut down";
  ASSERT_EQ(norixd->admin("plug").rfind("ok", 0), 0u);
  control = std::make_unique<ControlDevice>(ControlVariant::ControlPanel, norixd->runtimeDir());
  ASSERT_TRUE(pumpUntil([&] { return control->open(); }, 10000));
  EXPECT_TRUE(pumpUntil([&] { return playing() && page().effects().effectLabel() == juce::String::fromUTF8("大厅混响"); }, 15000))
      << "software mode back with the effect";
  EXPECT_TRUE(soundsLike("大厅混响", played())) << "after the replug";
  testing::saveScreen("soft_mode_changes.png");
}

// Effects switched as fast as the messages come, and buffer sizes changed in between.
TEST_F(SoftModeChanges, TwoHundredSwitchesAndTwentyBufferChangesWhileAudioRuns) {
  testing::AlertLog alerts;
  openWindow();
  ASSERT_NO_FATAL_FAILURE(startSoftwareMode());
  GraphEditorPanel& editor = page().workspace().editor();
  testing::click(page().formats().unlockButton());
  const int sizes[] = {4, 1, 5, 3, 2};
  int bufferChanges = 0;
  for (int i = 0; i < 200; ++i) {
    const EffectCase& e = kLibrary[size_t(i) % std::size(kLibrary)];
    // As the library's click does: remembered, so a buffer change's restart reloads it.
    ini::writeString(programPath(kSettingsFile), "effect", "lastdir", e.category);
    ini::writeString(programPath(kSettingsFile), "effect", "lasteffect", e.name);
    postNotification(&editor, kLoadNewEffect, juce::String::fromUTF8(e.category) + "/" + juce::String::fromUTF8(e.name) + ".filtergraph");
    pumpFor(i % 3 == 0 ? 0 : 20);
    if (i % 10 == 9) {
      page().formats().asioBufferBox().setSelectedId(sizes[bufferChanges % 5], juce::sendNotificationSync);
      ++bufferChanges;
    }
  }
  EXPECT_EQ(bufferChanges, 20);
  ASSERT_TRUE(pumpUntil([&] { return playing(); }, 8000)) << "still playing";
  EXPECT_EQ(page().workspace().player().stuckGraphs(), 0u);
  const EffectCase& last = kLibrary[199 % std::size(kLibrary)];
  EXPECT_EQ(page().workspace().graph().getDocumentTitle(), juce::String::fromUTF8(last.name));
  EXPECT_TRUE(soundsLike(last.name, played())) << "the last effect plays";
}

pid_t spawnPanel() {
  std::vector<std::string> args = {CONTROL_PANEL_PATH};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// The panel program killed while it runs software mode: its ASIO connection ends with it, and
// the next panel's "软件" starts at once, without the driver alert.
TEST_F(SoftModeChanges, APanelKilledInSoftwareModeLeavesTheDriverToTheNext) {
  // Where "软件" is in a panel window, from a window of this process made for the purpose.
  openWindow();
  ASSERT_TRUE(pumpUntil([&] { return window->isShowing(); }, 3000));
  const juce::Point<int> offset = left().softwareButton().getScreenBounds().getCentre() - window->getScreenPosition();
  window.reset();

  const pid_t panel = spawnPanel();
  ASSERT_GT(panel, 0);
  std::string position;
  ASSERT_TRUE(pumpUntil([&] {
    const std::string file = root + "/window.txt";
    std::system(("w=$(xdotool search --onlyvisible --pid " + std::to_string(panel) +
                 " 2>/dev/null | head -n 1) && [ -n \"$w\" ] && xdotool getwindowgeometry --shell \"$w\" | grep -E '^(X|Y)=' > '" +
                 file + "'").c_str());
    std::ifstream in(file);
    std::string x, y;
    if (!std::getline(in, x) || !std::getline(in, y)) return false;
    position = x.substr(2) + " " + y.substr(2);
    return true;
  }, 15000)) << "the panel's window appeared";
  int x = 0, y = 0;
  std::sscanf(position.c_str(), "%d %d", &x, &y);
  // The panel finds the device (its level controls come on) before its software button works.
  pumpFor(3000);
  testing::click({x + offset.x, y + offset.y});
  const bool started = pumpUntil([&] { return statusWord(StatusRecord::kAsioState) == 2; }, 10000);
  testing::saveScreen("soft_mode_panel_before_kill.png");
  kill(panel, SIGKILL);
  waitpid(panel, nullptr, 0);
  ASSERT_TRUE(started) << "the panel program ran software mode";
  EXPECT_TRUE(pumpUntil([&] { return statusWord(StatusRecord::kAsioState) == 0; }, 3000))
      << "the killed panel's connection ended with it";

  testing::AlertLog alerts;
  openWindow();
  // "软件" asks for the software page's control device only.
  ASSERT_TRUE(pumpUntil([&] { return page().deviceOpen(); }, 5000));
  testing::click(left().softwareButton());
  EXPECT_TRUE(pumpUntil([&] { return playing(); }, 3000)) << "software mode starts at once";
  EXPECT_TRUE(alerts.texts().empty()) << alerts.texts()[0];
  EXPECT_TRUE(soundsLike("默认音效", played())) << "the new panel plays";
  const bool hidReady = pumpUntil([&] { return left().level(1).isEnabled(); }, 20000);
  std::printf("the new panel's hardware page %s\n", hidReady ? "found the device" : "did not find the device in 20 s");
}

INSTANTIATE_TEST_SUITE_P(Rates, SoftModeEffects, ::testing::Values(44100, 48000, 96000),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace norix::panel
