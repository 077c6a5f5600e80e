// The format page's mappings between combo ids, FORMAT_SET values and status words.
#include "service_console/format_settings.h"

#include <gtest/gtest.h>

namespace norix::console {
namespace {

// Fixes the page's labels, item ids and texts, and which FORMAT_SET item belongs to which setting.
TEST(FormatSettingsTest, ItemsAndTheirIds) {
  const auto& settings = formatSettings();
  struct Case {
    SettingIndex setting;
    const char* label;
    std::vector<std::pair<int, std::string>> items;
    FormatItem item;
  } cases[] = {
      {kSampleRateSetting, "sample rate:", {{1, "44100"}, {2, "48000"}}, ITEM_SAMPLE_RATE},
      {kAsioBufferSetting,
       "asio buf:",
       {{1, "32 samples"}, {2, "64 samples"}, {3, "128 samples"}, {4, "256 samples"}, {5, "512 samples"}},
       ITEM_ASIO_BUFFER},
      {kTransBufferSetting,
       "trans buf:",
       {{1, "1 ms"}, {2, "2 ms"}, {3, "3 ms"}, {4, "4 ms"}, {5, "5 ms"}, {6, "6 ms"}, {7, "7 ms"}, {8, "8 ms"}},
       ITEM_USB_BUFFER},
      {kVoiceCutSetting, "voice cut:", {{1, "disable"}, {2, "enable"}}, ITEM_VOICE_CUT},
      {kDodgeSetting, "dodge:", {{1, "disable"}, {2, "enable"}}, ITEM_DODGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The settings are looked up by SettingIndex, so a reordered table fails here even if its
    // entries are right.
    const auto& s = settings[size_t(c.setting)];
    EXPECT_STREQ(s.label, c.label);
    EXPECT_EQ(s.item, c.item);
    // Copying into pairs lets one comparison cover the number of items, their order, ids and
    // texts.
    std::vector<std::pair<int, std::string>> items;
    for (const auto& i : s.items) items.emplace_back(i.id, i.text);
    EXPECT_EQ(items, c.items);
  }
}

// Three rules are covered: rates and ASIO buffers send the number shown, the trans buffer sends
// its id, and the switches send the id minus one, so "enable" with id 2 sends 1. An id without a
// value gives nullopt, for example 0 when nothing is selected.
TEST(FormatSettingsTest, ValueSentForEachChoice) {
  struct Case {
    SettingIndex setting;
    int id;
    std::optional<int32_t> value;
    const char* why;
  } cases[] = {
      {kSampleRateSetting, 1, 44100, "id 1"},
      {kSampleRateSetting, 2, 48000, "id 2"},
      {kSampleRateSetting, 3, std::nullopt, "the empty 96000 selection sends nothing"},
      {kAsioBufferSetting, 1, 32, "smallest"},
      {kAsioBufferSetting, 3, 128, "middle"},
      {kAsioBufferSetting, 5, 512, "largest"},
      {kAsioBufferSetting, 0, std::nullopt, "no selection"},
      {kTransBufferSetting, 1, 1, "value is the id"},
      {kTransBufferSetting, 8, 8, "value is the id"},
      {kTransBufferSetting, 9, std::nullopt, "past the last item"},
      {kVoiceCutSetting, 1, 0, "disable"},
      {kVoiceCutSetting, 2, 1, "enable"},
      {kDodgeSetting, 2, 1, "enable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(valueForChoice(c.setting, c.id), c.value);
  }
}

// The way back from a status word is not an exact inverse. 96000 selects id 3, for which
// valueForChoice has no value, and a switch word of 3 selects id 2, which would send 1.
TEST(FormatSettingsTest, ChoiceSelectedByAStatusWord) {
  struct Case {
    SettingIndex setting;
    int32_t word;
    std::optional<int> id;
    const char* why;
  } cases[] = {
      {kSampleRateSetting, 44100, 1, "listed"},
      {kSampleRateSetting, 48000, 2, "listed"},
      {kSampleRateSetting, 96000, 3, "an id without an item"},
      {kSampleRateSetting, 32000, std::nullopt, "unchanged"},
      {kAsioBufferSetting, 32, 1, "listed"},
      {kAsioBufferSetting, 512, 5, "listed"},
      {kAsioBufferSetting, 100, std::nullopt, "unchanged"},
      {kTransBufferSetting, 1, 1, "1 ms"},
      {kTransBufferSetting, 8, 8, "8 ms"},
      {kTransBufferSetting, 0, std::nullopt, "below the range"},
      {kTransBufferSetting, 9, std::nullopt, "above the range"},
      {kVoiceCutSetting, 0, 1, "off"},
      {kVoiceCutSetting, 1, 2, "on"},
      {kVoiceCutSetting, -1, 2, "any non-zero is on"},
      {kDodgeSetting, 0, 1, "off"},
      {kDodgeSetting, 3, 2, "any non-zero is on"},
  };
  // nullopt and id 3 mean different things for the sample rate: nullopt leaves the current
  // selection alone, while 3 has no item and so empties the box.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(choiceForStatus(c.setting, c.word), c.id);
  }
}

}  // namespace
}  // namespace norix::console
