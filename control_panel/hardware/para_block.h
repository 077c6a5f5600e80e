#pragma once
// The records the control panel and the device's HID library exchange: the
// 197-byte effect parameter block, the 250-byte device information record and
// the update offer, with the values derived from them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norix::panel {

inline constexpr size_t kUiParaBlockBytes = 197;
inline constexpr size_t kDeviceInfoRecordBytes = 250;
using UiParaBlock = std::array<uint8_t, kUiParaBlockBytes>;
using DeviceInfoRecord = std::array<uint8_t, kDeviceInfoRecordBytes>;

// Bytes of UiParaBlock. Those not named are reserved: sent back as the device reported them.
namespace para {
inline constexpr size_t kReverb1 = 0;  // six reverb bytes 0..5
inline constexpr size_t kEqOn = 6;
inline constexpr size_t kEqBands = 7;  // seven bands 7..13, gain + 24
inline constexpr size_t kScene = 14;
inline constexpr size_t kLevelControls = 15;  // five, 15..19
inline constexpr size_t kEffectVolume = 20;
inline constexpr size_t kEqExtraLevel = 21;
inline constexpr size_t kVoiceMode = 22;
inline constexpr size_t kVoiceChangeType = 23;
inline constexpr size_t kElectricKey = 24;
inline constexpr size_t kElectricAmount = 25;
inline constexpr size_t kDucking = 26;
inline constexpr size_t kNoiseReduction = 27;
inline constexpr size_t kBluetooth = 28;
inline constexpr size_t kPhoneStandard = 29;
inline constexpr size_t kPromptTone = 30;
inline constexpr size_t kEarMonitor = 32;
inline constexpr size_t kStereoMix = 34;
inline constexpr size_t kWetDry = 35;
inline constexpr size_t kVocalRemoval = 36;
inline constexpr size_t kProjection = 37;
inline constexpr size_t kCharge = 38;
inline constexpr size_t kBass = 39;
inline constexpr size_t kTreble = 40;
inline constexpr size_t kPhantom = 41;
inline constexpr size_t kAdvancedSmart = 42;
inline constexpr size_t kAdvancedSampling = 43;
inline constexpr size_t kChargeOlderR700 = 44;
inline constexpr size_t kOperatingMode = 45;  // 0 hardware, 1 software
inline constexpr size_t kBattery = 49;        // device to panel
inline constexpr size_t kChargeState = 50;    // device to panel; 2 charging
inline constexpr size_t kCustomReplaced = 51;
inline constexpr size_t kUpdateHandshake = 52;
inline constexpr size_t kSelectedEffect = 53;
inline constexpr size_t kCustomNameLength = 54;
inline constexpr size_t kCustomName = 55;  // ten bytes, ANSI
inline constexpr size_t kEffectNames = 65;  // slot i: length at 65 + 11 i, text from 66 + 11 i
inline constexpr uint8_t kChargingState = 2;
inline constexpr uint8_t kCustomNameShownMax = 20;
}  // namespace para

// Offsets of the five 50-byte texts of DeviceInfoRecord.
namespace info {
inline constexpr size_t kFieldBytes = 50;
inline constexpr size_t kName = 0;
inline constexpr size_t kModel = 50;
inline constexpr size_t kFirmware = 100;  // digits at 100, 102, 104
inline constexpr size_t kHardware = 150;  // digits at 150, 152, 154
inline constexpr size_t kSerial = 200;
}  // namespace info

struct UpdateInfo {
  int32_t progress = 0;
  std::array<char, 20> firmware{};
  std::array<char, 20> hardware{};
  std::array<char, 1024> description{};

  void clearTexts() {
    firmware.fill(0);
    hardware.fill(0);
    description.fill(0);
  }
  // An update is on offer while the hardware-version text is not empty.
  bool offered() const { return hardware[0] != 0; }
};

// Version numbers before any record is read.
inline constexpr int kUnreadVersionNumber = 100;
// An R700 below this hardware version is the older R700.
inline constexpr int kNewerR700HardwareVersion = 400;

// 100 A + 10 B + C - 5328 from the character codes at offset, offset + 2 and
// offset + 4 ("1.2.3" gives 123; 5328 is 111 times the code of "0").
int versionNumber(const DeviceInfoRecord& record, size_t offset);

// A text field as UTF-8 (from the system ANSI code page).
std::string infoText(const DeviceInfoRecord& record, size_t offset);

bool isOlderR700(std::string_view deviceType, int hardwareVersionNumber);

// The battery image "0".."6" for the battery byte: 0 none; else from v = byte + 200:
// v >= 401 "6", 390..400 "5", 378..389 "4", 374..377 "3", 361..373 "2", lower "1".
int batteryLevel(uint8_t batteryByte);

// The custom scene's name (UTF-8). A length above 20 is stored back as 20.
std::string customSceneName(UiParaBlock& block);

}  // namespace norix::panel
