/*
 * Turns each fill error into a bounded rate correction; until reset() sets the cycle and gain,
 * update() corrects nothing.
 */
#include "host/jack_drift.h"

#include <algorithm>

namespace norix::host {

void DriftLoop::reset(double target, double deviceRate, double cycleSeconds) {
  target_ = target;
  rate_ = deviceRate > 0 ? deviceRate : 48000;
  cycle_ = cycleSeconds > 0 ? cycleSeconds : 0.005;
  // Stays below 1 for any cycle length; 5 ms gives 0.005 / 0.305, about 0.016.
  alpha_ = cycle_ / (kErrorSeconds + cycle_);
  filtered_ = integral_ = correction_ = 0;
}

double DriftLoop::update(double fill) {
  // JACK process thread.
  const double error = (fill - target_) / rate_;
  filtered_ += alpha_ * (error - filtered_);
  // Clamped separately from the sum below, so a long error cannot wind it up and delay recovery.
  integral_ = std::clamp(integral_ + kLoopRadPerSecond * kLoopRadPerSecond * filtered_ * cycle_, -kMaxCorrection,
                         kMaxCorrection);
  correction_ =
      std::clamp(2 * kDamping * kLoopRadPerSecond * filtered_ + integral_, -kMaxCorrection, kMaxCorrection);
  return ratio();
}

}  // namespace norix::host
