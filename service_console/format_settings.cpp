/*
 * Translates between combo ids, the values sent to the driver and the words of a status record.
 * Ids are array index plus one, so the item texts in formatSettings() must list the same values in
 * the same order as kRates and kAsioBuffers. valueForChoice() and choiceForStatus() are inverses
 * for the listed items.
 */
#include "service_console/format_settings.h"

namespace norix::console {
namespace {

constexpr int32_t kRates[] = {44100, 48000};
constexpr int32_t kAsioBuffers[] = {32, 64, 128, 256, 512};
constexpr int kMaxTransferMs = 8;
// The rate the combo has no item for; its id is one past the last item.
constexpr int32_t kUnlistedRate = 96000;
constexpr int kUnlistedRateId = 3;

}  // namespace

// Built on the first call and shared afterwards. The rows follow the order of SettingIndex.
const std::array<FormatSetting, 5>& formatSettings() {
  static const std::array<FormatSetting, 5> settings = {{
      {"sample rate:", {{1, "44100"}, {2, "48000"}}, ITEM_SAMPLE_RATE, StatusRecord::kSampleRate},
      {"asio buf:",
       {{1, "32 samples"}, {2, "64 samples"}, {3, "128 samples"}, {4, "256 samples"}, {5, "512 samples"}},
       ITEM_ASIO_BUFFER,
       StatusRecord::kAsioBufferFrames},
      {"trans buf:",
       {{1, "1 ms"}, {2, "2 ms"}, {3, "3 ms"}, {4, "4 ms"}, {5, "5 ms"}, {6, "6 ms"}, {7, "7 ms"}, {8, "8 ms"}},
       ITEM_USB_BUFFER,
       StatusRecord::kUsbBufferMs},
      {"voice cut:", {{1, "disable"}, {2, "enable"}}, ITEM_VOICE_CUT, StatusRecord::kVoiceCut},
      {"dodge:", {{1, "disable"}, {2, "enable"}}, ITEM_DODGE, StatusRecord::kDodge},
  }};
  return settings;
}

std::optional<int32_t> valueForChoice(SettingIndex setting, int id) {
  switch (setting) {
    case kSampleRateSetting:
      // Id 2 gives 48000. Id 3, which choiceForStatus() can return for the unlisted rate, gives
      // nullopt and so never becomes a value to send.
      if (id >= 1 && id <= int(std::size(kRates))) return kRates[id - 1];
      return std::nullopt;
    case kAsioBufferSetting:
      if (id >= 1 && id <= int(std::size(kAsioBuffers))) return kAsioBuffers[id - 1];
      return std::nullopt;
    case kTransBufferSetting:
      // Here the id is the number of milliseconds itself.
      if (id >= 1 && id <= kMaxTransferMs) return id;
      return std::nullopt;
    case kVoiceCutSetting:
    case kDodgeSetting:
      // Id 1, "disable", becomes 0 and id 2, "enable", becomes 1.
      if (id == 1 || id == 2) return id - 1;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> choiceForStatus(SettingIndex setting, int32_t word) {
  switch (setting) {
    case kSampleRateSetting:
      for (int i = 0; i < int(std::size(kRates)); ++i)
        if (kRates[i] == word) return i + 1;
      if (word == kUnlistedRate) return kUnlistedRateId;
      return std::nullopt;
    case kAsioBufferSetting:
      for (int i = 0; i < int(std::size(kAsioBuffers)); ++i)
        if (kAsioBuffers[i] == word) return i + 1;
      return std::nullopt;
    case kTransBufferSetting:
      if (word >= 1 && word <= kMaxTransferMs) return int(word);
      return std::nullopt;
    case kVoiceCutSetting:
    case kDodgeSetting:
      // Any nonzero word counts as enabled, so a word of 5 selects id 2.
      return word == 0 ? 1 : 2;
  }
  return std::nullopt;
}

}  // namespace norix::console
