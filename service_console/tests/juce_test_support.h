#pragma once
// What the console's component tests share: JUCE started once per test
// program on the test thread (which becomes the message thread), a way to
// let posted messages arrive, and mouse gestures delivered the way JUCE
// delivers them (the press to the component under the point, the drags and
// the release to that same component).
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <ostream>

namespace norix::console::testing {

// Runs the message loop until `done` holds, for at most `limitMs`; whether it held.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 5000);
// Runs the message loop for a short while so that queued messages arrive.
void pumpBriefly();

// One press-drag-release of the left button, positions in `root`'s coordinates.
class MouseGesture {
 public:
  explicit MouseGesture(juce::Component& root) : root_(root) {}
  // Presses on whatever component lies under the point; false when nothing does.
  bool press(juce::Point<float> position, juce::ModifierKeys buttons = juce::ModifierKeys::leftButtonModifier);
  void drag(juce::Point<float> position);
  // The release goes to the pressed component, which may delete itself.
  void release(juce::Point<float> position);
  juce::Component* pressed() const { return target_.getComponent(); }

 private:
  juce::MouseEvent event(juce::Point<float> position, bool isUp) const;

  juce::Component& root_;
  juce::Component::SafePointer<juce::Component> target_;
  juce::ModifierKeys buttons_;
  juce::Point<float> downPosition_;  // in the root's coordinates
  juce::Time downTime_;
};

}  // namespace norix::console::testing

// Readable failure messages for JUCE's text types.
namespace juce {
inline void PrintTo(const String& text, std::ostream* out) { *out << '"' << text << '"'; }
inline void PrintTo(const StringArray& lines, std::ostream* out) {
  *out << '{';
  for (int i = 0; i < lines.size(); ++i) *out << (i > 0 ? ", \"" : "\"") << lines[i] << '"';
  *out << '}';
}
}  // namespace juce
