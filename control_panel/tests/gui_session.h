#pragma once
// What every GUI test of the panel needs, whatever its program folder: JUCE set
// up as the program sets it up, the message loop run until a condition holds,
// and the X server driven as a user drives it (xdotool) and photographed.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace norix::panel::testing {

// JUCE's message manager and X connection, and the dialogs' look as the
// default look, for as long as this lives (one per test process, made in its
// global environment's SetUp).
class GuiSession {
 public:
  GuiSession();
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
  std::unique_ptr<juce::LookAndFeel> look_;
};

// Runs the message loop until `done` or the limit; whether `done` came true.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000);
inline void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// The alert box that is modal now, once it shows within `limitMs`; nullptr otherwise.
juce::AlertWindow* openAlert(int limitMs = 3000);

// xdotool with these arguments (a failure fails the test); the events reach
// the windows while the message loop then runs for 80 ms.
void xdo(const std::string& arguments);
// "X Y" of a screen point, as xdotool takes it.
std::string at(juce::Point<int> p);
void click(juce::Point<int> p, int button = 1);
void click(const juce::Component& c, int button = 1);
// Mouse down at `from`, a move half way, mouse up at `to`.
void drag(juce::Point<int> from, juce::Point<int> to);

// A program folder at `where` as the tests want it: a fresh "setting/" and the built program
// folder's `items` (images, libraries, data folders) linked in. Returns `where`.
std::string makeProgramFolder(const std::string& where, std::initializer_list<const char*> items);

// A snapshot of the component, as PNG into the test artifacts folder.
void saveScreenshot(juce::Component& component, const std::string& name);

// The whole screen, windows and their decorations as the user sees them, as
// PNG into the test artifacts folder (after the message loop caught up).
void saveScreen(const std::string& name);

}  // namespace norix::panel::testing
