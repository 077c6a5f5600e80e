#pragma once
// The filters the driver publishes: audio filter descriptors per layout family
// and rate, and the control filter.
#include <cstdint>
#include <string>

#include "driver/layout.h"
#include "driver/platform/ks.h"

namespace norix::driver {

inline constexpr int kRates = 3;
inline constexpr int32_t kRateTable[kRates] = {44100, 48000, 96000};
// Index of a rate in kRateTable; 48000 for anything else.
constexpr int rateIndex(int32_t hz) { return hz == 44100 ? 0 : hz == 96000 ? 2 : 1; }

// Pin flags of the streaming pins.
inline constexpr uint32_t kRenderPinFlags = 0x1001D;
inline constexpr uint32_t kCapturePinFlags = 0x1000D;

// Value of "CLSID" in every filter's device-interface key: the kernel-streaming proxy.
inline constexpr const char kKsProxyClsid[] = "{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

namespace guids {
inline constexpr platform::Guid KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr platform::Guid KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr platform::Guid KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr platform::Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr platform::Guid KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr platform::Guid KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr platform::Guid KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr platform::Guid KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr platform::Guid KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Name identifiers of the streaming pins; the installation file names them.
inline constexpr platform::Guid pinName(uint8_t last) {
  return {0x13338D00u | last, 0x628F, 0x49FE, {0x98, 0x03, 0x4F, 0x02, 0xC3, 0xE1, 0x5A, 0x2F}};
}
}  // namespace guids

// Reference string and friendly name of the audio filter of a layout at a rate.
std::string audioReferenceString(Layout layout, int32_t hz);
std::string audioFriendlyName(Layout layout, int32_t hz);

// Streaming pin identifiers: render pair k is pin 4(k-1), capture pair k is pin 4(k-1)+2.
constexpr uint32_t renderPin(int pair) { return uint32_t(4 * (pair - 1)); }
constexpr uint32_t capturePin(int pair) { return uint32_t(4 * (pair - 1) + 2); }

// The descriptors built when a device is added: one audio filter per layout
// family and rate, and the control filter (no pins, audio category only).
struct FilterDescriptorSets {
  platform::KsFilterDescriptor audio[kFilterFamilies][kRates];
  platform::KsFilterDescriptor control;

  void build();
  const platform::KsFilterDescriptor& audioFor(FilterFamily family, int32_t hz) const {
    return audio[int(family)][rateIndex(hz)];
  }
};

}  // namespace norix::driver
