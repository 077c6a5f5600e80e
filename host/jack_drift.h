#pragma once
// The delay-locked loop that keeps one pin's path at its fill while the JACK server and the
// device run on different clocks. Once per JACK cycle the JACK edge hands it the path's fill in
// device frames, measured at the same point of every cycle (the cycle's start, with the device's
// transfers spread evenly over time, so neither the period's nor the transfer's sawtooth shows);
// it answers the resampling ratio (output rate over input rate, relative to the nominal one)
// that moves the fill back towards the target.
//
// A second-order loop: a low-pass on the error (time constant kErrorSeconds) feeding a
// proportional and an integral path, natural frequency kLoopRadPerSecond, damping kDamping.
// A step of 500 ppm between the clocks moves the fill by about 35 frames at 48 kHz at most and
// settles within 2 frames in about 20 s; the integral then holds the clocks' ratio. The ratio is
// held within kMaxCorrection of nominal, so a runaway measurement cannot pitch the audio.
//
// Calling context: the JACK process thread (update); reset on the thread that owns the pin
// before the process callback sees it. Plain arithmetic, no allocation.
#include <cstdint>

namespace norix::host {

class DriftLoop {
 public:
  static constexpr double kLoopRadPerSecond = 0.3;
  static constexpr double kDamping = 0.9;
  static constexpr double kErrorSeconds = 0.3;
  static constexpr double kMaxCorrection = 2e-3;  // 2000 ppm

  // `target` frames at `deviceRate` Hz; update() comes every `cycleSeconds`.
  void reset(double target, double deviceRate, double cycleSeconds);
  void setTarget(double target) { target_ = target; }
  double target() const { return target_; }

  // One cycle: the fill measured now. Returns the ratio, 1 ± kMaxCorrection at most. Render
  // and capture alike: a fill above the target asks for fewer output frames per input frame.
  double update(double fill);
  double ratio() const { return 1.0 - correction_; }
  // The error after the low-pass, in frames.
  double filteredError() const { return filtered_ * rate_; }

 private:
  double target_ = 0;
  double rate_ = 48000;
  double cycle_ = 0;
  double alpha_ = 0;
  double filtered_ = 0;  // seconds
  double integral_ = 0;
  double correction_ = 0;
};

}  // namespace norix::host
