#include "control_panel/software/effect_player.h"

#include <algorithm>

#include <string>

#include "common/debug_output.h"

namespace norix::panel {

namespace {

// Only its address is used: the slot's value while the audio thread plays a graph.
char gInUseMark;

}  // namespace

juce::AudioProcessorGraph* EffectPlayer::inUse() { return reinterpret_cast<juce::AudioProcessorGraph*>(&gInUseMark); }

EffectPlayer::EffectPlayer() = default;

EffectPlayer::~EffectPlayer() {
  // The owner unregisters the player from its device first; a graph still
  // prepared is released here.
  if (prepared_ && graph_ != nullptr) graph_->releaseResources();
}

void EffectPlayer::prepare(juce::AudioProcessorGraph& graph) const {
  graph.setProcessingPrecision(juce::AudioProcessor::singlePrecision);
  graph.setPlayConfigDetails(format_.inputs, format_.outputs, format_.rate, format_.block);
  graph.setNonRealtime(false);
  graph.prepareToPlay(format_.rate, format_.block);
}

juce::AudioProcessorGraph* EffectPlayer::play(juce::AudioProcessorGraph* graph) {
  JUCE_ASSERT_MESSAGE_THREAD
  juce::AudioProcessorGraph* const previous = graph_;
  if (graph == previous) return nullptr;
  // Prepared before the audio thread can reach it; the previous graph plays on meanwhile.
  if (prepared_ && graph != nullptr) prepare(*graph);
  juce::AudioProcessorGraph* held = slot_.exchange(graph, std::memory_order_acq_rel);
  graph_ = graph;
  if (held == inUse() && previous == nullptr) {
    held = nullptr;  // it plays silence: nothing to wait for
  } else if (held == inUse()) {
    // The audio thread is inside `previous`; it hands it back at the end of its block.
    held = nullptr;
    const auto deadline = juce::Time::getMillisecondCounter() + juce::uint32(kGraphHandoffLimitMs);
    while (juce::Time::getMillisecondCounter() < deadline) {
      // A graph handed back late from an earlier wait that expired stays kept.
      if (juce::AudioProcessorGraph* back = left_.exchange(nullptr, std::memory_order_acq_rel); back == previous) {
        held = back;
        break;
      }
      juce::Thread::sleep(1);
    }
    if (held == nullptr) {
      debugOutput("soft: the audio thread did not leave the previous effect within " +
                  std::to_string(kGraphHandoffLimitMs) + " ms; it is kept unreleased");
      if (previous != nullptr) stuck_.push_back(previous);
      return nullptr;
    }
  }
  if (prepared_ && held != nullptr) held->releaseResources();
  return held;
}

void EffectPlayer::audioDeviceAboutToStart(juce::AudioIODevice* device) {
  JUCE_ASSERT_MESSAGE_THREAD
  if (prepared_ && graph_ != nullptr) graph_->releaseResources();
  format_.rate = device->getCurrentSampleRate();
  format_.block = std::max(1, device->getCurrentBufferSizeSamples());
  format_.inputs = device->getActiveInputChannels().countNumberOfSetBits();
  format_.outputs = device->getActiveOutputChannels().countNumberOfSetBits();
  buffer_.setSize(std::max({1, format_.inputs, format_.outputs}), format_.block);
  midi_.ensureSize(4096);
  midiInput_.reset(format_.rate);
  if (graph_ != nullptr) prepare(*graph_);
  prepared_ = true;
}

void EffectPlayer::audioDeviceStopped() {
  JUCE_ASSERT_MESSAGE_THREAD
  if (prepared_ && graph_ != nullptr) graph_->releaseResources();
  prepared_ = false;
  format_ = {};
}

// The device's audio thread: no allocation, no lock but the MIDI collector's.
void EffectPlayer::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                                    float* const* outputs, int numOutputs, int numSamples,
                                                    const juce::AudioIODeviceCallbackContext&) {
  juce::AudioProcessorGraph* const graph = slot_.exchange(inUse(), std::memory_order_acq_rel);
  const int channels = buffer_.getNumChannels();
  const int block = format_.block;
  if (graph == nullptr || block <= 0) {
    for (int c = 0; c < numOutputs; ++c)
      if (outputs[c] != nullptr) juce::FloatVectorOperations::clear(outputs[c], numSamples);
  } else {
    midi_.clear();
    midiInput_.removeNextBlockOfMessages(midi_, numSamples);
    for (int offset = 0; offset < numSamples; offset += block) {
      const int n = std::min(block, numSamples - offset);
      for (int c = 0; c < channels; ++c) {
        float* to = buffer_.getWritePointer(c);
        if (c < numInputs && inputs[c] != nullptr)
          juce::FloatVectorOperations::copy(to, inputs[c] + offset, n);
        else
          juce::FloatVectorOperations::clear(to, n);
      }
      juce::AudioBuffer<float> piece(buffer_.getArrayOfWritePointers(), channels, n);
      graph->processBlock(piece, midi_);
      midi_.clear();
      for (int c = 0; c < numOutputs; ++c) {
        if (outputs[c] == nullptr) continue;
        if (c < channels)
          juce::FloatVectorOperations::copy(outputs[c] + offset, buffer_.getReadPointer(c), n);
        else
          juce::FloatVectorOperations::clear(outputs[c] + offset, n);
      }
    }
  }
  juce::AudioProcessorGraph* expected = inUse();
  // A new graph came in during this block: this one goes back to the message thread.
  if (!slot_.compare_exchange_strong(expected, graph, std::memory_order_acq_rel)) left_.store(graph, std::memory_order_release);
}

void EffectPlayer::handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message) {
  midiInput_.addMessageToQueue(message);
}

}  // namespace norix::panel
