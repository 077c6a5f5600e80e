#pragma once
// effect_panel: the software page's strip that starts and stops the software
// effects (start toggle: "start soft" / "stop soft" to main_panel), remembers
// whether they start by themselves ([pset] auto_open), opens the effect
// library beside the page ("音效列表 >>" widens the window by the library's
// width) and shows the current effect's name ("set effect label").
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/shell/image_looks.h"
#include "control_panel/software/software_mode_host.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {

inline constexpr char kAutoOpenText[] = "自动打开";
// The start toggle's caption, beside it.
inline constexpr char kStartToggleText[] = "音效开关";
inline constexpr char kEffectListText[] = "音效列表 >>";

// [pset] auto_open of set.ini, default 1.
bool readAutoOpen();

class effect_panel : public juce::Component, public juce::MessageListener {
 public:
  // "start soft", "stop soft" and "show effect list" go to `host`'s main queue.
  explicit effect_panel(SoftwareModeHost& host);
  ~effect_panel() override;
  bool startOn() const { return start_.getToggleState(); }
  void setStart(bool on, juce::NotificationType notification) { start_.setToggleState(on, notification); }
  bool autoOpenOn() const { return autoOpen_.getToggleState(); }
  bool effectListShown() const { return listShown_; }
  juce::String effectLabel() const { return label_.getText(); }

  // "音效列表 >>" (disabled until the sound card is found).
  void toggleEffectList();
  // Shrinks the window back when the library is shown; nothing otherwise.
  void closeEffectList();

  juce::ToggleButton& startToggle() { return start_; }
  juce::ToggleButton& autoOpenToggle() { return autoOpen_; }
  juce::TextButton& effectListButton() { return listButton_; }

  void resized() override;
  void handleMessage(const juce::Message& message) override;

 private:
  void resizeWindow(int byWidth);
  void postToMain(const char* command);

  my_toggle_lookfeel_v2 toggleLook_;
  juce::ToggleButton start_;
  juce::ToggleButton autoOpen_;
  juce::Label autoOpenLabel_;
  juce::Label startLabel_;
  juce::TextButton listButton_;
  juce::Label label_;
  bool listShown_ = false;
  SoftwareModeHost& host_;
};

}  // namespace norix::panel
