#pragma once
// The devices of the family as the virtual device plays them: identity, speed,
// channel layout on the wire, endpoint sizes and the rates each can clock.
#include <cstdint>
#include <span>
#include <string_view>

namespace norix::device {

inline constexpr uint16_t kUsb11Release = 0x0110;
inline constexpr uint16_t kUsb20Release = 0x0200;
inline constexpr int kMaxModelRates = 3;

struct Model {
  std::string_view name;
  uint16_t vendorId;
  uint16_t productId;
  uint16_t usbRelease;  // 0x0200 and above: high speed, USB Audio 2.0; below: full speed, USB Audio 1.0
  uint8_t inputChannels;
  uint8_t outputChannels;
  uint8_t containerBytes;  // 2: 16-bit samples; 4: 32-bit containers of left-justified 24-bit audio
  uint16_t inputMaxPacket;   // streaming input endpoint, bytes
  uint16_t outputMaxPacket;  // streaming output endpoint, bytes
  // A firmware-update interface (3) and a HID interface (4) with 8-byte interrupt reports.
  bool hid;
  // Starts in the firmware-download state (one interface, no audio); the other
  // fields describe the device it returns as.
  bool firmwareState;
  // Full-speed four-input devices clock their input endpoint from shifted rate
  // codes: 49000 means 48000 and 42000 means 44100.
  bool shiftedInputRateCodes;
  uint32_t rates[kMaxModelRates];  // 0: unused entry
  std::string_view productName;
  // The hardware version its HID firmware reports ("a.b.c"); an R700 below
  // 4.0.0 is the older R700, which the control panel treats differently.
  std::string_view hardwareVersion = "4.1.0";

  bool highSpeed() const { return usbRelease >= kUsb20Release; }
  uint32_t inputFrameBytes() const { return uint32_t(inputChannels) * containerBytes; }
  uint32_t outputFrameBytes() const { return uint32_t(outputChannels) * containerBytes; }
  bool supportsRate(uint32_t hz) const;
};

std::span<const Model> models();
// nullptr for an unknown name.
const Model* findModel(std::string_view name);

}  // namespace norix::device
