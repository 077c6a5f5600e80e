/*
 * Turns picks in three combo boxes into requests to the page's control device, and shows the
 * settings that device reports in the same boxes. Status comes in through refreshFromStatus and
 * showStatus, which select items silently; a pick goes out through comboBoxChanged, which checks
 * page and device, sends the setting and reports the outcome in an alert. Item ids carry the
 * values in both directions, so the item lists, the id tests and kAsioBuffers have to change
 * together.
 */
#include "control_panel/software/format_panel.h"

#include <tuple>
#include <utility>

#include "common/control_records.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/software/software_mode_host.h"

namespace norix::panel {

namespace {

// A combo box keeps id 0 for "nothing selected", hence index plus one: id 3 is kAsioBuffers[2],
// 128 frames. The length 5 is repeated in the loops and in the range test of comboBoxChanged.
constexpr int kAsioBuffers[] = {32, 64, 128, 256, 512};  // by item id 1..5
// USB item ids are the milliseconds themselves, so 1, 2 and 3 bring up the warning and 4 is sent
// straight away.
constexpr int kLowestCalmUsbBufferMs = 4;
// Each box moves right by its caption's width; the unlock button beside the first box with it.
constexpr int kCaptionWidth = 76;

void say(const char* text) { showInfoAlert(juce::String::fromUTF8(text)); }

}  // namespace

format_panel::format_panel() {
  label_.setText(juce::String::fromUTF8(kBufferLabelText), juce::dontSendNotification);
  addChildComponent(label_);
  const LayoutTable& t = layoutTable();
  for (auto [caption, text] : {std::pair{&usbCaption_, kUsbBufferCaption}, std::pair{&rateCaption_, kSampleRateCaption},
                               std::pair{&asioCaption_, kAsioBufferCaption}}) {
    caption->setText(juce::String::fromUTF8(text), juce::dontSendNotification);
    caption->setColour(juce::Label::textColourId, juce::Colour(0xffa9a9a9));
    caption->setFont(juce::Font(float(t[layout::kLabelFontHeight] + 1)));
    caption->setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(*caption);
  }

  rate_.addItem(juce::String::fromUTF8("44.1K 立体声"), 1);
  rate_.addItem(juce::String::fromUTF8("48K 立体声"), 2);
  const char* usbItems[] = {"1ms(极限，考验电脑)", "2ms", "3ms", "4ms(适中)", "5ms", "6ms", "7ms", "8ms(轻松)"};
  for (int i = 0; i < 8; ++i) usb_.addItem(juce::String::fromUTF8(usbItems[i]), i + 1);
  for (int i = 0; i < 5; ++i) asio_.addItem(juce::String(kAsioBuffers[i]) + juce::String::fromUTF8(" 采样"), i + 1);
  // Shown until a valid status arrives: 44.1K, 4 ms and 64 frames. They are display values only
  // and are not sent to the device.
  rate_.setSelectedId(1, juce::dontSendNotification);
  usb_.setSelectedId(4, juce::dontSendNotification);
  asio_.setSelectedId(2, juce::dontSendNotification);
  for (juce::ComboBox* box : {&rate_, &usb_, &asio_}) {
    box->setEnabled(false);
    box->addListener(this);
    addAndMakeVisible(*box);
  }
  unlock_.setButtonText(juce::String::fromUTF8(kUnlockText));
  unlock_.onClick = [this] { setUnlocked(!unlocked_); };
  addAndMakeVisible(unlock_);
  refreshFromStatus();
}

format_panel::~format_panel() {
  for (juce::ComboBox* box : {&rate_, &usb_, &asio_}) box->removeListener(this);
}

// The button names what the next click does, not the present state. Locking stops only the user:
// showStatus can still change the selection of a disabled box.
void format_panel::setUnlocked(bool unlocked) {
  unlocked_ = unlocked;
  unlock_.setButtonText(juce::String::fromUTF8(unlocked ? kLockText : kUnlockText));
  for (juce::ComboBox* box : {&rate_, &usb_, &asio_}) box->setEnabled(unlocked);
}

void format_panel::refreshFromStatus() {
  if (page_ == nullptr || !page_->statusValid()) return;
  showStatus(page_->statusWord(StatusRecord::kSampleRate), page_->statusWord(StatusRecord::kUsbBufferMs),
             page_->statusWord(StatusRecord::kAsioBufferFrames));
}

// Selecting with notification would run comboBoxChanged and send the device its own settings back.
// A USB or ASIO value without an item leaves its box as it was: 256 frames selects id 4, 100
// frames nothing. Every rate other than 44100 shows as 48K.
void format_panel::showStatus(uint32_t sampleRate, uint32_t usb, uint32_t frames) {
  if (usb >= 1 && usb <= 8) usb_.setSelectedId(int(usb), juce::dontSendNotification);
  rate_.setSelectedId(sampleRate == 44100 ? 1 : 2, juce::dontSendNotification);
  for (int i = 0; i < 5; ++i)
    if (frames == uint32_t(kAsioBuffers[i])) asio_.setSelectedId(i + 1, juce::dontSendNotification);
}

void format_panel::comboBoxChanged(juce::ComboBox* box) {
  if (page_ == nullptr) return say(kNoSoftwarePage);
  if (!page_->deviceOpen()) return say(kDeviceNotOpen);
  const int id = box->getSelectedId();
  bool ok = false;
  if (box == &rate_) {
    ok = page_->setSampleRate(id == 1 ? 44100 : 48000);
  } else if (box == &usb_) {
    if (id < kLowestCalmUsbBufferMs) {
      // The warning first; the buffer changes once the user has read it.
      juce::Component::SafePointer<format_panel> self(this);
      // The callback runs later, when the panel or its page may be gone, so both are tested again;
      // id is captured by value to keep the pick that was warned about.
      showWarningAlert(juce::String::fromUTF8(kAlertTitle), juce::String::fromUTF8(kLowBufferWarning), [self, id] {
        if (self == nullptr || self->page_ == nullptr) return;
        say(self->page_->setUsbBuffer(id) ? kSetOk : kSetFailed);
      });
      // The callback reports the result; falling through would announce a failure now, as ok is
      // still false.
      return;
    }
    ok = page_->setUsbBuffer(id);
  } else if (box == &asio_) {
    SoftwareModeHost& host = page_->host();
    host.stopSoft();
    // The range test has to come before the lookup, since id 0 would read index -1.
    ok = id >= 1 && id <= 5 && page_->setAsioBuffer(kAsioBuffers[id - 1]);
    // Restarting depends on the effects being on, not on ok, so a refused size does not leave them
    // stopped.
    if (page_->effects().startOn()) {
      // The driver's own alert, if reopening fails, is read before the setting's message.
      host.startSoft([ok] { say(ok ? kSetOk : kSetFailed); });
      return;
    }
  } else {
    return;
  }
  say(ok ? kSetOk : kSetFailed);
}

void format_panel::resized() {
  label_.setBounds(layoutBounds(layout::kBufferLabel));
  for (auto [caption, box, entry] : {std::tuple{&rateCaption_, &rate_, layout::kSampleRateBox},
                                     std::tuple{&usbCaption_, &usb_, layout::kUsbBufferBox},
                                     std::tuple{&asioCaption_, &asio_, layout::kAsioBufferBox}}) {
    // The box keeps the entry's full width after its shift, so its right edge lies 76 pixels
    // beyond the entry's.
    const juce::Rectangle<int> r = layoutBounds(entry);
    caption->setBounds(r.withWidth(kCaptionWidth));
    box->setBounds(r.translated(kCaptionWidth, 0));
  }
  unlock_.setBounds(layoutBounds(layout::kUnlockButton).translated(kCaptionWidth, 0));
}

}  // namespace norix::panel
