// The sound pad end to end under a private X server: the real player library
// from the program folder, a dummy JACK server and norixd with the virtual
// device. A click on a sound button and keypad 1 pressed with xdotool while
// another X window has the focus both reach the device's output, recorded by
// norixd; and the time from a key-down to the first sound at the JACK port.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/ini_file.h"
#include "control_panel/shell/layout.h"
#include "control_panel/app/left_panel.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/soundpad/special_voice_panel.h"
#include "control_panel/tests/other_window.h"
#include "device/wav.h"
#include "host/tests/jack_test_support.h"
#include "control_panel/tests/gui_session.h"

namespace norix::panel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::saveScreenshot;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norix::testing::JackServer;

constexpr char kDeviceClient[] = "norix R700 2in 4out Audio Pro playback";
constexpr uint32_t kPeriod = 256;
constexpr uint32_t kRate = 48000;

std::string gScratch;

class E2eEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/soundpad-e2e-XXXXXX";
    gScratch = mkdtemp(pattern);
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    fs::create_directories(gScratch + "/home");
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    setenv("NORIX_REGISTRY", (gScratch + "/registry.db").c_str(), 1);
    const std::string app = gScratch + "/app";
    testing::makeProgramFolder(app, {"ui", "img", "libmp3.so", "hidctrllib.so", "icon.png", "current_version.txt", "effect",
                                     "drv", "win10_driver"});
    fs::create_directories(app + "/sound");
    setenv(kProgramFolderVariable, app.c_str(), 1);
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new E2eEnvironment);

int run(const std::vector<std::string>& args) {
  const pid_t pid = norix::testing::spawnProcess(args, gScratch + "/tools.log");
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t monotonicUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A JACK client that notes the frame time of the first non-silent sample on its input once armed.
class OnsetProbe {
 public:
  explicit OnsetProbe(const std::string& server) {
    jack_status_t status{};
    client_ = jack_client_open("onset", jack_options_t(JackNoStartServer | JackServerName), &status, server.c_str());
    if (client_ == nullptr) return;
    input_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &OnsetProbe::process, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~OnsetProbe() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  jack_client_t* client() const { return client_; }
  void arm() {
    found_ = false;
    armed_ = true;
  }
  bool found() const { return found_.load(std::memory_order_acquire); }
  // When the period holding the first sound was at the port, on the monotonic
  // clock in microseconds (the dummy backend's frame clock drifts from it).
  int64_t onsetUs() const { return onsetUs_.load(); }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    // JACK process thread.
    auto& self = *static_cast<OnsetProbe*>(arg);
    if (!self.armed_.load(std::memory_order_acquire) || self.found_.load(std::memory_order_relaxed)) return 0;
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self.input_, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
      if (std::fabs(in[i]) > 1e-3f) {
        self.onsetUs_ = monotonicUs();
        self.armed_ = false;
        self.found_.store(true, std::memory_order_release);
        break;
      }
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  jack_port_t* input_ = nullptr;
  std::atomic<bool> armed_{false};
  std::atomic<bool> found_{false};
  std::atomic<int64_t> onsetUs_{0};
};

class SoundPadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("JACK_DEFAULT_SERVER", server_.name().c_str(), 1);
    ASSERT_TRUE(server_.start()) << server_.log();
    ASSERT_EQ(run({SOUNDS_PATH, "tone", "--out", programPath("sound/tone.mp3"), "--hz", "1000", "--dbfs", "-6",
                   "--seconds", "0.4", "--rate", "44100"}),
              0);
    ASSERT_TRUE(writeHotkeyFile(programPath(kHotkeyFile), {{0x610000, "tone"}}));
    ini::writeString(programPath(kSettingsFile), "sset", "texiaoVol", "1000");
  }
  void TearDown() override {
    if (norixd_ > 0) norix::testing::stopProcess(norixd_);
    unsetenv("JACK_DEFAULT_SERVER");
  }
  void startNorixd(const std::string& wav) {
    norixd_ = norix::testing::spawnProcess({NORIXD_PATH, "--runtime-dir", gScratch + "/run", "--registry",
                                            gScratch + "/norixd-registry.db", "--record-output", wav},
                                           gScratch + "/norixd.log");
    ASSERT_GT(norixd_, 0);
  }
  std::string norixdLog() const { return norix::testing::readFile(gScratch + "/norixd.log"); }

  JackServer server_{kRate, kPeriod};
  pid_t norixd_ = -1;
};

// The page as left_panel shows it, in a window of its own.
struct PageWindow {
  PageWindow() {
    selectLayout(LayoutKind::Small);
    page = std::make_unique<special_voice_panel>();
    const LayoutRect r = layoutRect(layout::kSoundPadPage);
    page->setSize(r.width, r.height);
    window = std::make_unique<juce::DocumentWindow>("sound pad", juce::Colours::black, 0, true);
    window->setUsingNativeTitleBar(false);
    window->setTitleBarHeight(0);
    window->setContentNonOwned(page.get(), true);
    window->setTopLeftPosition(50, 50);
    window->setVisible(true);
    pumpFor(200);
  }
  ~PageWindow() {
    window.reset();
    page.reset();
  }
  std::unique_ptr<special_voice_panel> page;
  std::unique_ptr<juce::DocumentWindow> window;
};

// The stretches of tone in a recorded channel: (first sample, length), gaps of 0.1 s apart.
std::vector<std::pair<size_t, size_t>> bursts(const std::vector<float>& samples, uint32_t rate) {
  std::vector<std::pair<size_t, size_t>> found;
  size_t quiet = rate;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.01f) {
      if (quiet >= rate / 10) found.push_back({i, 0});
      found.back().second = i - found.back().first + 1;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

bool clickAt(juce::Point<int> at) {
  return run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click", "1"}) == 0;
}

struct LayoutCase {
  const char* pmode;
  const char* screenshot;
};

class SoundPadThroughTheMainWindow : public SoundPadEndToEnd, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SoundPadThroughTheMainWindow, AClickAndAGlobalHotkeyPlayIntoTheDevice) {
  ini::writeString(programPath(kSettingsFile), "pset", "pmode", GetParam().pmode);
  const std::string wav = gScratch + "/device-out.wav";
  startNorixd(wav);
  {
    norix::testing::ToneClient probe(server_.name(), {}, 0, 0);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(norix::testing::waitFor(
        [&] { return jack_port_by_name(probe.client(), (std::string(kDeviceClient) + ":playback_2").c_str()); }, 20s))
        << norixdLog();
  }
  setenv("NORIX_RUNTIME_DIR", (gScratch + "/run").c_str(), 1);
  auto window = std::make_unique<MainHostWindow>();
  window->toFront(true);
  pumpFor(300);
  left_panel& left = window->mainPanel().leftPanel();
  special_voice_panel& pad = left.soundPadPage();
  ASSERT_FALSE(pad.isVisible()) << "created hidden";
  ASSERT_TRUE(pumpUntil([&] { return left.soundEffectButton().isShowing() && left.soundEffectButton().isEnabled(); }));
  ASSERT_TRUE(clickAt(left.soundEffectButton().getScreenBounds().getCentre()));
  ASSERT_TRUE(pumpUntil([&] { return pad.isShowing(); })) << "the sound-effect mode button shows the sound pad";
  enum_panel& grid = pad.grid();
  ASSERT_TRUE(grid.playerLoaded());
  ASSERT_EQ(grid.buttonCount(), 1);
  pumpFor(200);
  saveScreenshot(*window, GetParam().screenshot);

  // A click at the button's place on the screen.
  ASSERT_TRUE(clickAt(grid.button(0).mainButton().getScreenBounds().getCentre()));
  pumpFor(1200);

  // Keypad 1 while another program's window has the keyboard.
  norix::panel::testing::OtherWindow other;
  ASSERT_TRUE(other.focused());
  ASSERT_EQ(run({"/usr/bin/xdotool", "key", "KP_1"}), 0);
  ASSERT_TRUE(pumpUntil([&] { return grid.lastHotkeyTime() != 0; }, 3000)) << "the key-down reached the grid";
  pumpFor(1200);
  EXPECT_TRUE(other.focused());
  window.reset();
  unsetenv("NORIX_RUNTIME_DIR");

  ASSERT_EQ(norix::testing::stopProcess(norixd_), 0) << norixdLog();
  norixd_ = -1;
  std::string error;
  const auto recorded = device::readWav(wav, &error);
  ASSERT_TRUE(recorded) << error;
  std::vector<float> left0;
  for (size_t i = 0; i < recorded->samples.size(); i += recorded->channels)
    left0.push_back(float(recorded->samples[i] / 2147483648.0));
  const auto found = bursts(left0, recorded->rate);
  ASSERT_EQ(found.size(), 2u) << "one tone for the click, one for the hotkey";
  for (const auto& [start, length] : found) {
    // The whole file once; a loaded machine may stretch it by a late period somewhere on the way.
    EXPECT_NEAR(double(length), 0.4 * recorded->rate, 0.1 * recorded->rate);
    const std::vector<float> burst(left0.begin() + long(start), left0.begin() + long(start + length));
    const auto m = norix::testing::measureTone(burst, recorded->rate, recorded->rate / 20, recorded->rate / 5);
    ASSERT_TRUE(m.found);
    EXPECT_NEAR(m.hz, 1000, 5);
    EXPECT_NEAR(20 * std::log10(m.peak), -6.0, 0.5) << "full volume: the file's level";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoundPadThroughTheMainWindow,
                         ::testing::Values(LayoutCase{"1", "soundpad_main_small.png"},
                                           LayoutCase{"2", "soundpad_main_normal.png"}),
                         [](const auto& info) { return std::string(info.param.pmode[0] == '1' ? "Small" : "Normal"); });

// Figures, not a pass mark: from the key-down's XRecord timestamp to the JACK
// period that carries the first non-silent frame at the player's port, over 50 presses.
TEST_F(SoundPadEndToEnd, KeyDownToSoundLatency) {
  OnsetProbe probe(server_.name());
  ASSERT_TRUE(probe.ok());
  PageWindow pad;
  enum_panel& grid = pad.page->grid();
  norix::panel::testing::OtherWindow other;
  // The player's client appears with its first command.
  postNotification(&grid, "stop_play");
  ASSERT_TRUE(pumpUntil([&] { return jack_port_by_name(probe.client(), "libmp3:out_1") != nullptr; }, 5000));
  ASSERT_EQ(jack_connect(probe.client(), "libmp3:out_1", jack_port_name(jack_port_by_name(probe.client(), "onset:in"))), 0);

  std::vector<double> latenciesMs;
  uint32_t previous = grid.lastHotkeyTime();
  for (int press = 0; press < 50; ++press) {
    probe.arm();
    // xdotool runs beside the message thread, which must stay free to play, as it is in use.
    const pid_t xdotool = norix::testing::spawnProcess({"/usr/bin/xdotool", "key", "KP_1"}, gScratch + "/tools.log");
    ASSERT_GT(xdotool, 0);
    ASSERT_TRUE(pumpUntil([&] { return grid.lastHotkeyTime() != previous && probe.found(); }, 3000)) << press;
    int status = 0;
    ASSERT_EQ(waitpid(xdotool, &status, 0), xdotool);
    previous = grid.lastHotkeyTime();
    // The X server's timestamps are the monotonic clock in milliseconds, cut to 32 bits.
    const int64_t nowMs = monotonicUs() / 1000;
    const int64_t keyMs = nowMs - int64_t(uint32_t(nowMs) - previous);
    ASSERT_LT(nowMs - keyMs, 10000) << "the server's clock is the monotonic clock";
    latenciesMs.push_back(double(probe.onsetUs() - keyMs * 1000) / 1000.0);
    postNotification(&grid, "stop_play");
    pumpFor(60);
  }
  std::string each;
  for (double ms : latenciesMs) each += std::to_string(int(std::lround(ms))) + " ";
  std::sort(latenciesMs.begin(), latenciesMs.end());
  const double median = latenciesMs[latenciesMs.size() / 2];
  const double worst = latenciesMs.back();
  const double periodMs = 1000.0 * kPeriod / kRate;
  char line[200];
  std::snprintf(line, sizeof line,
                "key-down to first sound at the JACK port over %zu presses: median %.1f ms, worst %.1f ms, best %.1f ms "
                "(one JACK period: %.2f ms)\n",
                latenciesMs.size(), median, worst, latenciesMs.front(), periodMs);
  std::fputs(line, stdout);
  fs::create_directories(NORIX_TEST_ARTIFACTS);
  std::ofstream(std::string(NORIX_TEST_ARTIFACTS) + "/soundpad_latency.txt") << line << "each press, ms: " << each << "\n";
  EXPECT_GT(latenciesMs.front(), -2.0) << "no sound before its key-down (1 ms timestamps)";
}

}  // namespace
}  // namespace norix::panel
