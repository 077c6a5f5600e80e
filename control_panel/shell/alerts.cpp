#include "control_panel/shell/alerts.h"

namespace norix::panel {

namespace {
std::function<void(const juce::String&, const juce::String&)>& observer() {
  static std::function<void(const juce::String&, const juce::String&)> instance;
  return instance;
}
}  // namespace

void showInfoAlert(const juce::String& title, const juce::String& text) {
  if (observer()) {
    observer()(title, text);
    return;
  }
  juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, title, text);
}

void showWarningAlert(const juce::String& title, const juce::String& text) {
  if (observer()) {
    observer()(title, text);
    return;
  }
  juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, text);
}

void setAlertObserver(std::function<void(const juce::String&, const juce::String&)> o) { observer() = std::move(o); }

}  // namespace norix::panel
