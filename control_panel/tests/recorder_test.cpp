// The recorder against the virtual device: norixd's sine microphone through a
// dummy JACK server into the recorder device manager. The take's names, its
// seamless pause, the scratch folder, a disk that fills, the device that
// cannot be opened, and saving as MP3 and FLAC with the encoder library and
// its log.
#include <sys/resource.h>

#include <csignal>
#include <regex>

#include "control_panel/hardware/hardware_state.h"
#include "control_panel/recorder/audio_recorder.h"
#include "control_panel/recorder/mp3_converter.h"
#include "control_panel/recorder/rec_panel.h"
#include "control_panel/recorder/record_panel.h"
#include "control_panel/tests/recorder_test_support.h"

namespace norix::panel {
namespace {

using testing::AlertLog;
using testing::pumpFor;
using testing::pumpUntil;
using testing::RecorderEnvironment;
using testing::RecorderRig;
namespace fs = std::filesystem;

// gtest takes ownership of the environment and has to know it before RUN_ALL_TESTS, which
// initialising a namespace-scope constant achieves. Nothing reads the pointer itself, hence
// maybe_unused.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RecorderEnvironment);

// These two have to agree with RecorderRig's default microphone, "sine:1000:-6", which the fixture
// below uses. The level is the sine's peak, so the RMS checks expect 3.01 dB less, -9.01 dB.
constexpr double kToneHz = 1000.0;
constexpr double kToneDb = -6.0;

std::string readText(const std::string& path) { return norix::testing::readFile(path); }
std::string logPath() { return RecorderEnvironment::programFolder() + "/log.log"; }

// The fields are joined without padding or separators: 12, 17, 10, 2, 5 gives "12" "17" "10" "2"
// "5". A name therefore cannot be split back into its fields.
TEST(RecorderTakeNames, MonthDayHourMinuteSecondWithoutLeadingZeros) {
  const struct {
    int month, day, hour, minute, second;
    const char* expected;
  } cases[] = {
      {12, 17, 10, 2, 5, "data12171025"},
      {1, 1, 0, 0, 0, "data11000"},
      {9, 30, 23, 59, 59, "data930235959"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    // tm_mon counts from 0, so December goes in as 11 and the expected "12" shows that
    // takeBaseName() adds the one back.
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(takeBaseName(t), c.expected);
  }
}

// Fractions are cut off rather than rounded, minutes run on past 59 instead of turning into hours,
// and a negative time is shown as zero.
TEST(RecorderTakeNames, ElapsedTimeAsMinutesAndSeconds) {
  const struct {
    double seconds;
    const char* expected;
    const char* why;
  } cases[] = {
      {0, "00:00", "the start"},
      {59.99, "00:59", "whole seconds, never rounded up"},
      {61, "01:01", "minutes and seconds"},
      {3600, "60:00", "an hour is sixty minutes"},
      {-1, "00:00", "nothing before the start"},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsedText(c.seconds), c.expected) << c.why;
}

// Without a JACK server nothing can be opened: the box, and no take.
TEST(RecorderDevice, NoDeviceShowsTheBoxAndStartsNoTake) {
  // Names a server that does not run, and does so before the page exists, so that whichever step
  // opens the device meets it. RecorderRig::start() overwrites the variable for the tests that
  // need a server.
  setenv("JACK_DEFAULT_SERVER", "norix-recorder-no-such-server", 1);
  {
    // Declared before the page, so the log is there when the box appears and is destroyed after
    // the page.
    AlertLog alerts;
    recPanel page;
    page.recordClicked();
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.last().first, "提示");
    EXPECT_EQ(alerts.last().second, "录音模块打开声音设备失败!");
    EXPECT_FALSE(page.isRecordingTake());
    EXPECT_FALSE(page.pauseButton().isEnabled());
    // The label is empty until a first take has run; it reads 停止 during a take and 录制 after one.
    // An empty label therefore shows that the page did not pass through the recording state.
    EXPECT_TRUE(page.recordButton().getButtonText().isEmpty());
  }
  // Follows the block so that the page is gone before the device it uses is released, the same
  // order as in RecorderPage's teardown.
  releaseRecorderDevice();
}

// A callback after the recorder's on the same manager: counts the frames the
// device delivered and keeps the first channel of all of them, so that a take
// can be checked against what the device gave the recorder.
class StreamTap : public juce::AudioIODeviceCallback {
 public:
  // The whole buffer is allocated here, so the audio callback stores samples without allocating.
  explicit StreamTap(size_t capacity) : stream_(capacity, 0.0f) {}
  // Runs on the device's audio thread while the test thread polls frames() and sound(). Once the
  // buffer is full, further samples are dropped but the count goes on, which is why the pause test
  // checks that its last count lies inside the buffer.
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const*, int, int numSamples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    // This callback is the one writer of frames_, so the position read here holds for the whole
    // block. The count moves on after the samples are stored.
    const size_t at = size_t(frames_.load());
    // A block without input leaves zeros in the buffer but still advances the count, so an index
    // into stream_ stays equal to the device's frame count.
    if (numInputs > 0 && inputs[0] != nullptr) {
      for (int i = 0; i < numSamples; ++i) {
        if (at + size_t(i) < stream_.size()) stream_[at + size_t(i)] = inputs[0][i];
        // The -6 dB sine peaks at about 0.5, well over 0.1, while silence stays under it. Once
        // set, the flag stays set.
        sound_ = sound_ || std::fabs(inputs[0][i]) > 0.1f;
      }
    }
    frames_ += numSamples;
  }
  void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
  void audioDeviceStopped() override {}
  juce::int64 frames() const { return frames_.load(); }
  bool sound() const { return sound_.load(); }
  // The vector has no lock or atomic of its own: read it after removeAudioCallback() has ended the
  // writes, as the pause test does.
  const std::vector<float>& stream() const { return stream_; }

 private:
  std::vector<float> stream_;
  std::atomic<juce::int64> frames_{0};
  std::atomic<bool> sound_{false};
};

// True when take[from, from + n) is the stream's [at, at + n) to 16-bit precision.
bool sameSamples(const std::vector<float>& take, size_t from, const std::vector<float>& stream, juce::int64 at, size_t n) {
  // The sign is tested before the cast to size_t, because findInStream() may pass a guess minus
  // one period that is below zero. A range reaching past either end counts as a mismatch, not as
  // an error.
  if (at < 0 || size_t(at) + n > stream.size() || from + n > take.size()) return false;
  // The tolerance of 1.5 steps of 16 bits, about 0.00005, covers conversion to integers and back.
  // A shift of one frame is far larger: this sine moves by up to 0.065 between neighbouring
  // frames.
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(take[from + i] - stream[size_t(at) + i]) > 1.5f / 32768) return false;
  return true;
}

// Of the frame counts one period either side of `guess`, the one where the
// stream holds take[from, from + n); -1 when none does.
juce::int64 findInStream(const std::vector<float>& take, size_t from, size_t n, const std::vector<float>& stream,
                         juce::int64 guess, juce::int64 period) {
  // The tap's count advances in whole blocks, so a request made between two readings can be off by
  // a block. The sine tells the candidates apart: at 48 kHz a cycle is 48 frames, and 256 frames
  // are five cycles and a third, so a neighbouring candidate is out of phase.
  for (juce::int64 at : {guess, guess - period, guess + period})
    if (sameSamples(take, from, stream, at, n)) return at;
  return -1;
}

// gtest builds a new fixture for each test, so each one gets a JACK server, a norixd and a folder
// of its own.
class RecorderOnDevice : public ::testing::Test {
 protected:
  // The rig comes first because start() sets JACK_DEFAULT_SERVER and returns once the device's
  // client accepts connections; the recorder's manager can then find it. If the ASSERT fails,
  // gtest skips the test body but still calls TearDown().
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(rig_.start(why)) << why;
    setDeviceType("R700");
    RecorderEnvironment::setEncoderPresent(true);
  }
  // The recorder's device is released while the JACK server still runs, and the server is stopped
  // last. Clearing the device type keeps the model from reaching the next test through global
  // state.
  void TearDown() override {
    releaseRecorderDevice();
    setDeviceType("");
    rig_.stop();
  }

  std::string takeFolder() const { return RecorderEnvironment::programFolder() + "/wav"; }

  RecorderRig rig_;
};

TEST_F(RecorderOnDevice, TheManagerOpensTheDevicesFirstPairs) {
  juce::AudioDeviceManager& devices = recorderDeviceManager();
  const auto setup = devices.getAudioDeviceSetup();
  // The rig looks up the capture client by itself, through its probe, so the name comes from the
  // JACK server and not from the manager under test. The playback name is derived from it by
  // swapping the " capture" ending.
  EXPECT_EQ(setup.inputDeviceName.toStdString(), rig_.client()) << "\"*R700*\" finds the device's capture client";
  EXPECT_EQ(setup.outputDeviceName.toStdString(), rig_.playbackClient()) << "and its playback client";
  ASSERT_NE(devices.getCurrentAudioDevice(), nullptr);
  EXPECT_EQ(devices.getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);
  EXPECT_EQ(devices.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 2);
  // JUCE's client takes capture pair 1 and feeds render pair 1.
  const auto capture1 = rig_.connections(rig_.client() + ":capture_1");
  // Exactly one connection is expected, which works because the rig's probe disconnects from this
  // port at the end of start().
  ASSERT_EQ(capture1.size(), 1u);
  EXPECT_NE(capture1[0].find(":in_1"), std::string::npos) << capture1[0];
  EXPECT_EQ(rig_.connections(rig_.client() + ":capture_2").size(), 1u);
  EXPECT_EQ(rig_.connections(rig_.playbackClient() + ":playback_1").size(), 1u);
  EXPECT_EQ(rig_.connections(rig_.playbackClient() + ":playback_2").size(), 1u);

  // Closing drops the device but keeps the manager object, so the reference taken above stays
  // valid through closing and reopening.
  closeRecorderDevice();
  EXPECT_EQ(devices.getCurrentAudioDevice(), nullptr);
  reopenRecorderDevice();
  EXPECT_NE(devices.getCurrentAudioDevice(), nullptr) << "opened again the same way";
  EXPECT_EQ(devices.getAudioDeviceSetup().inputDeviceName.toStdString(), rig_.client());
}

// The recorder and the tap hang on the same manager and receive the same blocks. The tap's frame
// counts, read around start, pause, resume and stop, say where in its copy of the stream the
// take's two parts must be found.
TEST_F(RecorderOnDevice, PauseIsSeamlessInTheWavAndTheFlacTake) {
  juce::AudioDeviceManager& devices = recorderDeviceManager();
  juce::AudioFormatManager formats;
  juce::AudioThumbnailCache cache(1);
  juce::AudioThumbnail thumbnail(512, formats, cache);
  AudioRecorder recorder(thumbnail);
  // Room for 30 seconds, or 1,440,000 frames; the test needs a little over five seconds of stream.
  StreamTap tap(size_t(48000) * 30);
  devices.addAudioCallback(&recorder);
  devices.addAudioCallback(&tap);
  // Waits for the sine before the take starts. Silence would match at any offset, and the
  // comparisons with the stream below would then prove nothing.
  ASSERT_TRUE(pumpUntil([&] { return tap.sound(); })) << "the sine reaches the recorder";
  EXPECT_EQ(recorder.sampleRate(), 48000.0);

  const juce::File wav(juce::String(takeFolder() + "/take.wav")), flac(juce::String(takeFolder() + "/take.flac"));
  // Read just before the request, while the audio thread keeps running: a block may pass between
  // the two. The same holds for the other three counts, so the checks allow a period.
  const juce::int64 started = tap.frames();
  ASSERT_TRUE(recorder.startRecording(wav, flac));
  EXPECT_TRUE(recorder.isRecording());
  pumpFor(1500);
  const juce::int64 paused = tap.frames();
  recorder.setPaused(true);
  // Lets blocks handed over before the pause reach the thumbnail, so that its length has settled
  // when it is taken as the reference.
  pumpFor(300);
  const double pausedLength = thumbnail.getTotalLength();
  // Two seconds of the stream, by the stream's own count: a server held up by the scheduler
  // delivers less than the time that passed.
  ASSERT_TRUE(pumpUntil([&] { return tap.frames() >= paused + juce::int64(2 * 48000); }, 20000));
  EXPECT_EQ(thumbnail.getTotalLength(), pausedLength) << "the waveform stands still while paused";
  const juce::int64 resumed = tap.frames();
  recorder.setPaused(false);
  pumpFor(1500);
  const juce::int64 stopped = tap.frames();
  recorder.stop();
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_FALSE(recorder.isPaused());
  // With the tap removed, the audio thread no longer writes the stream, and this thread may read
  // it.
  devices.removeAudioCallback(&tap);
  devices.removeAudioCallback(&recorder);
  // Beyond the buffer's end the tap counts frames without keeping them, so the comparisons below
  // need the last count to lie inside.
  ASSERT_LT(size_t(stopped), tap.stream().size());

  const juce::int64 period = rig_.period();
  // About 1.5 s before the pause and 1.5 s after it, some 144,000 frames; the 96,000 or more that
  // passed in between are not part of it.
  const juce::int64 expected = (paused - started) + (stopped - resumed);
  const testing::Audio w = testing::readAudio(wav.getFullPathName().toStdString());
  const testing::Audio f = testing::readAudio(flac.getFullPathName().toStdString());
  ASSERT_TRUE(w.ok && f.ok);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(f.bits, 16);
  ASSERT_EQ(w.channels.size(), 2u);
  ASSERT_EQ(f.channels.size(), 2u);
  EXPECT_EQ(recorder.framesDropped(), 0) << "no writer's buffer ran full";
  EXPECT_EQ(juce::int64(w.frames()), recorder.framesWritten()) << "every block handed over reached the file";
  EXPECT_NEAR(double(w.frames()), double(expected), double(period))
      << "the recorded time minus the pause, to a JACK period (" << (resumed - paused) << " frames paused)";
  // Makes sure there was a real pause to leave out: 91,200 frames, a little under the 96,000
  // waited for.
  EXPECT_GT(resumed - paused, juce::int64(1.9 * 48000));
  // Fatal, since the comparison below is of whole vectors. That one is exact, with no tolerance:
  // FLAC is lossless, so both files must decode to the same 16-bit values.
  ASSERT_EQ(w.frames(), f.frames());
  for (size_t c = 0; c < 2; ++c)
    EXPECT_TRUE(w.channels[c] == f.channels[c]) << "the WAV and the FLAC take hold the same samples, channel " << c;

  // The take is what the device delivered before the pause followed at once by
  // what it delivered after it: the pause leaves no gap, and nothing is lost
  // or doubled at its edges.
  const std::vector<float>& take = w.channels[0];
  // 1024 frames, about 21 cycles of the sine: long enough to fix the phase, short enough to lie
  // wholly on one side of the splice.
  const size_t probe = size_t(4 * period);
  const juce::int64 first = findInStream(take, 0, probe, tap.stream(), started, period);
  ASSERT_GE(first, 0) << "the take begins where the start was asked for";
  juce::int64 splice = -1, after = -1;
  // The pause may take effect a block earlier or later than the count says, so three lengths are
  // tried for the first part. With first = 25600 and paused = 97536 they are 71936, 71680 and
  // 72192 frames.
  for (juce::int64 length : {paused - first, paused - first - period, paused - first + period}) {
    // Drops lengths that are not positive, before the cast to size_t, and those that leave less
    // than a probe of the take behind them.
    if (length <= 0 || size_t(length) + probe > take.size()) continue;
    const juce::int64 at = findInStream(take, size_t(length), probe, tap.stream(), resumed, period);
    // Both sides must fit for the same length: the frames from the splice on match the stream near
    // the resume, and everything before it matches the stream without a break from the take's
    // start.
    if (at >= 0 && sameSamples(take, 0, tap.stream(), first, size_t(length))) {
      splice = length;
      after = at;
      break;
    }
  }
  ASSERT_GE(splice, 0) << "the take is the stream up to the pause, then the stream from its end";
  EXPECT_TRUE(sameSamples(take, size_t(splice), tap.stream(), after, take.size() - size_t(splice))) << "to the stop";
  // first + splice is where the stream stood at the pause and after is where the take goes on, so
  // the difference is the number of frames left out.
  EXPECT_GT(after - (first + splice), juce::int64(1.9 * 48000)) << "the pause is left out";
  const auto tone = norix::testing::measureTone(take, 48000, 0, take.size() - testing::firstSound(take) - 1);
  EXPECT_NEAR(tone.hz, kToneHz, 2.0);
  // A pause written as silence would show here too: two silent seconds in five lower the RMS by
  // about 2.2 dB, well over the tolerance.
  EXPECT_NEAR(testing::rmsDb(take, 0, take.size()), kToneDb - 3.01, 0.5);
  EXPECT_NEAR(thumbnail.getTotalLength(), double(w.frames()) / 48000, 0.1) << "the waveform holds the take";
}

// A page on the rig, its take names from 17 December 10:02:05.
class RecorderPage : public RecorderOnDevice {
 protected:
  void SetUp() override {
    RecorderOnDevice::SetUp();
    // An ASSERT in the base SetUp() returns from that function alone, so the failure has to be
    // checked here before a page is built on a rig that did not start.
    if (HasFatalFailure()) return;
    page_ = std::make_unique<recPanel>();
    page_->setClock(testing::december17);
    page_->setBounds(0, 0, 468, 243);
  }
  void TearDown() override {
    // The page goes before the base class releases the recorder device and stops the server.
    page_.reset();
    RecorderOnDevice::TearDown();
  }

  // Records `ms` of the sine and stops.
  void recordTake(int ms) {
    // The same click starts and stops a take, so the state is checked after both. A failed ASSERT
    // leaves this helper but not the test that called it.
    page_->recordClicked();
    ASSERT_TRUE(page_->isRecordingTake());
    pumpFor(ms);
    page_->recordClicked();
    ASSERT_FALSE(page_->isRecordingTake());
  }

  std::unique_ptr<recPanel> page_;
};

TEST_F(RecorderPage, ATakeGoesThroughTheStatesAndAnewOneEmptiesTheScratchFolder) {
  // Leftovers: another file, one in a subfolder, and a link to a folder elsewhere that must not be followed.
  const std::string folder = takeFolder();
  // Lies outside the take folder and is reachable from it through the link alone, so losing
  // keep.txt would mean that the emptying had followed the link.
  const std::string outside = RecorderEnvironment::scratch() + "/outside";
  fs::create_directories(folder + "/old");
  fs::create_directories(outside);
  std::ofstream(folder + "/stray.txt") << "x";
  std::ofstream(folder + "/old/older.wav") << "x";
  std::ofstream(outside + "/keep.txt") << "x";
  fs::create_directory_symlink(outside, folder + "/elsewhere");

  EXPECT_TRUE(page_->recordButton().isEnabled());
  EXPECT_FALSE(page_->pauseButton().isEnabled());
  EXPECT_FALSE(page_->playButton().isEnabled());
  EXPECT_FALSE(page_->saveButton().isEnabled());
  EXPECT_TRUE(page_->recordButton().getButtonText().isEmpty());

  page_->recordClicked();
  ASSERT_TRUE(page_->isRecordingTake());
  EXPECT_EQ(page_->wavTake().getFullPathName().toStdString(), folder + "/data12171025.wav");
  EXPECT_EQ(page_->flacTake().getFullPathName().toStdString(), folder + "/data12171025.flac");
  EXPECT_EQ(page_->recordButton().getButtonText(), juce::String::fromUTF8("停止"));
  EXPECT_EQ(&page_->recordImages(), &images::kRecordStopButton);
  EXPECT_TRUE(page_->pauseButton().isEnabled());
  EXPECT_FALSE(page_->saveButton().isEnabled());
  EXPECT_FALSE(page_->playButton().isEnabled());
  EXPECT_TRUE(page_->liveThumbnail().isVisible());
  EXPECT_FALSE(page_->fileThumbnail().isVisible());
  EXPECT_FALSE(fs::exists(folder + "/stray.txt"));
  EXPECT_FALSE(fs::exists(folder + "/old/older.wav"));
  // exists() follows links and would also be false for a link whose target is gone. The check of
  // keep.txt on the next line rules that out.
  EXPECT_FALSE(fs::exists(folder + "/elsewhere")) << "the link itself goes";
  EXPECT_TRUE(fs::exists(outside + "/keep.txt")) << "what it pointed to stays";

  pumpFor(600);
  EXPECT_TRUE(pumpUntil([&] { return page_->elapsed() == "00:00"; }, 1000)) << "the time recorded so far";
  page_->pauseClicked();
  EXPECT_TRUE(page_->isPaused());
  EXPECT_EQ(&page_->pauseImages(), &images::kResumeButton);
  pumpFor(300);
  page_->pauseClicked();
  EXPECT_FALSE(page_->isPaused());
  EXPECT_EQ(&page_->pauseImages(), &images::kPauseButton);
  pumpFor(600);
  // Stopping from the paused state must clear the pause as well: the flag, the button's picture
  // and its enabled state are checked below.
  page_->pauseClicked();  // stopped while paused
  page_->recordClicked();

  EXPECT_FALSE(page_->isRecordingTake());
  EXPECT_FALSE(page_->isPaused());
  EXPECT_EQ(page_->recordButton().getButtonText(), juce::String::fromUTF8("录制"));
  EXPECT_EQ(&page_->recordImages(), &images::kRecordStartButton);
  EXPECT_EQ(&page_->pauseImages(), &images::kPauseButton);
  EXPECT_FALSE(page_->pauseButton().isEnabled());
  EXPECT_TRUE(page_->playButton().isEnabled());
  EXPECT_TRUE(page_->saveButton().isEnabled());
  EXPECT_FALSE(page_->liveThumbnail().isVisible());
  EXPECT_TRUE(page_->fileThumbnail().isVisible());
  EXPECT_TRUE(page_->fileThumbnail().hasTake());
  // Two stretches of 0.6 s. The 0.3 s pause between them would make it 1.5 s, which is outside the
  // tolerance of 0.15 s.
  EXPECT_NEAR(page_->transport().getLengthInSeconds(), 1.2, 0.15) << "the FLAC take is loaded for playback";

  EXPECT_EQ(page_->elapsed(), "00:01") << "the take's length once it is stopped";
  page_->playClicked();
  EXPECT_TRUE(page_->isPlaying());
  EXPECT_EQ(page_->playButton().getButtonText(), juce::String::fromUTF8("停止")) << "播放 becomes a stop button";
  EXPECT_EQ(&page_->playImages(), &images::kRecordStopButton);
  ASSERT_TRUE(pumpUntil([&] { return page_->transport().getCurrentPosition() > 0.2; }, 3000)) << "it plays";
  // The display changes from the take's length, "00:01", to the playing position, which is still
  // under a second.
  EXPECT_TRUE(pumpUntil([&] { return page_->elapsed() == "00:00"; }, 1000)) << "the time played so far";
  page_->playClicked();
  EXPECT_FALSE(page_->isPlaying());
  EXPECT_EQ(&page_->playImages(), &images::kPlayButton) << "stopped: 播放 again";
  EXPECT_TRUE(page_->playButton().getButtonText().isEmpty());
  page_->playClicked();
  // No click this time: the page has to notice the end of the 1.2 s take by itself while messages
  // are pumped.
  EXPECT_TRUE(pumpUntil([&] { return !page_->isPlaying() && &page_->playImages() == &images::kPlayButton; }, 5000))
      << "played to its end: 播放 again";

  // A second take at another time replaces the first.
  page_->setClock([] {
    // Moving the seconds from 5 to 9 changes the name to data12171029. With the same name, the new
    // files would hide whether the old ones were deleted.
    std::tm t = testing::december17();
    t.tm_sec = 9;
    return t;
  });
  // Kept before the next take starts, because wavTake() names the new file from then on.
  const std::string first = page_->wavTake().getFullPathName().toStdString();
  recordTake(300);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(folder + "/data12171025.flac"));
  EXPECT_TRUE(fs::exists(folder + "/data12171029.wav"));

  // The page's end deletes its take.
  const std::string last = page_->flacTake().getFullPathName().toStdString();
  // The fixture's teardown resets the pointer again, which does nothing once it is empty.
  page_.reset();
  EXPECT_FALSE(fs::exists(last));
  EXPECT_FALSE(fs::exists(folder + "/data12171029.wav"));
}

TEST_F(RecorderPage, TheDeviceLostEndsARunningTake) {
  record_panel panel;
  panel.recorder().setClock(testing::december17);
  // Called with no take running, it must leave the page as it was and not enter the stopped state,
  // where 播放 is enabled.
  panel.stopRecordingIfActive();
  EXPECT_FALSE(panel.recorder().playButton().isEnabled()) << "nothing to stop: nothing changes";
  panel.recorder().recordClicked();
  ASSERT_TRUE(panel.recorder().isRecordingTake());
  pumpFor(300);
  panel.stopRecordingIfActive();
  EXPECT_FALSE(panel.recorder().isRecordingTake());
  EXPECT_TRUE(panel.recorder().saveButton().isEnabled());
  EXPECT_GT(testing::readAudio(panel.recorder().wavTake().getFullPathName().toStdString()).frames(), 0u);
}

TEST_F(RecorderPage, ATakeThatCannotBeCreatedIsSaidAndNotShownAsRunning) {
  // The scratch folder's place is taken by a file: no take can be written there.
  fs::remove_all(takeFolder());
  std::ofstream(takeFolder()) << "not a folder";
  AlertLog alerts;
  page_->recordClicked();
  // The folder is put back before the first ASSERT, which could end the test and leave a plain
  // file in its place for later tests.
  fs::remove(takeFolder());
  fs::create_directories(takeFolder());
  ASSERT_EQ(alerts.alerts.size(), 1u);
  EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"提示", "录音模块创建录音文件失败!"}));
  EXPECT_FALSE(page_->isRecordingTake());
  EXPECT_FALSE(page_->pauseButton().isEnabled());
  EXPECT_FALSE(page_->saveButton().isEnabled());
  EXPECT_TRUE(page_->recordButton().getButtonText().isEmpty());

  // A different case from the one above: now nothing stands in the folder's place, so recording
  // can create it.
  fs::remove_all(takeFolder());
  page_->recordClicked();
  EXPECT_TRUE(page_->isRecordingTake()) << "a missing scratch folder is made";
  page_->recordClicked();
}

TEST_F(RecorderPage, ADiskThatFillsStopsTheTakeAndKeepsWhatWasWritten) {
  AlertLog alerts;
  // The files may grow to 300 kB: about 1.5 s of the WAV take.
  constexpr rlim_t kLimit = 300 * 1024;
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. When it is ignored, the
  // write fails with EFBIG instead, and that is the error the recorder has to handle.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // Only the soft limit is lowered; with the hard limit untouched, the process may raise it again
  // afterwards. The limit applies to all files this process writes, so it is in force no longer
  // than the take.
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  page_->recordClicked();
  const bool stopped = pumpUntil([&] { return !page_->isRecordingTake(); }, 6000);
  // Limit and signal handler are restored before the next ASSERT, so a failure does not leave them
  // changed for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(stopped) << "the take stops by itself";
  ASSERT_EQ(alerts.alerts.size(), 1u);
  EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"提示", "录音文件写入失败,录音已停止!"}));

  const testing::Audio w = testing::readAudio(page_->wavTake().getFullPathName().toStdString());
  ASSERT_TRUE(w.ok) << "the WAV take stays readable";
  EXPECT_GT(w.frames(), size_t(48000));
  // A frame is two channels of 16 bits, 4 bytes, after a 44-byte header: the limit of 307,200
  // bytes leaves room for 76,789 frames, about 1.6 s.
  EXPECT_LE(w.frames() * 4 + 44, size_t(kLimit));
  const size_t first = testing::firstSound(w.channels[0]);
  EXPECT_NEAR(norix::testing::measureTone(w.channels[0], 48000, first, 48000).hz, kToneHz, 2.0)
      << "what was written is the sine";
  EXPECT_LT(testing::firstSound(w.channels[0], 0.01f), size_t(4800));
  // Looks at the last 1024 frames alone. If half of them were zeros, their RMS would fall by the 3
  // dB allowed here; more zeros fail the check.
  EXPECT_GT(testing::rmsDb(w.channels[0], w.frames() - 1024, w.frames()), kToneDb - 3.01 - 3)
      << "no silence at the end, where a header claiming frames the file lacks would read zeros";
  EXPECT_TRUE(page_->saveButton().isEnabled()) << "what was written can be saved";
  const testing::Audio f = testing::readAudio(page_->flacTake().getFullPathName().toStdString());
  EXPECT_TRUE(f.ok);
  EXPECT_GT(f.frames(), size_t(48000)) << "the FLAC take is finished with what it holds";
}

// --- saving ------------------------------------------------------------------------------

// The chooser 保存 opens, as the user meets it.
juce::Component* findChild(juce::Component& parent, const std::function<bool(juce::Component&)>& is) {
  // Depth first, with the parent itself tested before its children; returns the first match, or
  // null when the tree has none.
  if (is(parent)) return &parent;
  for (juce::Component* child : parent.getChildren())
    if (juce::Component* found = findChild(*child, is)) return found;
  return nullptr;
}

TEST_F(RecorderPage, TheSaveChooserProposesTheTakesNameInTheMusicOrDocumentsFolder) {
  recordTake(300);
  const std::string home = RecorderEnvironment::scratch() + "/home";
  const struct {
    const char* make;
    const char* offered;
    const char* why;
  } cases[] = {
      {nullptr, "", "neither folder: the home folder, never a folder that does not exist"},
      {"/Documents", "/Documents", "no music folder: the documents"},
      {"/Music", "/Music", "the music folder first"},
  };
  // The rows build on one another: Documents still exists when Music is added, so the last row
  // shows which of the two is preferred. Reordering them would change what they prove.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.make != nullptr) fs::create_directories(home + c.make);
    page_->saveClicked();
    juce::Component* dialog = nullptr;
    // The dialog may appear only after messages have run, so the test pumps until there is a modal
    // component and keeps the pointer.
    ASSERT_TRUE(pumpUntil([&] { return (dialog = juce::Component::getCurrentlyModalComponent()) != nullptr; }, 3000));
    auto* browser = dynamic_cast<juce::FileBrowserComponent*>(
        findChild(*dialog, [](juce::Component& x) { return dynamic_cast<juce::FileBrowserComponent*>(&x) != nullptr; }));
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->getRoot().getFullPathName().toStdString(), fs::weakly_canonical(home + c.offered).string());
    EXPECT_EQ(browser->getSelectedFile(0).getFileName(), "data12171025.mp3") << "the take's own name";
    for (const char* text : {"保存", "取消", "文件名:"}) {
      const juce::String wanted = juce::String::fromUTF8(text);
      EXPECT_NE(findChild(*dialog,
                          [&](juce::Component& x) {
                            if (auto* b = dynamic_cast<juce::Button*>(&x)) return b->getButtonText() == wanted;
                            if (auto* l = dynamic_cast<juce::Label*>(&x)) return l->getText() == wanted;
                            return false;
                          }),
                nullptr)
          << text;
    }
    testing::saveScreenshot(*dialog, "recorder_save_chooser.png");
    // Closes the dialog with result 0, JUCE's value for a cancelled one, and pumps so that the
    // closing is carried out before the next row opens another.
    dialog->exitModalState(0);
    pumpFor(50);
  }
  fs::remove_all(home + "/Music");
  fs::remove_all(home + "/Documents");
}

// The ending decides the format regardless of case, and a name without one gets .mp3: "/plain"
// becomes "/plain.mp3", while "/Take.FLAC" keeps its spelling and is copied.
TEST_F(RecorderPage, SavingConvertsToMp3OrCopiesTheFlacTakeByTheChosenName) {
  recordTake(1200);
  const std::string desktop = RecorderEnvironment::desktop();
  const struct {
    const char* chosen;
    const char* written;  // what appears
    bool mp3;
  } cases[] = {
      {"/song.mp3", "/song.mp3", true},
      {"/LOUD.MP3", "/LOUD.MP3", true},
      {"/plain", "/plain.mp3", true},
      {"/take.flac", "/take.flac", false},
      {"/Take.FLAC", "/Take.FLAC", false},
      {"/中文名字.mp3", "/中文名字.mp3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    // A new log for each row, so that the count of one box belongs to this save.
    AlertLog alerts;
    page_->saveTo(juce::String::fromUTF8((desktop + c.chosen).c_str()));
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"消息", "保存成功!"}));
    const std::string written = desktop + c.written;
    ASSERT_TRUE(fs::exists(written));
    if (c.mp3) {
      const norix::testing::DecodedMp3 mp3 = norix::testing::decodeMp3(written);
      ASSERT_TRUE(mp3.ok);
      // 57,600 frames, give or take 7,200, which leaves room for the take's timing and the padding
      // MP3 encoding adds. The tone is then measured from frame 2400, 50 ms in, past the encoder's
      // start.
      EXPECT_NEAR(double(mp3.frames()), 1.2 * 48000, 0.15 * 48000);
      const auto tone = norix::testing::measureTone(mp3.channel(0), 48000, 2400, mp3.frames() / 2);
      EXPECT_NEAR(tone.hz, kToneHz, 2.0);
    } else {
      EXPECT_EQ(readText(written), readText(page_->flacTake().getFullPathName().toStdString())) << "a copy";
    }
  }
}

TEST_F(RecorderPage, TheLogGetsTheDocumentedLinesForEveryConversion) {
  recordTake(300);
  // The converter appends to its log, so the file must be gone for the pattern to match the whole
  // text.
  fs::remove(logPath());
  const std::string out = RecorderEnvironment::desktop() + "/log-check.mp3";
  const std::string in = page_->wavTake().getFullPathName().toStdString();
  ASSERT_EQ(Mp3Converter(juce::String::fromUTF8(in.c_str()), juce::String::fromUTF8(out.c_str())).convert(), 0);
  const std::string loaded = readText(logPath());
  // The paths are inserted as part of the pattern, so their dots match any character. The "fail?"
  // lines are questions that are logged on success too; the values after them give the answer.
  const std::regex success(
      "=====================================================\r\n"
      "load mp3.dll fail\\?lasterror:00000000\r\n"
      "loadlibrary return:[0-9A-F]{8,16}\r\n"
      "mp3,convert fail\\?,detect config return value:0,time is:\\d{4}-\\d{1,2}-\\d{1,2},\\d{1,2}:\\d{1,2}:\\d{1,2}\r\n"
      "infile:\r\n" + in + "\r\n"
      "outfile:\r\n" + out + "\r\nmp3,convert ok\r\n");
  EXPECT_TRUE(std::regex_match(loaded, success)) << loaded;
  // The pattern above would accept eight zeros as the library's handle, which is what a failed
  // load prints, so that is excluded here.
  EXPECT_EQ(loaded.find("loadlibrary return:00000000"), std::string::npos);

  // A WAV the encoder cannot read: detection fails and says so.
  const std::string notWav = RecorderEnvironment::scratch() + "/not.wav";
  std::ofstream(notWav) << "text";
  EXPECT_EQ(Mp3Converter(juce::String(notWav), juce::String(out + "2")).convert(), -1);
  const std::string both = readText(logPath());
  // rfind() with position 0 can match at the very start alone, so this asks whether the log still
  // begins with the earlier text.
  EXPECT_EQ(both.rfind(loaded, 0), 0u) << "appended";
  EXPECT_NE(both.find("detect config return value:-3,"), std::string::npos) << both;
  // 22 is the length of the expected ending: 18 characters of text and two CR LF pairs.
  EXPECT_EQ(both.substr(both.size() - 22), "\r\nmp3,convert failed\r\n") << "the outcome follows the question";

  // Without the library: the load-failure lines and nothing else.
  RecorderEnvironment::setEncoderPresent(false);
  EXPECT_EQ(Mp3Converter(juce::String(in), juce::String(out + "3")).convert(), -1);
  // Put back before the checks, so that the tests after this one find the encoder whatever the
  // outcome.
  RecorderEnvironment::setEncoderPresent(true);
  // What the third conversion added: everything past the length the log had before it.
  const std::string third = readText(logPath()).substr(both.size());
  EXPECT_EQ(third,
            "=====================================================\r\n"
            "load mp3.dll fail?lasterror:00000002\r\n"
            "loadlibrary return:00000000\r\n")
      << "ENOENT, the missing file";
}

TEST_F(RecorderPage, FailedSavesShowTheirBoxAndLeaveNothingHalfWritten) {
  recordTake(600);
  const std::string desktop = RecorderEnvironment::desktop();
  const std::string mp3Failed = "保存mp3文件失败，您的系统可能存在系统文件缺失。您可以选择保存为Flac格式（文件名加上.flac后缀），或者联系Velmo客服！";
  {
    SCOPED_TRACE("no encoder library");
    RecorderEnvironment::setEncoderPresent(false);
    AlertLog alerts;
    page_->saveTo(juce::String(desktop + "/nolib.mp3"));
    RecorderEnvironment::setEncoderPresent(true);
    EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"错误", mp3Failed}));
    EXPECT_FALSE(fs::exists(desktop + "/nolib.mp3"));
  }
  {
    SCOPED_TRACE("a folder that cannot be written: the path runs through a file");
    // Opening a path that goes through a regular file fails whatever the user's rights, unlike a
    // folder without write permission, which root could still write to.
    std::ofstream(desktop + "/a-file") << "x";
    AlertLog alerts;
    page_->saveTo(juce::String(desktop + "/a-file/x.mp3"));
    EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"错误", mp3Failed}));
    page_->saveTo(juce::String(desktop + "/a-file/x.flac"));
    EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"消息", "保存失败!"}));
  }
  {
    SCOPED_TRACE("a full disk: /dev/full");
    AlertLog alerts;
    // /dev/full opens normally and fails on writing with ENOSPC, so the write results have to be
    // checked to get -1. The converter is called directly because saveTo() would add .mp3 to a
    // name without an ending.
    EXPECT_EQ(Mp3Converter(page_->wavTake().getFullPathName(), "/dev/full").convert(), -1)
        << "a write that fails is no success";
  }
  {
    // The same target is saved to twice, first without the encoder and then with it: the old text
    // must survive the failure and be replaced by the success.
    SCOPED_TRACE("a file being replaced stays when the conversion fails");
    std::ofstream(desktop + "/old.mp3") << "the earlier export";
    std::ofstream(desktop + "/old.flac") << "the earlier flac";
    RecorderEnvironment::setEncoderPresent(false);
    AlertLog alerts;
    page_->saveTo(juce::String(desktop + "/old.mp3"));
    RecorderEnvironment::setEncoderPresent(true);
    EXPECT_EQ(alerts.last().first, "错误");
    EXPECT_EQ(readText(desktop + "/old.mp3"), "the earlier export");
    page_->saveTo(juce::String(desktop + "/old.mp3"));
    EXPECT_EQ(alerts.last(), (std::pair<std::string, std::string>{"消息", "保存成功!"}));
    EXPECT_TRUE(norix::testing::decodeMp3(desktop + "/old.mp3").ok) << "replaced once the new one is complete";
    page_->saveTo(juce::String(desktop + "/old.flac"));
    EXPECT_EQ(readText(desktop + "/old.flac"), readText(page_->flacTake().getFullPathName().toStdString()));
    size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(desktop)) {
      const std::string name = entry.path().filename().string();
      // Adds one for a name containing ".old" or "temp". The exports old.mp3 and old.flac do not
      // count, as their dot comes after "old".
      leftovers += name.find(".old") != std::string::npos || name.find("temp") != std::string::npos;
    }
    EXPECT_EQ(leftovers, 0u) << "no set-aside or temporary file stays";
  }
}

}  // namespace
}  // namespace norix::panel
