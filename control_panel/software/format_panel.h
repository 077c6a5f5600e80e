#pragma once
// format_panel: the software page's audio settings, the sample rate, the USB
// buffer length and the ASIO buffer size, sent through the page's control
// device. The boxes stay locked until "设置" unlocks them; each change answers
// with a message, and an ASIO buffer change closes the audio device around the
// request (the driver resets its connection) and reopens it when the
// software effects are on.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace norix::panel {

class soft_panel;

inline constexpr char kBufferLabelText[] = "缓冲区设置:";
// The boxes' captions, left of each box.
inline constexpr char kUsbBufferCaption[] = "USB缓冲";
inline constexpr char kSampleRateCaption[] = "采样率";
inline constexpr char kAsioBufferCaption[] = "ASIO缓冲";
inline constexpr char kUnlockText[] = "设置";
inline constexpr char kLockText[] = "禁止";
inline constexpr char kNoSoftwarePage[] = "无软件界面";
inline constexpr char kDeviceNotOpen[] = "设备未打开,不能设置.";
inline constexpr char kSetOk[] = "设置成功.";
inline constexpr char kSetFailed[] = "设置失败";
inline constexpr char kLowBufferWarning[] =
    "缓冲区设置为4ms以下，对电脑的要求比较高，配置低的电脑，可能会导致杂音，请谨慎操作，\n"
    "如果设置之后有杂音，请设置到4ms以上.";

class format_panel : public juce::Component, private juce::ComboBox::Listener {
 public:
  format_panel();
  ~format_panel() override;

  // The page whose device the boxes set; until then a change answers "无软件界面".
  void setPage(soft_panel* page) { page_ = page; }
  // Selects the boxes' items from the page's status copy, without notification.
  void refreshFromStatus();
  // The same selection from the three status words (rate, USB milliseconds, ASIO frames).
  void showStatus(uint32_t sampleRate, uint32_t usbBufferMs, uint32_t asioFrames);

  juce::ComboBox& sampleRateBox() { return rate_; }
  juce::ComboBox& usbBufferBox() { return usb_; }
  juce::ComboBox& asioBufferBox() { return asio_; }
  juce::TextButton& unlockButton() { return unlock_; }
  bool unlocked() const { return unlocked_; }

  void resized() override;

 private:
  void comboBoxChanged(juce::ComboBox* box) override;
  void setUnlocked(bool unlocked);

  soft_panel* page_ = nullptr;
  juce::Label label_;
  juce::Label usbCaption_, rateCaption_, asioCaption_;
  juce::ComboBox rate_, usb_, asio_;
  juce::TextButton unlock_;
  bool unlocked_ = false;
};

}  // namespace norix::panel
