#include "control_panel/recorder/recorder_device.h"

#include <memory>

#include "control_panel/hardware/hardware_state.h"

namespace norix::panel {

namespace {

constexpr int kRecorderChannels = 2;

std::unique_ptr<juce::AudioDeviceManager>& manager() {
  static std::unique_ptr<juce::AudioDeviceManager> instance;
  return instance;
}

void initialise(juce::AudioDeviceManager& devices) {
  // The device list is read again each time: the norix device's JACK client
  // comes and goes with the device and the JACK server, and the type never
  // says so by itself.
  if (juce::AudioIODeviceType* type = devices.getCurrentDeviceTypeObject()) type->scanForDevices();
  const juce::String pattern = "*" + juce::String::fromUTF8(deviceType().c_str()) + "*";
  devices.initialise(kRecorderChannels, kRecorderChannels, nullptr, true, pattern, nullptr);
}

}  // namespace

juce::AudioDeviceManager& recorderDeviceManager() {
  if (!manager()) {
    manager() = std::make_unique<juce::AudioDeviceManager>();
    // The only type this manager knows, so a device of another type is never
    // chosen when no JACK device matches.
    manager()->addAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType>(juce::AudioIODeviceType::createAudioIODeviceType_JACK()));
    manager()->setCurrentAudioDeviceType(kRecorderDeviceType, false);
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

void releaseRecorderDevice() { manager().reset(); }

}  // namespace norix::panel
