#pragma once
// PluginHostApp: the control panel's application object. Start-up order:
// parameterLock, the default typeface and look (dialog_lookfeel with the
// system's CJK typeface), the application properties, the main window (which
// chooses the layout and builds every page), its title-bar height, the tray
// icon. Only the tray menu's "退出面板" or a system shutdown ends it; the tray
// icon is removed first.
//
// One instance per program folder: main() claims it before the framework
// starts (SingleInstance) and a second start shows this one's window through
// anotherInstanceStarted. The framework's own multiple-instance check is
// switched off because on Linux it ends a second start without telling the
// first.
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

#include "control_panel/shell/image_looks.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/app/tray_icon.h"

namespace norix::panel {

class PluginHostApp : public juce::JUCEApplication {
 public:
  const juce::String getApplicationName() override { return juce::String::fromUTF8(kApplicationName); }
  const juce::String getApplicationVersion() override { return kApplicationVersion; }
  bool moreThanOneInstanceAllowed() override { return true; }

  void initialise(const juce::String& commandLine) override;
  void anotherInstanceStarted(const juce::String& commandLine) override;
  void systemRequestedQuit() override;
  void shutdown() override;

  MainHostWindow* mainWindow() { return window_.get(); }
  juce::ApplicationProperties& properties() { return properties_; }

 private:
  std::unique_ptr<dialog_lookfeel> look_;
  juce::ApplicationProperties properties_;
  std::unique_ptr<MainHostWindow> window_;
  std::unique_ptr<mytrayicon> tray_;
};

// The options of the per-user properties file: "DUZORI70", "settings", "Preferences".
juce::PropertiesFile::Options applicationPropertiesOptions();

}  // namespace norix::panel
