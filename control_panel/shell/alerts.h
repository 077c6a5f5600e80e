#pragma once
// The control panel's information alerts: Chinese texts in message boxes in
// the panel's own look with Chinese buttons, titled "提示" unless a caller
// says otherwise. They do not block the caller; a box opened over a modal
// window leaves that window on top when it closes. Message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace norix::panel {

inline constexpr char kAlertTitle[] = "提示";
inline constexpr char kOkButton[] = "确定";
inline constexpr char kCancelButton[] = "取消";

// An information box; `closed`, when given, runs on the message thread once
// the user has closed it, for what must come after the user has read it.
void showInfoAlert(const juce::String& title, const juce::String& text, std::function<void()> closed = {});
inline void showInfoAlert(const juce::String& text) { showInfoAlert(juce::String::fromUTF8(kAlertTitle), text); }
inline void showInfoAlert(const juce::String& text, std::function<void()> closed) {
  showInfoAlert(juce::String::fromUTF8(kAlertTitle), text, std::move(closed));
}

// A warning box, for failures the user must notice; `closed` runs on the
// message thread once the user has closed it (at once when a test observes
// the alerts).
void showWarningAlert(const juce::String& title, const juce::String& text, std::function<void()> closed = {});

// An OK/Cancel question with the buttons "确定" and "取消"; `answered` gets
// true for "确定" (also the Return key) and false for "取消" or Escape.
void askOkCancel(const juce::String& title, const juce::String& text, std::function<void(bool ok)> answered);

// Raises `window`, a modal window just opened, once more when the window
// manager has taken it, if it is still the modal one on top. A manager that
// keeps a new window from taking the focus (openbox, for a window that maps
// right after a click in another) stacks it beneath the window with the focus,
// where a modal window hides and the program seems to have frozen.
void raiseOnceManaged(juce::Component& window);

// Tests see each alert here instead of a window; an empty function restores the windows.
void setAlertObserver(std::function<void(const juce::String& title, const juce::String& text)> observer);
// Tests answer each question here instead of a window; an empty function restores the windows.
void setQuestionObserver(std::function<bool(const juce::String& title, const juce::String& text)> observer);
// Tests hold every alert and question here instead of a window and close it
// when they choose: `close(true)` is its "确定", `close(false)` a question's
// "取消". Takes precedence over the two observers above; an empty function
// restores them (or the windows).
using HeldAlert = std::function<void(const juce::String& title, const juce::String& text, std::function<void(bool ok)> close)>;
void setHeldAlertObserver(HeldAlert observer);

}  // namespace norix::panel
