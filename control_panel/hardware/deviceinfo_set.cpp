/*
 * Lays out caption and value labels once, then fills only the value column from a device record.
 * The window reads the page's record when it opens and again on each kNewDeviceInfo note. One
 * table ties every caption to the record offset of its value, so the layout pass and the refresh
 * pass keep the same row order.
 */
#include "control_panel/hardware/deviceinfo_set.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 260;
constexpr int kHeight = 190;
constexpr int kCaptionX = 20;
constexpr int kCaptionWidth = 80;
constexpr int kRowHeight = 20;
constexpr int kFirstRowY = 20;
constexpr int kRowGap = 10;
// 260 - 20 - 80 - 10 = 150, which leaves 10 pixels free at the right edge.
constexpr int kValueWidth = kWidth - kCaptionX - kCaptionWidth - 10;
constexpr float kFontHeight = 17.0f;
const juce::Colour kCaptionText(0xFFB4B4B4);
const juce::Colour kValueText(0xFFE6E6E6);

struct Row {
  const char* caption;
  size_t offset;
};
constexpr Row kRows[kDeviceInfoRows] = {
    {"名字：", info::kName},        {"型号：", info::kModel},     {"固件版本：", info::kFirmware},
    {"硬件版本：", info::kHardware}, {"序列号：", info::kSerial},
};

}  // namespace

norix_deviceinfo_set::norix_deviceinfo_set(const DeviceInfoRecord& record) {
  for (int r = 0; r < kDeviceInfoRows; ++r) {
    // Rows start 30 pixels apart, at 20, 50, 80, 110 and 140, so the last one ends at 160 within
    // the height of 190.
    const int y = kFirstRowY + r * (kRowHeight + kRowGap);
    juce::Label& c = captions_[size_t(r)];
    c.setText(juce::String::fromUTF8(kRows[r].caption), juce::dontSendNotification);
    c.setFont(juce::Font(kFontHeight));
    c.setColour(juce::Label::textColourId, kCaptionText);
    c.setJustificationType(juce::Justification::centredRight);
    c.setBounds(kCaptionX, y, kCaptionWidth, kRowHeight);
    addAndMakeVisible(c);
    juce::Label& v = values_[size_t(r)];
    v.setFont(juce::Font(kFontHeight));
    v.setColour(juce::Label::textColourId, kValueText);
    v.setJustificationType(juce::Justification::centredLeft);
    v.setBounds(kCaptionX + kCaptionWidth, y, kValueWidth, kRowHeight);
    addAndMakeVisible(v);
  }
  setSize(kWidth, kHeight);
  refresh(record);
}

void norix_deviceinfo_set::refresh(const DeviceInfoRecord& record) {
  // The first byte stands for the whole record: when it is zero every row is blanked, whatever the
  // later fields hold.
  const bool present = record[0] != 0;
  for (int r = 0; r < kDeviceInfoRows; ++r) {
    const juce::String text = present ? juce::String::fromUTF8(infoText(record, kRows[r].offset).c_str()) : " ";
    values_[size_t(r)].setText(text, juce::dontSendNotification);
  }
}

void norix_deviceinfo_set::paint(juce::Graphics& g) { g.fillAll(kWindowColour); }

sub_window_deviceinfo_set::sub_window_deviceinfo_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::DeviceInfo, "设备信息", images::kTitleDeviceInfo),
      view_(page.state().deviceInfo()) {
  // The frame is constructed before view_, so the view can only be handed over here in the body.
  setView(view_);
}

void sub_window_deviceinfo_set::handleNotification(const my_message& note) {
  // Other notes are ignored, and the shown values stay as they are when the page is gone.
  if (note.command != kNewDeviceInfo) return;
  if (hard_panel* p = page()) {
    const DeviceInfoRecord copy = p->state().deviceInfo();
    view_.refresh(copy);
  }
}

}  // namespace norix::panel
