// norix-soft-latency [--seconds S] [--effect FILE]: software mode's round trip
// and the audio thread's load, measured the way the panel runs: the "ASIO"
// device type opening the registered driver through the software-mode device
// manager, and the effect graph played by the panel's effect player. Against a
// device that loops its output back to its input (norixd --mic loopback), an
// impulse is put into the graph's input 1 every 200 ms; the graph (input 1 to
// output 1, straight through, unless FILE is given) sends it to the device,
// which returns it to the device input 1 the next blocks read. Input 2 of the
// graph gets a steady tone instead of the device's input, so an effect on it
// works without feedback. Prints one "latency:" and one "cpu:" line.
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "control_panel/software/effect_player.h"
#include "control_panel/software/filter_graph.h"
#include "control_panel/software/internal_plugin_format.h"
#include "control_panel/software/software_device_manager.h"

namespace {

class Measure final : public juce::AudioIODeviceCallback {
 public:
  explicit Measure(norix::panel::EffectPlayer& player) : player_(player) {}

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    rate_ = device->getCurrentSampleRate();
    frames_ = device->getCurrentBufferSizeSamples();
    scratch_.setSize(std::max(2, device->getActiveInputChannels().countNumberOfSetBits()), frames_);
    pointers_.assign(size_t(scratch_.getNumChannels()), nullptr);
    player_.audioDeviceAboutToStart(device);
  }
  void audioDeviceStopped() override { player_.audioDeviceStopped(); }

  // The device's audio thread: copies and the player, nothing else.
  void audioDeviceIOCallbackWithContext(const float* const* in, int ins, float* const* out, int outs, int frames,
                                        const juce::AudioIODeviceCallbackContext& context) override {
    if (frames > scratch_.getNumSamples() || ins < 2) return;
    const uint64_t start = position_;
    if (waiting_) {
      for (int f = 0; f < frames; ++f)
        if (std::abs(in[0][f]) > 0.25f) {
          const size_t n = count_.load(std::memory_order_relaxed);
          if (n < kMax) {
            results_[n] = uint32_t(start + uint64_t(f) - emittedAt_);
            count_.store(n + 1, std::memory_order_release);
          }
          waiting_ = false;
          nextAt_ = start + uint64_t(frames) + uint64_t(rate_ / 5);
          break;
        }
      if (waiting_ && start - emittedAt_ > uint64_t(rate_)) {
        waiting_ = false;
        nextAt_ = start + uint64_t(frames);
      }
    }
    for (int c = 0; c < scratch_.getNumChannels(); ++c) {
      float* p = scratch_.getWritePointer(c);
      if (c < ins) std::copy(in[c], in[c] + frames, p);
      pointers_[size_t(c)] = p;
    }
    float* first = scratch_.getWritePointer(0);
    std::fill(first, first + frames, 0.0f);
    if (!waiting_ && start >= nextAt_) {
      first[0] = 0.5f;
      emittedAt_ = start;
      waiting_ = true;
    }
    float* second = scratch_.getWritePointer(1);
    for (int f = 0; f < frames; ++f) second[f] = 0.25f * float(std::sin(2 * M_PI * 440.0 * double(start + uint64_t(f)) / rate_));
    player_.audioDeviceIOCallbackWithContext(pointers_.data(), std::min(ins, scratch_.getNumChannels()), out, outs,
                                             frames, context);
    position_ += uint64_t(frames);
  }

  std::vector<uint32_t> results() const {
    return {results_, results_ + count_.load(std::memory_order_acquire)};
  }
  double rate() const { return rate_; }
  int frames() const { return frames_; }

 private:
  static constexpr size_t kMax = 1024;
  norix::panel::EffectPlayer& player_;
  juce::AudioBuffer<float> scratch_;
  std::vector<const float*> pointers_;
  double rate_ = 48000;
  int frames_ = 0;
  uint64_t position_ = 0, emittedAt_ = 0, nextAt_ = 0;
  bool waiting_ = false;
  uint32_t results_[kMax] = {};
  std::atomic<size_t> count_{0};
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  juce::String effect;
  for (int i = 1; i < argc; ++i) {
    const juce::String a(argv[i]);
    if (a == "--help" || a == "-h") {
      std::printf("usage: norix-soft-latency [--seconds S] [--effect FILE]\n"
                  "Software mode's round trip through the ASIO driver and the effect graph, and its audio thread's "
                  "load;\nneeds a device looping its output back (norixd --mic loopback) and the driver registered.\n");
      return 0;
    }
    if (a == "--seconds" && i + 1 < argc) seconds = juce::String(argv[++i]).getDoubleValue();
    else if (a == "--effect" && i + 1 < argc) effect = juce::String::fromUTF8(argv[++i]);
    else {
      std::fprintf(stderr, "norix-soft-latency: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const juce::ScopedJuceInitialiser_GUI juce;
  juce::AudioPluginFormatManager formats;
  formats.addFormat(new juce::LV2PluginFormat());
  formats.addFormat(new norix::panel::InternalPluginFormat());
  norix::panel::EffectPlayer player;  // outlives the graph, which hands its graphs to it
  norix::panel::FilterGraph graph(formats, nullptr);
  if (effect.isNotEmpty()) {
    if (graph.loadFrom(juce::File(effect), false, false).failed() || graph.graph().getNumNodes() < 3) {
      std::fprintf(stderr, "norix-soft-latency: %s did not load with its plug-ins\n", effect.toRawUTF8());
      return 1;
    }
  } else {
    graph.connectPins(1, 0, 2, 0);
    graph.connectPins(1, 1, 2, 1);
  }
  graph.setPlayer(&player);
  Measure measure(player);
  norix::panel::SoftwareDeviceManager devices;
  devices.setCurrentAudioDeviceType("ASIO", true);
  const juce::String error = devices.initialise(256, 256, nullptr, true, "norixAudioDriverasioPro");
  if (error.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr) {
    std::fprintf(stderr, "norix-soft-latency: the ASIO device did not open: %s\n", error.toRawUTF8());
    return 1;
  }
  devices.addAudioCallback(&measure);
  double cpuSum = 0, cpuMax = 0;
  int samples = 0;
  const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
  while (juce::Time::getMillisecondCounterHiRes() < end) {
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    const double cpu = devices.getCpuUsage();
    if (juce::Time::getMillisecondCounterHiRes() > end - seconds * 1000.0 + 500) {  // after the start-up
      cpuSum += cpu;
      cpuMax = std::max(cpuMax, cpu);
      ++samples;
    }
  }
  devices.removeAudioCallback(&measure);
  devices.closeAudioDevice();
  graph.setPlayer(nullptr);
  graph.clear();

  const auto r = measure.results();
  if (r.empty()) {
    std::printf("latency: no impulse came back\n");
  } else {
    double sum = 0;
    uint32_t lo = r[0], hi = r[0];
    for (uint32_t v : r) {
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double mean = sum / double(r.size());
    std::printf("latency: %.1f frames (%.3f ms) min %u max %u over %zu impulses, block %d\n", mean,
                mean * 1000.0 / measure.rate(), lo, hi, r.size(), measure.frames());
  }
  std::printf("cpu: %.2f%% mean, %.2f%% max of the audio thread's period\n", samples ? 100.0 * cpuSum / samples : 0.0,
              100.0 * cpuMax);
  return r.empty() ? 1 : 0;
}
