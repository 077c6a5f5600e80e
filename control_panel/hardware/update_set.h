#pragma once
// The firmware update window (the main window's maximise button, while an
// update is offered): sub_window_update_set around norix_update_set, 330 wide
// and 220 + 15 L high for a description of L lines. It shows the offer, starts
// the update with the byte 52 handshake ("升级": 1 becomes 2) and follows the
// progress the device reports: 0 erasing, 1..998 busy (the window refuses to
// close), 999 and above done, and the window closes itself three seconds later.
//
// A device lost during the update disables the window and ends the busy
// state: the update cannot finish without the device, and a window that can
// never close would hold the whole program modal. A loss while busy is a
// failed update (the device restarts with its old firmware): the bar says so
// and an alert tells the user what to do. When the device returns the offer
// can be started again; after a loss while idle the bar shows "等待升级".
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

// The description's line count L, as the window counts it: over at most
// `size` bytes, from L = 1 and column 10 (the caption's width); CR LF starts a
// line (the LF then counts as a byte), a lone CR counts 2 columns, any other
// byte 1; past column 35 a line wraps; a zero byte ends, and so does L = 20.
int descriptionLineCount(const char* text, size_t size);
// 220 + 15 L.
int updateWindowHeight(int lineCount);

inline constexpr char kUpdateWaiting[] = "等待升级";
inline constexpr char kUpdateErasing[] = "擦除设备程序";
inline constexpr char kUpdateBusyRefusal[] = "正在升级主机固件，请勿关闭！";
inline constexpr char kUpdateFailed[] = "升级失败";
inline constexpr char kUpdateFailedAdvice[] =
    "固件升级失败，设备已重新启动，仍使用原来的固件。\n请保持设备连接，待设备重新连接后点击“升级”再试一次。";

class norix_update_set : public juce::Component, private juce::Timer {
 public:
  explicit norix_update_set(HardwareState& state);
  ~norix_update_set() override;

  // "hard_have_new_process": the progress in UpdateInfo.
  void progressChanged();
  // The device went; enabled again by the next refresh.
  void deviceLost();
  void enablementChanged() override;
  void paint(juce::Graphics& g) override;

  bool busy() const { return busy_; }
  bool done() const { return done_; }
  bool failed() const { return failed_; }
  juce::ProgressBar& bar() { return bar_; }
  int lineCount() const { return lines_; }
  juce::String barText() const { return barText_; }
  double barFill() const { return fill_; }
  juce::TextButton& upgradeButton() { return upgrade_; }
  juce::TextButton& cancelButton() { return cancel_; }
  juce::String descriptionText() const { return description_.getText(); }
  // One tick of the countdown, as the timer calls it every second.
  void countdownTick();
  bool countdownRunning() const { return isTimerRunning(); }

  // The countdown reached its end, or "取消" was clicked.
  std::function<void()> onCloseWanted;

 private:
  void timerCallback() override { countdownTick(); }
  void startUpdate();
  void setBarText(const juce::String& text);
  void showCountdown();

  HardwareState& state_;
  int lines_ = 1;
  bool busy_ = false;
  bool done_ = false;
  bool lost_ = false;
  bool failed_ = false;
  int countdown_ = 0;
  double fill_ = 0.0;
  juce::String barText_;
  ImageButtonLook upgradeLook_{images::kUpgradeButton, false};
  ImageButtonLook cancelLook_{images::kCancelButton, false};
  juce::Label firmware_;
  juce::Label hardware_;
  juce::Label description_;
  juce::Label progressCaption_;
  juce::ProgressBar bar_{fill_};
  juce::TextButton upgrade_;
  juce::TextButton cancel_;
};

class sub_window_update_set : public SettingsWindowFrame {
 public:
  explicit sub_window_update_set(hard_panel& page);
  norix_update_set& content() { return view_; }

  // Refused with an alert while the update is busy.
  void closeButtonPressed() override;
  void setContentsEnabled(bool enabled) override;

 protected:
  void handleNotification(const my_message& note) override;

 private:
  norix_update_set view_;
};

}  // namespace norix::panel
