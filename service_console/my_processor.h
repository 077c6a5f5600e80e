#pragma once
// The processor behind each block of the routing page: a named node with one
// 8-channel input bus and one 8-channel output bus. The graph only holds the
// picture of the driver's routing matrix; it never processes audio.
#include <juce_audio_processors/juce_audio_processors.h>

namespace norix::console {

class MyProcessor : public juce::AudioProcessor {
 public:
  explicit MyProcessor(juce::String name);

  const juce::String getName() const override { return name_; }
  void prepareToPlay(double, int) override {}
  void releaseResources() override {}
  void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
  double getTailLengthSeconds() const override { return 0.0; }
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return false; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock&) override {}
  void setStateInformation(const void*, int) override {}

 private:
  const juce::String name_;
};

}  // namespace norix::console
