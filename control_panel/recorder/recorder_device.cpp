#include "control_panel/recorder/recorder_device.h"

#include <memory>

#include "control_panel/hardware/hardware_state.h"

namespace norix::panel {

namespace {

// JUCE's name of its JACK device type: on this platform the recorder's
// stand-in for DirectSound.
constexpr char kRecorderDeviceType[] = "JACK";
constexpr int kRecorderChannels = 2;

std::unique_ptr<juce::AudioDeviceManager>& manager() {
  static std::unique_ptr<juce::AudioDeviceManager> instance;
  return instance;
}

void initialise(juce::AudioDeviceManager& devices) {
  devices.setCurrentAudioDeviceType(kRecorderDeviceType, false);
  const juce::String pattern = "*" + juce::String::fromUTF8(deviceType().c_str()) + "*";
  devices.initialise(kRecorderChannels, kRecorderChannels, nullptr, true, pattern, nullptr);
}

}  // namespace

juce::AudioDeviceManager& recorderDeviceManager() {
  if (!manager()) {
    manager() = std::make_unique<juce::AudioDeviceManager>();
    initialise(*manager());
  }
  return *manager();
}

void closeRecorderDevice() {
  if (manager() && manager()->getCurrentAudioDevice() != nullptr) manager()->closeAudioDevice();
}

void reopenRecorderDevice() {
  if (manager()) initialise(*manager());
}

}  // namespace norix::panel
