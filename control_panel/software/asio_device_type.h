#pragma once
// The "ASIO" audio device type of the framework on this platform: the drivers
// registered under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO in the registry store,
// each opened through its registered class (library, DllGetClassObject, class
// factory, CreateInstance) and run as the framework's ASIO device runs one on
// Windows: channel names from getChannelInfo, buffer sizes and rates from the
// driver, createBuffers, bufferSwitch converting the driver's samples to float,
// and a reset request answered by closing and reopening the device.
//
// The device type and its devices live on the message thread; the audio
// callback runs on the driver's buffer thread.
#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace norix::panel {

inline constexpr char kAsioTypeName[] = "ASIO";

std::unique_ptr<juce::AudioIODeviceType> createAsioDeviceType();

}  // namespace norix::panel
