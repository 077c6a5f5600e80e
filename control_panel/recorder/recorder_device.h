#pragma once
// The recorder device manager: one process-wide audio device manager on the
// JACK device type (what DirectSound is to the panel on Windows), made on
// first use (by the sound pad at its construction or by the recorder page),
// 2 inputs and 2 outputs, preferring the device whose name matches
// "*" + deviceType + "*": the norix device's JACK clients (capture, playback)
// carry the model in their names, so a take records its capture pair 1 and
// playback goes to its render pair 1. Without a match the manager takes JACK's default device.
//
// Message thread only.
#include <juce_audio_devices/juce_audio_devices.h>

namespace norix::panel {

// JUCE's name of its JACK device type.
inline constexpr char kRecorderDeviceType[] = "JACK";

// The manager, made and initialised the first time.
juce::AudioDeviceManager& recorderDeviceManager();
// Closes the manager's device if one is open.
void closeRecorderDevice();
// When the manager exists, initialises it again the same way.
void reopenRecorderDevice();
// Deletes the manager (its device closes); the next use makes a new one. For
// the end of the program and for tests, after every user has removed its callbacks.
void releaseRecorderDevice();

}  // namespace norix::panel
