#pragma once
// EffectPlayer: plays the software mode's effect graph on the audio device, as
// the framework's processor player would, but built for graphs that change
// while the device runs:
//
// - A graph meets the audio thread only prepared, for the rate and block size
//   the running device gave: a new graph is prepared on the message thread
//   while the previous one goes on playing (their plug-ins are separate
//   instances, so no plug-in is called from two threads), then swapped in
//   between two blocks. The audio stops for no longer than that swap.
// - The previous graph is released, and handed back to its owner, only once
//   the audio thread has left it.
// - A device restart (a new block size or rate) releases the graph when the
//   device stops and prepares it again when it starts, while no block runs.
// - A block longer than the one prepared is played in pieces of the prepared
//   length; the plug-ins never see more than they were prepared for.
//
// Threads: play(), audioDeviceAboutToStart() and audioDeviceStopped() on the
// message thread (the device starts and stops there; no block runs during
// either); the IO callback on the device's audio thread; MIDI input on the
// MIDI thread.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

namespace norix::panel {

// The longest the message thread waits for the audio thread to leave a graph
// (one block takes at most about 12 ms); a graph not left by then is kept, unreleased.
inline constexpr int kGraphHandoffLimitMs = 2000;

class EffectPlayer final : public juce::AudioIODeviceCallback, public juce::MidiInputCallback {
 public:
  EffectPlayer();
  ~EffectPlayer() override;
  EffectPlayer(const EffectPlayer&) = delete;
  EffectPlayer& operator=(const EffectPlayer&) = delete;

  // Message thread. Makes `graph` (owned by the caller; null for none) the one
  // that plays and returns the graph it replaces, released and left by the
  // audio thread, so the caller may destroy it; null when there was none, or
  // when the audio thread did not leave it in time (then the player keeps it
  // and it must not be destroyed).
  juce::AudioProcessorGraph* play(juce::AudioProcessorGraph* graph);
  juce::AudioProcessorGraph* playing() const { return graph_; }

  // The running device's format (0 while none runs).
  double sampleRate() const { return format_.rate; }
  int blockSize() const { return format_.block; }
  // Graphs the audio thread did not leave in time (kept for good).
  size_t stuckGraphs() const { return stuck_.size(); }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
  void audioDeviceStopped() override;
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                        int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override;
  void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;

 private:
  struct Format {
    double rate = 0;
    int block = 0;
    int inputs = 0;
    int outputs = 0;
  };
  void prepare(juce::AudioProcessorGraph& graph) const;
  // The graph the audio thread holds during a block; also a marker no graph has.
  static juce::AudioProcessorGraph* inUse();

  // Message thread.
  juce::AudioProcessorGraph* graph_ = nullptr;
  bool prepared_ = false;
  std::vector<juce::AudioProcessorGraph*> stuck_;
  // Written by the message thread only while no block runs; read by the audio thread.
  Format format_;
  juce::AudioBuffer<float> buffer_;
  juce::MidiBuffer midi_;

  // Between the threads: the graph to play next, or inUse() while the audio
  // thread plays one; a graph it played while a new one came in is handed back
  // through `left_`.
  std::atomic<juce::AudioProcessorGraph*> slot_{nullptr};
  std::atomic<juce::AudioProcessorGraph*> left_{nullptr};

  juce::MidiMessageCollector midiInput_;
};

}  // namespace norix::panel
