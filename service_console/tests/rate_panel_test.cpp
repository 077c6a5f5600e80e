// The format page: what a status record selects, what a choice sends, and
// the question before an ASIO reset.
#include "service_console/rate_panel.h"

#include <gtest/gtest.h>

#include "fake_console_device.h"
#include "juce_test_support.h"

namespace norix::console {
namespace {

using testing::FakeConsoleDevice;

// Words not named here stay zero.
StatusRecord record(int32_t rate, int32_t asioBuffer, int32_t usbMs, int32_t voiceCut, int32_t dodge,
                    int32_t version) {
  StatusRecord status{};
  status.words[StatusRecord::kSampleRate] = uint32_t(rate);
  status.words[StatusRecord::kAsioBufferFrames] = uint32_t(asioBuffer);
  status.words[StatusRecord::kUsbBufferMs] = uint32_t(usbMs);
  status.words[StatusRecord::kVoiceCut] = uint32_t(voiceCut);
  status.words[StatusRecord::kDodge] = uint32_t(dodge);
  status.words[StatusRecord::kVersionCode] = uint32_t(version);
  return status;
}

// Gathers the five box texts so that one comparison covers the whole page and a failure prints
// them side by side.
struct Texts {
  juce::String rate, asio, trans, voiceCut, dodge;
  bool operator==(const Texts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Texts& t) {
  return out << '[' << t.rate << '|' << t.asio << '|' << t.trans << '|' << t.voiceCut << '|' << t.dodge << ']';
}

Texts textsOf(RatePanel& panel) {
  return {panel.combo(kSampleRateSetting).getText(), panel.combo(kAsioBufferSetting).getText(),
          panel.combo(kTransBufferSetting).getText(), panel.combo(kVoiceCutSetting).getText(),
          panel.combo(kDodgeSetting).getText()};
}

TEST(RatePanelTest, TheStatusAtStartSelectsTheCombosWithoutSendingAnything) {
  struct Case {
    StatusRecord status;
    Texts expected;
    bool dodgeEnabled;
    const char* why;
  } cases[] = {
      {record(48000, 64, 4, 0, 0, 109), {"48000", "64 samples", "4 ms", "disable", "disable"}, true, "defaults"},
      {record(44100, 512, 8, 1, 5, 108), {"44100", "512 samples", "8 ms", "enable", "enable"}, true,
       "non-zero switches read as enable; 108 has dodge"},
      {record(96000, 32, 1, 0, 1, 109), {"", "32 samples", "1 ms", "disable", "enable"}, true,
       "96000 has no item: the rate box stays empty"},
      {record(22050, 100, 9, 0, 0, 107), {"", "", "", "disable", "disable"}, false,
       "unknown values leave the boxes alone; 107 has no dodge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new device and panel for each case, so a box that should be left alone starts out empty
    // and no earlier selection shows through.
    FakeConsoleDevice device;
    device.status = c.status;
    RatePanel panel(device);
    EXPECT_EQ(textsOf(panel), c.expected);
    // The version word decides this: 108 and 109 leave the dodge box enabled, 107 disables it.
    EXPECT_EQ(panel.combo(kDodgeSetting).isEnabled(), c.dodgeEnabled);
    EXPECT_EQ(device.statusReads, 1);
    // Selecting from a status must not count as a user's choice, or opening the page would write
    // the device's own settings back to it.
    EXPECT_TRUE(device.formatSets.empty());
  }
}

// Starting from 48000 shows that 96000 actively clears the box. In the table above the box was
// empty beforehand, so being cleared and being left alone looked the same.
TEST(RatePanelTest, A96000StatusEmptiesABoxThatShowedARate) {
  FakeConsoleDevice device;
  device.status = record(48000, 64, 4, 0, 0, 109);
  RatePanel panel(device);
  ASSERT_EQ(panel.combo(kSampleRateSetting).getText(), "48000");
  panel.applyStatus(record(96000, 64, 4, 0, 0, 109));
  EXPECT_EQ(panel.combo(kSampleRateSetting).getText(), "");
  EXPECT_EQ(panel.combo(kSampleRateSetting).getSelectedId(), 0);
}

// Without a status there is no version to judge by, and the dodge box then stays enabled.
TEST(RatePanelTest, NoDeviceLeavesTheCombosEmptyAndDodgeEnabled) {
  FakeConsoleDevice device;
  device.failStatus = true;
  RatePanel panel(device);
  EXPECT_EQ(textsOf(panel), (Texts{"", "", "", "", ""}));
  EXPECT_TRUE(panel.combo(kDodgeSetting).isEnabled());
}

TEST(RatePanelTest, EachChoiceSendsItsItemAndValue) {
  struct Case {
    SettingIndex setting;
    int id;
    int32_t item, value;
    const char* why;
  } cases[] = {
      {kVoiceCutSetting, 2, ITEM_VOICE_CUT, 1, "\"enable\" under \"voice cut:\""},
      {kVoiceCutSetting, 1, ITEM_VOICE_CUT, 0, "\"disable\" under \"voice cut:\""},
      {kSampleRateSetting, 1, ITEM_SAMPLE_RATE, 44100, "44100"},
      {kAsioBufferSetting, 5, ITEM_ASIO_BUFFER, 512, "512 samples"},
      {kTransBufferSetting, 3, ITEM_USB_BUFFER, 3, "3 ms"},
      {kDodgeSetting, 2, ITEM_DODGE, 1, "dodge enable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeConsoleDevice device;
    // With no status the boxes start unselected, so picking any id is a real change. A JUCE combo
    // box does not notify when the selected id stays the same.
    device.failStatus = true;
    RatePanel panel(device);
    // The synchronous notification runs the panel's handler before this call returns, so the
    // request can be checked without pumping messages.
    panel.combo(c.setting).setSelectedId(c.id, juce::sendNotificationSync);
    ASSERT_EQ(device.formatSets.size(), 1);
    EXPECT_EQ(device.formatSets[0].command, FORMAT_SET);
    EXPECT_EQ(device.formatSets[0].item, c.item);
    EXPECT_EQ(device.formatSets[0].value, c.value);
  }
}

TEST(RatePanelTest, ResetAsioAsksFirstAndSendsOnlyOnYes) {
  struct Case {
    int answer;  // 1 "Yes", 0 "No"
    bool sends;
  } cases[] = {{1, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeConsoleDevice device;
    device.failStatus = true;
    RatePanel panel(device);
    panel.setSize(800, 370);
    // triggerClick posts a message and returns at once, so the question appears only while the
    // loop is pumped.
    panel.resetButton().triggerClick();
    auto* modal = juce::ModalComponentManager::getInstance();
    ASSERT_TRUE(testing::pumpUntil([&] { return modal->getNumModalComponents() > 0; }));
    auto* box = dynamic_cast<juce::AlertWindow*>(modal->getModalComponent(0));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getName(), "Tip");
    // JUCE joins title and message as "Tip" + ". " + the message text, which lets one string check
    // both.
    EXPECT_EQ(box->getDescription(), "Tip. Are you sure to reset ASIO ?") << "title and message";
    // The buttons are found among the window's children and keep their order there, so index 0 is
    // "Yes" and index 1 is "No".
    std::vector<juce::TextButton*> buttons;
    for (auto* child : box->getChildren())
      if (auto* button = dynamic_cast<juce::TextButton*>(child)) buttons.push_back(button);
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->getButtonText(), "Yes");
    EXPECT_EQ(buttons[1]->getButtonText(), "No");
    EXPECT_TRUE(device.formatSets.empty()) << "nothing before the answer";

    buttons[c.answer == 1 ? 0 : 1]->triggerClick();
    ASSERT_TRUE(testing::pumpUntil([&] { return modal->getNumModalComponents() == 0; }));
    // The answer may be handled after the window has stopped being modal. Pumping again gives a
    // request time to arrive, without which the "No" case could pass too early.
    testing::pumpBriefly();
    if (c.sends) {
      ASSERT_EQ(device.formatSets.size(), 1);
      EXPECT_EQ(device.formatSets[0].command, FORMAT_SET);
      EXPECT_EQ(device.formatSets[0].item, ITEM_RESET_ASIO);
    } else {
      EXPECT_TRUE(device.formatSets.empty());
    }
  }
}

// The rows are 40 pixels apart from 20 to 180, in the order of the SettingIndex values, and the
// reset button takes the next row at 220.
TEST(RatePanelTest, LayoutFollowsTheTable) {
  FakeConsoleDevice device;
  device.failStatus = true;
  RatePanel panel(device);
  panel.setSize(800, 370);
  const int rows[] = {20, 60, 100, 140, 180};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(panel.combo(SettingIndex(i)).getBounds(), juce::Rectangle<int>(150, rows[i], 120, 20));
  }
  EXPECT_EQ(panel.resetButton().getBounds(), juce::Rectangle<int>(20, 220, 100, 20));
}

}  // namespace
}  // namespace norix::console
