#pragma once
// mytrayicon: the control panel in the notification area. Left button: show
// the hidden window, or bring a minimised one to the front. Right button: 50 ms
// later a menu of four items, handled asynchronously.
//
// Message thread only.
#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace norix::panel {

class MainHostWindow;

enum TrayMenuItem : int {
  kExportVersionInfo = 1,  // "导出版本信息"
  kPanelDisplaySettings = 2,  // "面板显示设置"
  kAboutPanel = 3,  // "关于面板"
  kQuitPanel = 4,  // "退出面板"
};

class mytrayicon : public juce::SystemTrayIconComponent, private juce::Timer {
 public:
  explicit mytrayicon(MainHostWindow& window);
  ~mytrayicon() override;

  void mouseDown(const juce::MouseEvent& event) override;

  void leftButtonDown();
  void rightButtonDown();
  // The menu as it is shown.
  static juce::PopupMenu menu();
  void menuItemChosen(int id);

 private:
  void timerCallback() override;

  MainHostWindow& window_;
};

}  // namespace norix::panel
