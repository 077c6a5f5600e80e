#include "control_panel/app/plugin_host_app.h"

#include "control_panel/recorder/recorder_device.h"
#include "control_panel/shell/parameter_lock.h"

namespace norix::panel {

juce::PropertiesFile::Options applicationPropertiesOptions() {
  juce::PropertiesFile::Options options;
  options.applicationName = "DUZORI70";
  options.filenameSuffix = "settings";
  options.osxLibrarySubFolder = "Preferences";
  return options;
}

void PluginHostApp::initialise(const juce::String&) {
  createParameterLock();
  // The default sans-serif face is the system's CJK font (in place of "微软雅黑", which this system lacks).
  look_ = std::make_unique<dialog_lookfeel>();
  juce::LookAndFeel::setDefaultLookAndFeel(look_.get());
  properties_.setStorageParameters(applicationPropertiesOptions());
  window_ = std::make_unique<MainHostWindow>();
  window_->setResizable(false, false);
  window_->setTitleBarHeight(layoutTable()[layout::kTitleBarHeight]);
  tray_ = std::make_unique<mytrayicon>(*window_);
}

void PluginHostApp::anotherInstanceStarted(const juce::String&) {
  if (window_ == nullptr) return;
  window_->setVisible(true);
  if (window_->isMinimised()) window_->setMinimised(false);
  window_->toFront(true);
}

void PluginHostApp::systemRequestedQuit() {
  tray_.reset();
  quit();
}

void PluginHostApp::shutdown() {
  tray_.reset();
  window_.reset();
  // The recorder's device manager outlives the pages that used it, but not JUCE.
  releaseRecorderDevice();
  properties_.closeFiles();
  juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
  look_.reset();
}

}  // namespace norix::panel
