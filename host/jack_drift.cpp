/*
 * Turns each fill measurement into a resampling ratio, working in seconds of error so the gains
 * hold at any device rate; reset() comes first, as it sets the target and smoothing weight
 * update() uses.
 */
#include "host/jack_drift.h"

#include <algorithm>
#include <cmath>

namespace norix::host {

void DriftLoop::reset(double target, double deviceRate, double cycleSeconds) {
  target_ = target;
  rate_ = deviceRate > 0 ? deviceRate : 48000;
  cycle_ = cycleSeconds > 0 ? cycleSeconds : 0.005;
  alpha_ = cycle_ / (kErrorSeconds + cycle_);
  filtered_ = integral_ = correction_ = 0;
  stepping_ = 0;
  primed_ = false;
  outliers_ = 0;
  held_ = 0;
}

void DriftLoop::setCycle(double cycleSeconds) {
  cycle_ = cycleSeconds > 0 ? cycleSeconds : 0.005;
  alpha_ = cycle_ / (kErrorSeconds + cycle_);
}

double DriftLoop::hold() {
  // The loop's real-time thread.
  ++held_;
  return ratio();
}

double DriftLoop::update(double fill) {
  // The loop's real-time thread.
  const double error = (fill - target_) / rate_;
  // Starting the low-pass at the first error keeps that measurement from counting as an outlier,
  // however large.
  if (!primed_) filtered_ = error;
  primed_ = true;
  if (std::fabs(error - filtered_) > kOutlierSeconds) {
    // Eight outliers in a row are held; the ninth falls through as a step.
    if (++outliers_ <= kOutlierCycles) {
      ++held_;
      return ratio();
    }
    // It stayed: the fill moved by a step.
    filtered_ = error;
    // Non-zero from the start, since zero means no step is running.
    stepping_ = cycle_;
  }
  outliers_ = 0;
  filtered_ += alpha_ * (error - filtered_);
  if (stepping_ > 0) stepping_ = std::fabs(filtered_) < kStepDoneSeconds || stepping_ > kStepMaxSeconds ? 0 : stepping_ + cycle_;
  // 1 ms of error gives 0.54 * 0.001, a correction of 540 ppm.
  const double proportional = 2 * kDamping * kLoopRadPerSecond * filtered_;
  if (stepping_ == 0 && std::fabs(proportional + integral_) < kMaxCorrection) {
    const double taken = std::clamp(filtered_, -kIntegrateSeconds, kIntegrateSeconds);
    integral_ = std::clamp(integral_ + kLoopRadPerSecond * kLoopRadPerSecond * taken * cycle_, -kMaxCorrection,
                           kMaxCorrection);
  }
  correction_ = std::clamp(proportional + integral_, -kMaxCorrection, kMaxCorrection);
  return ratio();
}

}  // namespace norix::host
