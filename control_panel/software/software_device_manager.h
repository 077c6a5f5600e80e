#pragma once
// The audio device manager of software mode: its one device type is "ASIO",
// so "start soft" selects it and opens our ASIO driver by name.
//
// Message thread only.
#include <juce_audio_devices/juce_audio_devices.h>

#include "control_panel/software/asio_device_type.h"

namespace norix::panel {

class SoftwareDeviceManager : public juce::AudioDeviceManager {
 public:
  void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
    types.add(createAsioDeviceType().release());
  }
};

}  // namespace norix::panel
