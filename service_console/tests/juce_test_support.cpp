/*
 * Keeps JUCE alive around the tests and turns positions in a root component into the mouse
 * callbacks its children would receive. A gesture has to begin with press(), which stores the
 * target, buttons, point and time that event() uses for the later drags and the release. The pump
 * functions run the message loop on the calling thread until a condition holds or a time has
 * passed.
 */
#include "juce_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace norix::console::testing {
namespace {

// JUCE's own start and end around the whole test program.
class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
  // Messages still queued are delivered while JUCE exists, before the initialiser is destroyed.
  void TearDown() override {
    pumpBriefly();
    juce_.reset();
  }

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

// Registered during static initialisation, before the tests run. Googletest takes ownership of the
// object and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// JUCE counts a press as a drag once it has moved this far (pixels).
constexpr float kDragThreshold = 4.0f;

}  // namespace

bool pumpUntil(const std::function<bool()>& done, int limitMs) {
  const auto end = juce::Time::getMillisecondCounter() + juce::uint32(limitMs);
  while (!done()) {
    if (juce::Time::getMillisecondCounter() >= end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

void pumpBriefly() { juce::MessageManager::getInstance()->runDispatchLoopUntil(20); }

juce::MouseEvent MouseGesture::event(juce::Point<float> position, bool isUp) const {
  auto* target = target_.getComponent();
  const auto local = target->getLocalPoint(&root_, position);
  const auto localDown = target->getLocalPoint(&root_, downPosition_);
  // Measured from the press, not from the previous event, so returning to the start counts as no
  // drag.
  const bool dragged = position.getDistanceFrom(downPosition_) > kDragThreshold;
  // JUCE reports the released button no longer held in the release.
  const auto mods = isUp ? juce::ModifierKeys() : buttons_;
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), local, mods,
                          juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, target, target,
                          juce::Time::getCurrentTime(), localDown, downTime_, 1, dragged);
}

bool MouseGesture::press(juce::Point<float> position, juce::ModifierKeys buttons) {
  target_ = root_.getComponentAt(position.toInt());
  if (target_ == nullptr) return false;
  buttons_ = buttons;
  downPosition_ = position;
  downTime_ = juce::Time::getCurrentTime();
  target_->mouseDown(event(position, false));
  return true;
}

void MouseGesture::drag(juce::Point<float> position) {
  // The safe pointer turns null if a callback deleted the component, and later events are then
  // dropped.
  if (target_ != nullptr) target_->mouseDrag(event(position, false));
}

void MouseGesture::release(juce::Point<float> position) {
  if (target_ != nullptr) target_->mouseUp(event(position, true));
}

}  // namespace norix::console::testing
