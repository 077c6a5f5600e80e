/*
 * Puts the panel's image and tooltip in the notification area and turns mouse presses there into
 * window or menu actions. A left press acts on the window at once, while a right press only starts
 * a timer whose callback shows the menu. The chosen id comes back later through menuItemChosen,
 * which hands the work to the report, settings, about or quit code.
 */
#include "control_panel/app/tray_icon.h"

#include "control_panel/shell/image_looks.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/panel_set.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/app/shell_actions.h"

namespace norix::panel {

namespace {
// The menu opens this long after the right press, once the press has ended.
constexpr int kMenuDelayMs = 50;
}  // namespace

mytrayicon::mytrayicon(MainHostWindow& window) : window_(window) {
  const std::string path = images::imagePath(programFolder(), layoutFolder(), images::kTrayIcon, 0);
  const juce::File iconFile(juce::String::fromUTF8(path.c_str()));
  const juce::Image icon = juce::ImageCache::getFromFile(iconFile);
  // A file that does not load gives an invalid image; the icon then still gets its tooltip and its
  // mouse handling.
  if (icon.isValid()) setIconImage(icon, icon);
  setIconTooltip(juce::String::fromUTF8(kApplicationName));
}

mytrayicon::~mytrayicon() { stopTimer(); }

void mytrayicon::mouseDown(const juce::MouseEvent& event) {
  if (event.mods.isLeftButtonDown()) leftButtonDown();
  if (event.mods.isRightButtonDown()) rightButtonDown();
}

void mytrayicon::leftButtonDown() {
  if (!window_.isVisible()) {
    window_.setVisible(true);
    window_.toFront(true);
  } else if (window_.isMinimised()) {
    window_.setMinimised(false);
    window_.toFront(true);
  }
}

void mytrayicon::rightButtonDown() { startTimer(kMenuDelayMs); }

juce::PopupMenu mytrayicon::menu() {
  juce::PopupMenu m;
  m.addItem(kExportVersionInfo, juce::String::fromUTF8("导出版本信息"));
  m.addItem(kPanelDisplaySettings, juce::String::fromUTF8("面板显示设置"));
  m.addItem(kAboutPanel, juce::String::fromUTF8("关于面板"));
  m.addItem(kQuitPanel, juce::String::fromUTF8("退出面板"));
  return m;
}

void mytrayicon::timerCallback() {
  // JUCE timers repeat, so without this stop the menu would open again every 50 ms.
  stopTimer();
  // The choice arrives after this method has returned. If the icon has been deleted by then, the
  // safe pointer reads null and the choice is dropped.
  juce::Component::SafePointer<mytrayicon> self(this);
  menu().showMenuAsync(juce::PopupMenu::Options(), [self](int id) {
    if (self != nullptr) self->menuItemChosen(id);
  });
}

void mytrayicon::menuItemChosen(int id) {
  switch (id) {
    case kExportVersionInfo:
      exportVersionReport(&window_);
      break;
    case kPanelDisplaySettings:
      openPanelSettings();
      break;
    case kAboutPanel:
      showAbout();
      break;
    case kQuitPanel:
      // PluginHostApp deletes this icon inside the call, so no member may be used after it.
      if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
      break;
    // JUCE reports 0 when the menu is dismissed without a choice, which ends here.
    default:
      break;
  }
}

}  // namespace norix::panel
