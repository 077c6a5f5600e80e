#pragma once
// USB descriptors of the virtual device: built from a model in the real wire
// layout, and parsed back (bounded, tolerant of hostile bytes) to answer
// configuration and interface selections.
#include <cstdint>
#include <string>
#include <vector>

#include "device/models.h"

namespace norix::device {

inline constexpr uint8_t kOutputEndpoint = 0x01;     // isochronous OUT, interface 1
inline constexpr uint8_t kInputEndpoint = 0x82;      // isochronous IN, interface 2
inline constexpr uint8_t kReportInEndpoint = 0x83;   // interrupt IN, HID interface
inline constexpr uint8_t kReportOutEndpoint = 0x04;  // interrupt OUT, HID interface
inline constexpr uint8_t kReportPacketBytes = 8;
inline constexpr uint8_t kClockSourceId = 0x29;
inline constexpr uint8_t kFirmwareUpdateInterface = 3;  // firmware-update interface in the normal state
inline constexpr uint8_t kHidInterface = 4;
inline constexpr uint16_t kFirmwareTransferBytes = 64;
inline constexpr uint16_t kDetachTimeoutMs = 1000;

enum class DeviceMode : uint8_t { Normal, Firmware };

struct DescriptorSet {
  std::vector<uint8_t> device;         // 18 bytes
  std::vector<uint8_t> configuration;  // the whole configuration, wTotalLength bytes
  std::vector<std::string> strings;    // index 1.. (0 is the language list)
};

// `hid`: with the firmware-update and HID interfaces (3 and 4); without, the
// three audio interfaces only.
DescriptorSet buildDescriptors(const Model& model, DeviceMode mode, bool hid, uint16_t usbRelease);

// String descriptor `index` (0: the language list); empty when there is none.
std::vector<uint8_t> stringDescriptor(const DescriptorSet& set, uint8_t index);

struct ParsedEndpoint {
  uint8_t address;
  uint8_t attributes;  // bits 0-1: transfer type
  uint16_t maxPacket;  // bits 0-10 of wMaxPacketSize
  uint8_t interval;
};

struct ParsedInterface {
  uint8_t number;
  uint8_t alternate;
  uint8_t interfaceClass;
  uint8_t subClass;
  uint8_t protocol;
  std::vector<ParsedEndpoint> endpoints;
};

inline constexpr size_t kMaxParsedInterfaces = 64;
inline constexpr size_t kMaxParsedEndpoints = 32;

struct ParsedConfiguration {
  uint8_t announcedInterfaces = 0;
  std::vector<ParsedInterface> interfaces;
  // Descriptors that ran past the end or had an impossible length (the walk stops there).
  bool truncated = false;

  const ParsedInterface* find(uint8_t number, uint8_t alternate) const;
};

// Walks descriptors by their own lengths, never past `length`; endpoints belong
// to the interface descriptor before them.
ParsedConfiguration parseConfiguration(const uint8_t* bytes, size_t length);

}  // namespace norix::device
