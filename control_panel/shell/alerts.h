#pragma once
// The control panel's information alerts: Chinese texts in message boxes,
// titled "提示" unless a caller says otherwise. They do not block the caller.
// Message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace norix::panel {

inline constexpr char kAlertTitle[] = "提示";

void showInfoAlert(const juce::String& title, const juce::String& text);
inline void showInfoAlert(const juce::String& text) { showInfoAlert(juce::String::fromUTF8(kAlertTitle), text); }

// A warning box; `closed` runs on the message thread once the user has closed it.
void showWarningAlert(const juce::String& title, const juce::String& text, std::function<void()> closed);

// A question with OK and Cancel; `answer` gets true for OK only (closing the
// box is no OK).
void askOkCancel(const juce::String& title, const juce::String& text, std::function<void(bool ok)> answer);

// Tests see each alert and warning here instead of a window (a warning counts
// as closed at once); an empty function restores the windows.
void setAlertObserver(std::function<void(const juce::String& title, const juce::String& text)> observer);
// Tests answer each question here instead of a window; an empty function restores the windows.
void setQuestionObserver(std::function<bool(const juce::String& title, const juce::String& text)> observer);

}  // namespace norix::panel
