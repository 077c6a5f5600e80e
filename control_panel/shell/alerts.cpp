/*
 * Shows message boxes without blocking, unless an observer is installed, in which case the texts
 * go to it and no window opens. Two function-local statics hold the observers, one for alerts and
 * one for questions; the setters replace them and each call tests them afresh. A caller's callback
 * therefore runs either inside the call or later, from the box's modal callback.
 */
#include "control_panel/shell/alerts.h"

namespace norix::panel {

namespace {
// Returned by reference so that the setter can assign to the same object the alerts test. It
// starts empty, which tests false.
std::function<void(const juce::String&, const juce::String&)>& observer() {
  static std::function<void(const juce::String&, const juce::String&)> instance;
  return instance;
}
std::function<bool(const juce::String&, const juce::String&)>& questionObserver() {
  static std::function<bool(const juce::String&, const juce::String&)> instance;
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

void showWarningAlert(const juce::String& title, const juce::String& text, std::function<void()> closed) {
  if (observer()) {
    observer()(title, text);
    // Here `closed` runs before this function returns, so a caller must have its state ready
    // before the call.
    if (closed) closed();
    return;
  }
  juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, text, {}, nullptr,
                                         juce::ModalCallbackFunction::create([closed = std::move(closed)](int) {
                                           if (closed) closed();
                                         }));
}

void askOkCancel(const juce::String& title, const juce::String& text, std::function<void(bool)> answered) {
  if (questionObserver()) {
    const bool ok = questionObserver()(title, text);
    if (answered) answered(ok);
    return;
  }
  juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::QuestionIcon, title, text, juce::String::fromUTF8("确定"),
                                     juce::String::fromUTF8("取消"), nullptr,
                                     juce::ModalCallbackFunction::create([answered = std::move(answered)](int result) {
                                       // The box yields 1 for its first button and 0 for cancel.
                                       if (answered) answered(result == 1);
                                     }));
}

void setQuestionObserver(std::function<bool(const juce::String&, const juce::String&)> o) {
  questionObserver() = std::move(o);
}

void setAlertObserver(std::function<void(const juce::String&, const juce::String&)> o) { observer() = std::move(o); }

}  // namespace norix::panel
