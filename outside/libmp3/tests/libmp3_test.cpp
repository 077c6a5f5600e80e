// libmp3.so as the sound pad loads it: by path, export by export, playing
// generated MP3 tones into a dummy JACK server of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device/wav.h"
#include "host/tests/pipewire_test_support.h"
#include "outside/libmp3/mp3_player.h"

namespace norix {
namespace {

using namespace std::chrono_literals;
using testing::JackServer;
using testing::ToneClient;
using testing::waitFor;

// Frames per JACK cycle of the test's server: 256 / 48000 s, about 5.3 ms. The bounds on how fast
// Stop and Play take effect are multiples of it.
constexpr uint32_t kPeriod = 256;

// Peak amplitude to dBFS: 1.0 gives 0, 0.5 about -6.02, and 0 minus infinity. The callers
// therefore assert that a tone was found before they compare levels.
double dbOf(double amplitude) { return 20 * std::log10(amplitude); }

// The exports, looked up one by one as the panel does.
struct Library {
  void* handle = nullptr;
  int (*Load)(const wchar_t*) = nullptr;
  void (*Cleanup)() = nullptr;
  int (*Play)() = nullptr;
  int (*Pause)() = nullptr;
  int (*Stop)() = nullptr;
  int (*WaitForCompletion)(int32_t) = nullptr;
  int (*SetVolume)(int32_t) = nullptr;
  int32_t (*GetVolume)() = nullptr;
  int64_t (*GetDuration)() = nullptr;
  int64_t (*GetCurrentPosition)() = nullptr;
  int (*SetPositions)(int64_t) = nullptr;

  // A constructor cannot report a failed assertion to the test, so a failed dlopen or a missing
  // export just leaves null members. Each test checks handle or complete() before its first call
  // through them.
  Library() {
    handle = dlopen(LIBMP3_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    bind(Load, "Load");
    bind(Cleanup, "Cleanup");
    bind(Play, "Play");
    bind(Pause, "Pause");
    bind(Stop, "Stop");
    bind(WaitForCompletion, "WaitForCompletion");
    bind(SetVolume, "SetVolume");
    bind(GetVolume, "GetVolume");
    bind(GetDuration, "GetDuration");
    bind(GetCurrentPosition, "GetCurrentPosition");
    bind(SetPositions, "SetPositions");
  }
  // Cleanup has to come first, as its code lies in the library that dlclose may unmap. As a local
  // of the test body, the Library goes before TearDown runs, also when an ASSERT returns early, so
  // the player leaves while the JACK server still runs.
  ~Library() {
    if (Cleanup != nullptr) Cleanup();
    if (handle != nullptr) dlclose(handle);
  }
  // F is deduced from the member, so the symbol is cast to whatever signature the member declares.
  // The compiler cannot compare that with the library's own, so the two must be kept in step by
  // hand. A missing name gives null, which complete() finds.
  template <typename F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
  }
  bool complete() const {
    return Load && Cleanup && Play && Pause && Stop && WaitForCompletion && SetVolume && GetVolume && GetDuration &&
           GetCurrentPosition && SetPositions;
  }
  // Widens byte by byte, which is right for ASCII paths such as the ones the tests build under
  // /tmp. Returns Load's own result: 0 on success, -1 on failure.
  int load(const std::string& path) const {
    const std::wstring wide(path.begin(), path.end());
    return Load(wide.c_str());
  }
};

// Gives each test a scratch folder and a JACK server of its own. The server is a member, so it
// outlives TearDown and whatever the test body or TearDown closes.
class Libmp3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nxmp3-XXXXXX";
    root_ = mkdtemp(pattern);
    // JACK clients that name no server connect to the one in this variable, so it is set before a
    // test loads the library or starts a program.
    setenv("JACK_DEFAULT_SERVER", server_.name().c_str(), 1);
    ASSERT_TRUE(server_.start()) << server_.log();
  }
  void TearDown() override {
    // Reached with a live process only when a test returned early; a test that stops norixd itself
    // sets the member back to -1. It comes before remove_all because norixd writes its log and
    // recording into the folder.
    if (norixd_ > 0) testing::stopProcess(norixd_);
    unsetenv("JACK_DEFAULT_SERVER");
    unsetenv(mp3::kPortsVariable);
    std::filesystem::remove_all(root_);
  }

  // A generated tone file; `name` within the test's folder.
  std::string tone(const std::string& name, double hz, double dbfs, double seconds, int rate, int channels) {
    const std::string path = root_ + "/" + name;
    const pid_t pid = testing::spawnProcess({SOUNDS_PATH, "tone", "--out", path, "--hz", std::to_string(hz), "--dbfs",
                                             std::to_string(dbfs), "--seconds", std::to_string(seconds), "--rate",
                                             std::to_string(rate), "--channels", std::to_string(channels)},
                                            root_ + "/sounds.log");
    int status = 0;
    // Blocks until the generator has exited, so the file is complete before anyone loads it. A
    // failure is only an EXPECT here: the path is returned all the same.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::readFile(root_ + "/sounds.log");
    return path;
  }

  std::string root_;
  JackServer server_{48000, kPeriod};
  pid_t norixd_ = -1;
};

TEST_F(Libmp3Test, ExportsEveryFunctionTheSoundPadLooksUp) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_TRUE(lib.complete());
}

TEST_F(Libmp3Test, AHostThatLeavesWhilePlayingWithoutCleanupEndsPromptly) {
  // Five seconds of sound against the host's 300 ms sleep, so the file is still playing when the
  // host leaves.
  const std::string file = tone("exit.mp3", 440, -12, 5.0, 48000, 2);
  const struct {
    std::vector<std::string> how;
    const char* why;
  } cases[] = {
      {{}, "returning from main: the process's exit unloads the library"},
      {{"--dlclose"}, "dlclose first, then the exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> args{EXIT_HOST_PATH, LIBMP3_PATH, file};
    args.insert(args.end(), c.how.begin(), c.how.end());
    const pid_t host = testing::spawnProcess(args, root_ + "/exit-host.log");
    ASSERT_GT(host, 0);
    int status = 0;
    // WNOHANG lets the wait give up after 5 s, so a host that hangs becomes a test failure instead
    // of a hanging test. The call that reaps the host also fills in status.
    const bool ended = waitFor([&] { return waitpid(host, &status, WNOHANG) == host; }, 5s);
    // Has to come before the assertion, which returns from the test and would leave the host
    // running.
    if (!ended) testing::stopProcess(host, 1s);
    ASSERT_TRUE(ended) << "still running 5 s after main returned; " << testing::readFile(root_ + "/exit-host.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::readFile(root_ + "/exit-host.log");
  }
}

TEST_F(Libmp3Test, ATonePlaysIntoTheNorixDeviceAtTheSetLevel) {
  // Mono at 44.1 kHz on a 48 kHz server, so the tone must be both resampled and spread to two
  // channels to pass the checks below.
  const std::string file = tone("tone.mp3", 1000, -6, 1.5, 44100, 1);
  const std::string wav = root_ + "/device-out.wav";
  norixd_ = testing::spawnProcess({NORIXD_PATH, "--runtime-dir", root_ + "/run", "--registry", root_ + "/registry.db",
                                   "--record-output", wav},
                                  root_ + "/norixd.log");
  ASSERT_GT(norixd_, 0);
  // Has no tones and no inputs; it only lends its JACK connection for looking up ports.
  ToneClient probe(server_.name(), {}, 0, 0);
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(waitFor([&] { return jack_port_by_name(probe.client(), "norix R700 2in 4out Audio Pro playback:playback_2"); }, 20s))
      << testing::readFile(root_ + "/norixd.log");

  Library lib;
  ASSERT_TRUE(lib.complete());
  ASSERT_EQ(lib.load(file), 0);
  // An MP3 holds whole frames of 1152 samples, about 26 ms at 44.1 kHz, and the encoder adds delay
  // and padding. The 60 ms allow for a little over two such frames.
  EXPECT_NEAR(double(lib.GetDuration()), 1500, 60);
  ASSERT_EQ(lib.SetVolume(-600), 0);
  EXPECT_EQ(lib.GetVolume(), -600);
  ASSERT_EQ(lib.Play(), 0);
  // The player follows the render pair 1 ports of the device's client.
  EXPECT_TRUE(waitFor([&] {
    jack_port_t* out = jack_port_by_name(probe.client(), "libmp3:out_1");
    return out != nullptr && jack_port_connected_to(out, "norix R700 2in 4out Audio Pro playback:playback_1");
  }, 5s));
  EXPECT_EQ(lib.WaitForCompletion(5000), 0);
  lib.Cleanup();
  // norixd must have ended before its recording is read.
  ASSERT_EQ(testing::stopProcess(norixd_), 0);
  norixd_ = -1;

  std::string error;
  const auto recorded = device::readWav(wav, &error);
  ASSERT_TRUE(recorded) << error;
  for (int channel = 0; channel < 2; ++channel) {
    const auto m = testing::measureTone(recorded->channel(uint32_t(channel)), recorded->rate, recorded->rate / 10, recorded->rate / 2);
    ASSERT_TRUE(m.found) << "channel " << channel;
    EXPECT_NEAR(m.hz, 1000, 5) << "resampled from 44.1 kHz, channel " << channel;
    // The levels add up: a -6 dBFS tone at volume -600 (-6 dB) gives -12 dBFS, a peak of about
    // 0.25.
    EXPECT_NEAR(dbOf(m.peak), -12.0, 0.5) << "-6 dBFS played at -6 dB, channel " << channel;
  }
}

// Works without norixd: the ports variable sends the player straight into a recording client, so
// the tests can measure what was played to the frame.
class Libmp3PortsTest : public Libmp3Test {
 protected:
  // The base comes first because the recorder needs a running server. The recorder has two inputs
  // and room for 8 s at 48 kHz. The variable is set last, as it is made of the recorder's port
  // names, and still before a test loads the library.
  void SetUp() override {
    Libmp3Test::SetUp();
    recorder_ = std::make_unique<ToneClient>(server_.name(), std::vector<ToneClient::Tone>{}, 2, size_t(48000) * 8);
    ASSERT_TRUE(recorder_->ok());
    setenv(mp3::kPortsVariable, (recorder_->port("in_1") + "," + recorder_->port("in_2")).c_str(), 1);
  }
  void TearDown() override {
    recorder_.reset();
    Libmp3Test::TearDown();
  }
  std::vector<float> heard(int channel) const { return recorder_->recording(channel); }
  // Gives the index after the last sample louder than 1e-4 (-80 dBFS), or 0 for silence. With
  // firstSound, which gives the size for silence, the difference is the length of the sound in
  // frames.
  static size_t lastSound(const std::vector<float>& samples) {
    for (size_t i = samples.size(); i > 0; --i)
      if (std::fabs(samples[i - 1]) > 1e-4f) return i;
    return 0;
  }
  static size_t firstSound(const std::vector<float>& samples) {
    for (size_t i = 0; i < samples.size(); ++i)
      if (std::fabs(samples[i]) > 1e-4f) return i;
    return samples.size();
  }
  std::unique_ptr<ToneClient> recorder_;
};

TEST_F(Libmp3PortsTest, FilesOfEveryRatePlayAtTheirPitchOnThePortsTheVariableNames) {
  struct Case {
    int rate;
    int channels;
    double hz;
  } cases[] = {{44100, 1, 1000}, {48000, 2, 440}, {22050, 1, 300}, {32000, 2, 2000}};
  Library lib;
  ASSERT_TRUE(lib.complete());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    // One Library serves all cases, so each Load after the first also replaces a file that has
    // played to its end.
    ASSERT_EQ(lib.load(tone("t" + std::to_string(c.rate) + ".mp3", c.hz, -6, 0.6, c.rate, c.channels)), 0);
    recorder_->restartRecording();
    ASSERT_EQ(lib.Play(), 0);
    EXPECT_EQ(lib.WaitForCompletion(5000), 0);
    for (int channel = 0; channel < 2; ++channel) {
      const auto m = testing::measureTone(heard(channel), 48000, 2400, 12000);
      ASSERT_TRUE(m.found) << "channel " << channel;
      EXPECT_NEAR(m.hz, c.hz, c.hz * 0.005) << "channel " << channel;
      EXPECT_NEAR(dbOf(m.peak), -6.0, 0.5) << "channel " << channel;
    }
  }
}

TEST_F(Libmp3PortsTest, StopSilencesWithinAPeriodAndPlayStartsOverFromTheBeginning) {
  Library lib;
  ASSERT_TRUE(lib.complete());
  ASSERT_EQ(lib.load(tone("long.mp3", 500, -6, 4, 48000, 1)), 0);
  EXPECT_EQ(lib.Stop(), 0) << "harmless before playing";
  ASSERT_EQ(lib.Play(), 0);
  ASSERT_TRUE(waitFor([&] {
    const auto samples = heard(0);
    // Waits for 12000 frames, 250 ms of sound, which is why the position must be beyond 200 ms
    // below. On silence the test is 0 > size + 12000, so it stays false.
    return lastSound(samples) > firstSound(samples) + 12000;
  }, 5s));
  // A limit of 0 makes the call a plain query: 1 while something plays, 0 when nothing does.
  EXPECT_EQ(lib.WaitForCompletion(0), 1) << "still playing";
  EXPECT_GT(lib.GetCurrentPosition(), 200);
  // Stop came in somewhere between the two readings of the recorder's position (the test's
  // thread may be held up by the scheduler, the JACK server's cycles are not).
  const size_t beforeStop = recorder_->recordedFrames();
  ASSERT_EQ(lib.Stop(), 0);
  const size_t stoppedAt = recorder_->recordedFrames();
  // 300 ms are 14400 more frames, far beyond the two periods allowed, so sound that went on after
  // Stop would show up in the recording.
  std::this_thread::sleep_for(300ms);
  const size_t last = lastSound(heard(0));
  EXPECT_LE(last, stoppedAt + 2 * kPeriod) << "silent from the period after the one Stop came in (Stop took "
                                           << stoppedAt - beforeStop << " frames of the server's)";
  EXPECT_EQ(lib.WaitForCompletion(0), 0) << "nothing plays";
  EXPECT_EQ(lib.GetCurrentPosition(), 0) << "back at the start";
  EXPECT_EQ(lib.Stop(), 0) << "harmless when stopped";

  // Play again: from the start, and within a few periods.
  recorder_->restartRecording();
  std::this_thread::sleep_for(50ms);
  const size_t beforePlay = recorder_->recordedFrames();
  ASSERT_EQ(lib.Play(), 0);
  const size_t playedAt = recorder_->recordedFrames();
  ASSERT_TRUE(waitFor([&] { return firstSound(heard(0)) < heard(0).size(); }, 2s));
  // Four periods are 1024 frames, about 21 ms, counted from the reading taken once Play had
  // returned.
  EXPECT_LE(firstSound(heard(0)), playedAt + 4 * kPeriod) << "Play took " << playedAt - beforePlay << " frames";
  lib.Stop();
}

TEST_F(Libmp3PortsTest, PauseHoldsThePlaceAndSetPositionsMovesIt) {
  Library lib;
  ASSERT_TRUE(lib.complete());
  ASSERT_EQ(lib.load(tone("two.mp3", 500, -6, 2, 48000, 1)), 0);
  // A place set before playing is kept, and Play starts there: 2 s less 1500 ms leaves half a
  // second, 24000 frames, checked to within 2400.
  EXPECT_EQ(lib.SetPositions(1500), 0);
  EXPECT_EQ(lib.GetCurrentPosition(), 1500);
  recorder_->restartRecording();
  ASSERT_EQ(lib.Play(), 0);
  EXPECT_EQ(lib.WaitForCompletion(3000), 0);
  const auto played = heard(0);
  EXPECT_NEAR(double(lastSound(played) - firstSound(played)), 0.5 * 48000, 0.05 * 48000) << "the last half second";

  ASSERT_EQ(lib.Play(), 0) << "from the start after the end";
  ASSERT_TRUE(waitFor([&] { return lib.GetCurrentPosition() > 300; }, 3s));
  ASSERT_EQ(lib.Pause(), 0);
  const int64_t held = lib.GetCurrentPosition();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lib.GetCurrentPosition(), held);
  EXPECT_EQ(lib.WaitForCompletion(0), 0) << "paused: nothing plays";
  // Taken before Play, so the measured time cannot be shorter than the time played since.
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_EQ(lib.Play(), 0);
  int64_t position = 0;
  // The lambda stores the reading that ended the wait, and the clock is read only afterwards, so a
  // delay of the test's thread can only loosen the upper bound.
  ASSERT_TRUE(waitFor([&] { return (position = lib.GetCurrentPosition()) > held + 100; }, 3s)) << "on from the held place";
  // The place moves on with the time since Play, however long the test's thread was held up.
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count();
  EXPECT_LE(position, held + elapsedMs + 100) << "on from the held place, not from further on";
  lib.Stop();
}

TEST_F(Libmp3PortsTest, AMissingOrForeignFileFailsAndPlaysNothing) {
  Library lib;
  ASSERT_TRUE(lib.complete());
  const std::string text = root_ + "/notes.mp3";
  // The temporary stream closes at the end of the statement, so the text is on disk before Load
  // sees it.
  std::ofstream(text) << "not an mp3 file, only words\n";
  const std::string empty = root_ + "/empty.mp3";
  std::ofstream{empty};
  std::vector<int32_t> pcm(48000 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int32_t(std::sin(double(i) * 0.05) * 1e9);
  device::WavWriter writer;
  ASSERT_TRUE(writer.open(root_ + "/pcm.wav", 48000, 2, 16));
  writer.write(pcm.data(), pcm.size());
  writer.close();
  // A good file first, so that a failing Load has something to replace.
  ASSERT_EQ(lib.load(tone("good.mp3", 500, -6, 1, 48000, 1)), 0);
  // The last path is the folder itself. A failing Load must also drop the good file loaded before:
  // the duration becomes -1 and Play refuses, rather than playing the old tone.
  for (const std::string& path : {root_ + "/missing.mp3", text, empty, root_ + "/pcm.wav", root_}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(lib.load(path), -1);
    EXPECT_EQ(lib.GetDuration(), -1);
    EXPECT_EQ(lib.Play(), -1);
  }
  // Calls the export directly, as load() always passes a valid string.
  EXPECT_EQ(lib.Load(nullptr), -1);
  std::this_thread::sleep_for(300ms);
  // The recording has run since SetUp without a restart, so it covers every attempt above.
  EXPECT_EQ(lastSound(heard(0)), 0u) << "nothing sounded";
}

// A desktop with PipeWire and no JACK server: the player's JACK library is PipeWire's, the
// device's endpoints are PipeWire nodes (norixd --no-jack), and the player finds render pair 1's
// node by its JACK face and plays into it, in a host process of its own as the sound pad's.
TEST(Libmp3PipeWire, ATonePlaysIntoTheDevicesRenderNodeOnAPipeWireDesktop) {
  testing::PipewireSession session;
  ASSERT_TRUE(session.ready()) << session.logs();
  const std::string root = session.root();
  const std::string wav = root + "/device-out.wav";
  const pid_t norixd = testing::spawnProcess({NORIXD_PATH, "--runtime-dir", root + "/norixd", "--registry",
                                              root + "/registry.db", "--no-jack", "--record-output", wav},
                                             root + "/norixd.log");
  ASSERT_GT(norixd, 0);
  ASSERT_TRUE(waitFor([&] {
    return session.output({"/usr/bin/pactl", "list", "short", "sinks"}).find("norix_output.vdev1.playback_1") !=
           std::string::npos;
  }, 20s)) << testing::readFile(root + "/norixd.log");
  const std::string file = root + "/tone.mp3";
  const pid_t sounds = testing::spawnProcess({SOUNDS_PATH, "tone", "--out", file, "--hz", "1000", "--dbfs", "-6",
                                              "--seconds", "2", "--rate", "44100", "--channels", "1"},
                                             root + "/sounds.log");
  int status = 0;
  waitpid(sounds, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::readFile(root + "/sounds.log");

  // The dynamic loader reads this when a process starts, so setting it just around the spawn gives
  // the host PipeWire's JACK library while this process keeps the one it has loaded.
  setenv("LD_LIBRARY_PATH", "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack", 1);
  const pid_t host = testing::spawnProcess({EXIT_HOST_PATH, LIBMP3_PATH, file, "--to-end"}, root + "/host.log");
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_GT(host, 0);
  // The 30 s exceed the 20 s the host itself waits for the end of the file, so a player that never
  // finishes shows as exit status 1 rather than as a timeout here.
  ASSERT_TRUE(waitFor([&] { return waitpid(host, &status, WNOHANG) == host; }, 30s)) << testing::readFile(root + "/host.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "played to its end\n" << testing::readFile(root + "/host.log");
  ASSERT_EQ(testing::stopProcess(norixd), 0) << testing::readFile(root + "/norixd.log");
  EXPECT_NE(testing::readFile(root + "/norixd.log").find("\"norix_output.vdev1.playback_1\": pin 0 running"),
            std::string::npos)
      << testing::readFile(root + "/norixd.log");

  std::string error;
  const auto recorded = device::readWav(wav, &error);
  ASSERT_TRUE(recorded) << error;
  for (int channel = 0; channel < 2; ++channel) {
    const auto m = testing::measureTone(recorded->channel(uint32_t(channel)), recorded->rate, recorded->rate / 10, recorded->rate);
    ASSERT_TRUE(m.found) << "channel " << channel << ": nothing reached the device";
    EXPECT_NEAR(m.hz, 1000, 5) << "resampled from 44.1 kHz, channel " << channel;
    // The host never sets a volume, so the file's own -6 dBFS must arrive unchanged.
    EXPECT_NEAR(dbOf(m.peak), -6.0, 0.5) << "-6 dBFS at the player's full level, channel " << channel;
  }
}

// The gain is 10^(level / 2000): -600 gives 10^-0.3 = 0.501187 and -2000 gives 0.1. From -10000
// down it is exactly silent, though -9999 still gives about 1e-5, and levels above 0 are held at
// 1.
TEST(Libmp3Level, HundredthsOfADecibelGiveTheGain) {
  struct Case {
    int32_t level;
    float gain;
  } cases[] = {{-20000, 0.0f}, {-10000, 0.0f}, {-9999, 1.00115e-5f}, {-2000, 0.1f}, {-600, 0.501187f}, {0, 1.0f}, {300, 1.0f}};
  // The tolerance is relative, with 1e-9 added so that the cases with gain 0 do not end up with a
  // tolerance of zero.
  for (const Case& c : cases) EXPECT_NEAR(mp3::gainOfLevel(c.level), c.gain, c.gain * 1e-4 + 1e-9) << c.level;
}

}  // namespace
}  // namespace norix
