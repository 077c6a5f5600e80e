#pragma once
// The recorder device manager: one process-wide audio device manager on the
// JACK device type, made on first use (by the sound pad at its construction or
// by the recorder page), 2 inputs and 2 outputs, preferring the device whose
// name matches "*" + deviceType + "*" (the norix device's JACK client carries
// the model in its name).
//
// Message thread only.
#include <juce_audio_devices/juce_audio_devices.h>

namespace norix::panel {

// The manager, made and initialised the first time.
juce::AudioDeviceManager& recorderDeviceManager();
// Closes the manager's device if one is open.
void closeRecorderDevice();
// When the manager exists, initialises it again the same way.
void reopenRecorderDevice();

}  // namespace norix::panel
