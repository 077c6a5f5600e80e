#pragma once
// The format page's five settings: the items of each combo box, the
// FORMAT_SET each choice sends, and the choice a status record selects.
#include <array>
#include <optional>
#include <vector>

#include "common/control_records.h"

namespace norix::console {

// Status records from drivers whose version code is below this have no dodge.
inline constexpr int32_t kFirstVersionWithDodge = 108;

struct ComboItem {
  int id;
  const char* text;
};

struct FormatSetting {
  const char* label;              // "sample rate:", ...
  std::vector<ComboItem> items;   // ids start at 1
  FormatItem item;                // the FORMAT_SET item a choice sends
  StatusRecord::Word statusWord;  // the status word that selects a choice
};

enum SettingIndex { kSampleRateSetting, kAsioBufferSetting, kTransBufferSetting, kVoiceCutSetting, kDodgeSetting };

const std::array<FormatSetting, 5>& formatSettings();

// The value FORMAT_SET carries when item `id` of `setting` is chosen; nullopt
// for an id the setting does not have.
std::optional<int32_t> valueForChoice(SettingIndex setting, int id);

// The combo id a status word selects; nullopt leaves the combo as it is.
// A rate of 96000 selects id 3, which has no item: the box shows nothing.
std::optional<int> choiceForStatus(SettingIndex setting, int32_t word);

}  // namespace norix::console
