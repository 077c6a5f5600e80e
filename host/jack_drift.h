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
// A busy machine disturbs the measurement without any change of the clocks: a cycle or a
// device transfer that runs late. The loop keeps that noise out of its estimate of the clocks'
// ratio (the integral):
// - hold(): a cycle its caller judged disturbed changes nothing (the ratio stays).
// - A fill further than kOutlierSeconds from what the loop expects is held as an outlier; only
//   when it stays there for kOutlierCycles cycles is it taken as a real step of the fill (a
//   server that lost time in a stall). A step is no drift of the clocks: the low-pass starts
//   again from it and the proportional path alone takes it back; the integral waits until the
//   error is back within kStepDoneSeconds (or kStepMaxSeconds passed), so the step never
//   reaches it.
// - The integral takes at most kIntegrateSeconds of error a cycle, and nothing while the ratio
//   is at its clamp, so that what noise passes the tests above cannot wind it up.
//
// Calling context: the loop's one real-time thread (update, hold); reset on the thread that
// owns the pin before the real-time thread sees it. Plain arithmetic, no allocation.
#include <cstdint>

namespace norix::host {

class DriftLoop {
 public:
  static constexpr double kLoopRadPerSecond = 0.3;
  static constexpr double kDamping = 0.9;
  static constexpr double kErrorSeconds = 0.3;
  static constexpr double kMaxCorrection = 2e-3;  // 2000 ppm
  static constexpr double kOutlierSeconds = 2e-3;
  static constexpr int kOutlierCycles = 8;
  static constexpr double kIntegrateSeconds = 2e-3;
  static constexpr double kStepDoneSeconds = 0.25e-3;
  static constexpr double kStepMaxSeconds = 10;

  // `target` frames at `deviceRate` Hz; update() comes every `cycleSeconds`.
  void reset(double target, double deviceRate, double cycleSeconds);
  void setTarget(double target) { target_ = target; }
  // update() comes every `cycleSeconds` from now on (the server changed its period); what the
  // loop holds stays.
  void setCycle(double cycleSeconds);
  double target() const { return target_; }

  // One cycle: the fill measured now. Returns the ratio, 1 ± kMaxCorrection at most. Render
  // and capture alike: a fill above the target asks for fewer output frames per input frame.
  double update(double fill);
  // One cycle without a measurement to trust: the ratio stays. Returns it.
  double hold();
  double ratio() const { return 1.0 - correction_; }
  // The error after the low-pass, in frames.
  double filteredError() const { return filtered_ * rate_; }
  // What the loop takes as the clocks' ratio (output over input, relative): its integral.
  double clockRatio() const { return 1.0 - integral_; }
  // Cycles held: by hold(), and measurements held as outliers.
  uint64_t heldCycles() const { return held_; }

 private:
  double target_ = 0;
  double rate_ = 48000;
  double cycle_ = 0;
  double alpha_ = 0;
  double filtered_ = 0;  // seconds
  double integral_ = 0;
  double correction_ = 0;
  double stepping_ = 0;  // seconds a step of the fill has been taken back for; 0: none
  bool primed_ = false;  // a first measurement was taken
  int outliers_ = 0;     // measurements held as outliers in a row
  uint64_t held_ = 0;
};

}  // namespace norix::host
