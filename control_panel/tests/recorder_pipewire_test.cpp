// The recorder on a desktop with PipeWire and no JACK server: JUCE's JACK device type runs on
// PipeWire's JACK library (ctest starts this binary with it first on LD_LIBRARY_PATH), the
// device's endpoints are PipeWire nodes (norixd --no-jack, in a private PipeWire session), and
// "*R700*" finds the capture node's JACK face, whose microphone tone the recorder hears.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "control_panel/hardware/hardware_state.h"
#include "control_panel/recorder/recorder_device.h"
#include "control_panel/tests/recorder_test_support.h"
#include "host/tests/pipewire_test_support.h"

namespace norix::panel {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using testing::RecorderEnvironment;

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RecorderEnvironment);

// What the recorder's device hands its callbacks, channel by channel.
class Tap : public juce::AudioIODeviceCallback {
 public:
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const*, int, int numSamples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    for (int c = 0; c < std::min(numInputs, 2); ++c)
      if (inputs[c] != nullptr)
        for (int i = 0; i < numSamples && heard_[c].size() < kFrames; ++i) heard_[c].push_back(inputs[c][i]);
    full_ = heard_[0].size() >= kFrames && heard_[1].size() >= kFrames;
  }
  void audioDeviceAboutToStart(juce::AudioIODevice*) override {
    // Sized before the stream starts: the callback never allocates.
    for (auto& channel : heard_) channel.reserve(kFrames);
  }
  void audioDeviceStopped() override {}
  bool full() const { return full_.load(); }
  const std::vector<float>& heard(int channel) const { return heard_[channel]; }

  static constexpr size_t kFrames = 48000 * 2;

 private:
  std::vector<float> heard_[2];
  std::atomic<bool> full_{false};
};

TEST(RecorderOnPipeWire, TheManagerFindsTheCaptureNodeAndHearsTheMicrophone) {
  const char* library = std::getenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(library != nullptr && std::string(library).find("pipewire-0.3/jack") != std::string::npos)
      << "runs with PipeWire's JACK library";
  norix::testing::PipewireSession session;
  ASSERT_TRUE(session.ready()) << session.logs();
  const std::string root = session.root();
  const pid_t norixd =
      norix::testing::spawnProcess({NORIXD_PATH, "--runtime-dir", root + "/norixd", "--registry", root + "/registry.db",
                                    "--no-jack", "--mic", "sine:1000:-6"},
                                   root + "/norixd.log");
  ASSERT_GT(norixd, 0);
  // The nodes come one by one: the manager looks once both it is to choose are there.
  const auto listed = [&](const char* what, const char* node) {
    return session.output({"/usr/bin/pactl", "list", "short", what}).find(node) != std::string::npos;
  };
  ASSERT_TRUE(norix::testing::waitFor([&] {
    return listed("sources", "norix_input.vdev1.capture_1") && listed("sinks", "norix_output.vdev1.playback_1");
  }, 20s)) << norix::testing::readFile(root + "/norixd.log");

  setDeviceType("R700");
  juce::AudioDeviceManager& devices = recorderDeviceManager();
  const auto setup = devices.getAudioDeviceSetup();
  EXPECT_EQ(setup.inputDeviceName.toStdString(), "norix R700 Recording 1") << "the capture node, not a render node's monitor";
  EXPECT_EQ(setup.outputDeviceName.toStdString(), "norix R700 Playback 1");
  ASSERT_NE(devices.getCurrentAudioDevice(), nullptr);
  // The device counts a channel active once its port is connected, as the server reports on
  // the message thread: PipeWire's connections come one by one.
  EXPECT_TRUE(pumpUntil([&] { return devices.getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits() == 2; }))
      << devices.getCurrentAudioDevice()->getInputChannelNames().joinIntoString(", ") << " active "
      << devices.getCurrentAudioDevice()->getActiveInputChannels().toString(2);

  Tap tap;
  devices.addAudioCallback(&tap);
  const bool heard = pumpUntil([&] { return tap.full(); }, 20000);
  devices.removeAudioCallback(&tap);
  releaseRecorderDevice();
  setDeviceType("");
  EXPECT_EQ(norix::testing::stopProcess(norixd), 0);
  ASSERT_TRUE(heard) << norix::testing::readFile(root + "/norixd.log");
  const double rate = 48000;
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(channel == 0 ? "left" : "right");
    const auto tone = norix::testing::measureTone(tap.heard(channel), uint32_t(rate), 4800, 48000);
    ASSERT_TRUE(tone.found) << "the microphone's tone";
    EXPECT_NEAR(tone.hz, 1000, 2.0) << "within the loop's 2000 ppm";
    EXPECT_NEAR(20 * std::log10(tone.peak), -6.0, 0.5);
  }
}

}  // namespace
}  // namespace norix::panel
