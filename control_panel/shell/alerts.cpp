#include "control_panel/shell/alerts.h"

#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

// Long enough for a window manager to have handled the new window's map request.
constexpr int kRaiseAfterManagedMs = 150;

std::function<void(const juce::String&, const juce::String&)>& observer() {
  static std::function<void(const juce::String&, const juce::String&)> instance;
  return instance;
}
std::function<bool(const juce::String&, const juce::String&)>& questionObserver() {
  static std::function<bool(const juce::String&, const juce::String&)> instance;
  return instance;
}
HeldAlert& heldObserver() {
  static HeldAlert instance;
  return instance;
}

// Shows a box over the window that is modal now (a settings or name window,
// else the main window) with "确定", and "取消" for a question. `closed` gets
// true for "确定". Once the box is gone, the window beneath it is raised
// again, so a modal child never ends up behind the main window, where the
// program would seem to have frozen.
void showBox(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text, bool question,
             std::function<void(bool ok)> closed) {
  juce::Component* beneath = juce::Component::getCurrentlyModalComponent();
  auto* box = new juce::AlertWindow(title, text, icon, beneath);
  if (question) {
    box->addButton(utf8(kOkButton), 1, juce::KeyPress(juce::KeyPress::returnKey));
    box->addButton(utf8(kCancelButton), 0, juce::KeyPress(juce::KeyPress::escapeKey));
  } else {
    box->addButton(utf8(kOkButton), 1, juce::KeyPress(juce::KeyPress::returnKey),
                   juce::KeyPress(juce::KeyPress::escapeKey));
  }
  juce::Component::SafePointer<juce::Component> raise(beneath);
  box->enterModalState(true, juce::ModalCallbackFunction::create([raise, closed = std::move(closed)](int result) {
                         if (raise != nullptr) raise->toFront(true);
                         if (closed) closed(result == 1);
                       }),
                       true);
  raiseOnceManaged(*box);
}

}  // namespace

void raiseOnceManaged(juce::Component& window) {
  juce::Component::SafePointer<juce::Component> safe(&window);
  juce::Timer::callAfterDelay(kRaiseAfterManagedMs, [safe] {
    if (safe != nullptr && safe->isShowing() && juce::Component::getCurrentlyModalComponent() == safe.getComponent())
      safe->toFront(true);
  });
}

void showInfoAlert(const juce::String& title, const juce::String& text, std::function<void()> closed) {
  if (heldObserver()) {
    heldObserver()(title, text, [closed = std::move(closed)](bool) {
      if (closed) closed();
    });
    return;
  }
  if (observer()) {
    observer()(title, text);
    if (closed) closed();
    return;
  }
  showBox(juce::MessageBoxIconType::InfoIcon, title, text, false, [closed = std::move(closed)](bool) {
    if (closed) closed();
  });
}

void showWarningAlert(const juce::String& title, const juce::String& text, std::function<void()> closed) {
  if (heldObserver()) {
    heldObserver()(title, text, [closed = std::move(closed)](bool) {
      if (closed) closed();
    });
    return;
  }
  if (observer()) {
    observer()(title, text);
    if (closed) closed();
    return;
  }
  showBox(juce::MessageBoxIconType::WarningIcon, title, text, false, [closed = std::move(closed)](bool) {
    if (closed) closed();
  });
}

void askOkCancel(const juce::String& title, const juce::String& text, std::function<void(bool)> answered) {
  if (heldObserver()) {
    heldObserver()(title, text, [answered = std::move(answered)](bool ok) {
      if (answered) answered(ok);
    });
    return;
  }
  if (questionObserver()) {
    const bool ok = questionObserver()(title, text);
    if (answered) answered(ok);
    return;
  }
  showBox(juce::MessageBoxIconType::QuestionIcon, title, text, true, std::move(answered));
}

void setQuestionObserver(std::function<bool(const juce::String&, const juce::String&)> o) {
  questionObserver() = std::move(o);
}

void setAlertObserver(std::function<void(const juce::String&, const juce::String&)> o) { observer() = std::move(o); }

void setHeldAlertObserver(HeldAlert o) { heldObserver() = std::move(o); }

}  // namespace norix::panel
