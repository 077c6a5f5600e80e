#include "host/jack_edge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "driver/context.h"

namespace norix::host {

uint32_t JackEdge::targetFrames(uint32_t periodFrames, uint32_t transferFrames, uint32_t rate) {
  return periodFrames + transferFrames + 2 * (rate * kPassMs / 1000);
}

JackEdge::JackEdge(JackPin& pin, driver::DeviceContext* context, uint32_t pair, uint32_t jackRate,
                   uint32_t periodFrames, uint32_t maxPeriodFrames)
    : pin_(pin),
      context_(context),
      period_(periodFrames != 0 ? periodFrames : pin.format().periodFrames),
      maxPeriod_(std::max(period_, maxPeriodFrames)),
      jackRate_(jackRate),
      deviceRate_(jackRate) {
  if (context_ != nullptr) {
    deviceRate_ = uint32_t(context_->sampleRate.load(std::memory_order_relaxed));
    fifo_ = pin_.capture() ? &context_->captureFifos[pair & 3] : &context_->renderFifos[pair & 3];
    fifoFrameBytes_ = context_->containerBits.load(std::memory_order_relaxed) == 32 ? 8 : 4;
  }
  const double ratio = pin_.capture() ? double(jackRate_) / deviceRate_ : double(deviceRate_) / jackRate_;
  resampler_.setup(ratio, 2, kFilterFrames);
  // Render: a period in, at most a period in device frames and the loop's largest correction
  // out (and a frame for the filter's phase). Capture: a period out, a period in device frames
  // and some of the ring in. Sized once for the largest period.
  const uint32_t deviceMost = uint32_t((uint64_t(maxPeriod_) * deviceRate_ + jackRate_ - 1) / jackRate_);
  in_.assign(size_t(2) * (pin_.capture() ? deviceMost + 64 : maxPeriod_), 0.0f);
  out_.assign(size_t(2) * (pin_.capture() ? maxPeriod_ : deviceMost + deviceMost / 256 + 8), 0.0f);
  const uint32_t target = currentTarget();
  target_ = int32_t(target);
  loop_.reset(target, deviceRate_, double(period_) / jackRate_);
}

uint32_t JackEdge::currentTarget() const {
  // The transfer length may change while streaming; the target follows it.
  const uint32_t ms = context_ != nullptr ? uint32_t(context_->msPerTransfer.load(std::memory_order_relaxed))
                                         : uint32_t(driver::kDefaultUsbBufferMs);
  return targetFrames(devicePeriod(), deviceRate_ * ms / 1000, deviceRate_);
}

uint32_t JackEdge::devicePeriod() const {
  return uint32_t((uint64_t(period_) * deviceRate_ + jackRate_ - 1) / jackRate_);
}

bool JackEdge::setPeriod(uint32_t frames) {
  // JACK process thread.
  if (frames == 0 || frames > maxPeriod_) return false;
  if (frames == period_) return true;
  const uint32_t before = currentTarget();
  period_ = frames;
  loop_.setCycle(double(period_) / jackRate_);
  // The cycle's length changed: the next start is not judged against the old one, and until
  // the server's cycles keep the new length, the fill moves with them.
  lastStartUsecs_ = 0;
  if (started_) {
    settling_ = before;
    unsettledCycles_ = kUnsettledCycles;
  }
  return true;
}

double JackEdge::settlingTarget(double fill, uint32_t target) {
  // JACK process thread, after a measurement (a disturbed one too: the fill it found is there).
  if (settling_ < 0) return target;
  if (unsettledCycles_ > 0) {
    // The server's first cycles of the new length may come at the old spacing.
    settling_ = fill;
    return fill;
  }
  const double t = target;
  if ((settling_ <= t && fill >= t) || (settling_ >= t && fill <= t)) {
    settling_ = -1;
    return t;
  }
  // The highest fill seen since: towards a longer period, the fill the path is known to hold;
  // towards a shorter one, what it held with no stall, the loop taking it down.
  settling_ = std::max(settling_, fill);
  return settling_;
}

std::vector<JackEdge::Glitch> JackEdge::glitches() const {
  const uint32_t n = glitchCount_.load(std::memory_order_acquire);
  return std::vector<Glitch>(glitches_, glitches_ + n);
}

void JackEdge::record(char kind, uint32_t frames, double fill, uint32_t target, const Cycle& cycle) {
  // JACK process thread: each record is written once, before the count that shows it.
  const uint32_t n = glitchCount_.load(std::memory_order_relaxed);
  if (n >= kGlitchRecords) return;
  Glitch& g = glitches_[n];
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  g.kind = kind;
  g.atNs = now;
  g.frames = int32_t(frames);
  g.fill = int32_t(fill);
  g.target = int32_t(target);
  g.ring = int32_t(pin_.queuedFrames());
  g.fifo = fifo_ != nullptr ? int32_t(fifo_->fill() / fifoFrameBytes_) : 0;
  g.ageFrames = int32_t(cycle.ageFrames);
  g.spacingUsecs = int32_t(spacingUsecs_);
  g.sinceBlockUsecs = sinceBlock_ < 0 ? -1 : int32_t(sinceBlock_ * 1e6);
  const int64_t pass = pin_.lastPassNs();
  g.sinceWorkerUsecs = pass == 0 ? -1 : int32_t((now - pass) / 1000);
  g.disturbed = disturbed_;
  glitchCount_.store(n + 1, std::memory_order_release);
}

JackEdge::Reading JackEdge::measure(const Cycle& cycle, double& fill) {
  // JACK process thread.
  bool disturbed = double(cycle.ageFrames) > kLateFraction * period_;
  spacingUsecs_ = 0;
  sinceBlock_ = -1;
  if (cycle.startUsecs != 0) {
    const double periodUsecs = 1e6 * period_ / jackRate_;
    if (lastStartUsecs_ != 0) {
      const double since = double(int64_t(cycle.startUsecs - lastStartUsecs_));
      spacingUsecs_ = int64_t(since);
      const bool offSchedule = std::fabs(since - periodUsecs) > kLateFraction * periodUsecs;
      disturbed |= offSchedule;
      if (!offSchedule) unsettledCycles_ = 0;
    }
    if (unsettledCycles_ > 0) --unsettledCycles_;
    lastStartUsecs_ = cycle.startUsecs;
  }
  disturbed_ = disturbed;
  const double cycleAgeSeconds = double(cycle.ageFrames) / jackRate_;
  const double pending = pin_.capture() ? double(staged_) + lead_ : 0.0;
  if (context_ == nullptr) {
    fill = pin_.queuedFrames() + pending;
    return disturbed ? Reading::Disturbed : Reading::Measured;
  }
  const uint32_t ended = context_->blocksEnded.load(std::memory_order_acquire);
  const uint32_t begun = context_->inputTransfers.load(std::memory_order_acquire);
  if (begun != ended) return Reading::None;
  const double queued = double(pin_.queuedFrames()) + double(fifo_->fill() / fifoFrameBytes_) + pending;
  const uint64_t last = context_->lastBlockCounter.load(std::memory_order_relaxed);
  if (context_->inputTransfers.load(std::memory_order_acquire) != begun) return Reading::None;
  double since = 0;
  if (last != 0) {
    platform::Kernel& kernel = context_->kernel;
    const uint64_t now = kernel.performanceCounter();
    const double transfer = double(context_->msPerTransfer.load(std::memory_order_relaxed)) / 1000.0;
    since = double(int64_t(now - last)) / double(kernel.performanceFrequency());
    sinceBlock_ = since;
    // A device whose transfer is late: the blocks it owes come in a burst later.
    disturbed |= since > 1.5 * transfer;
    disturbed_ = disturbed;
    // A device that stopped moving is not extrapolated beyond two transfers.
    since = std::clamp(since, 0.0, 2 * transfer);
  }
  // Referred to the cycle's start.
  since -= cycleAgeSeconds;
  fill = pin_.capture() ? queued + since * deviceRate_ : queued - since * deviceRate_;
  return disturbed ? Reading::Disturbed : Reading::Measured;
}

void JackEdge::follow(Reading reading, double fill, uint32_t target) {
  // JACK process thread.
  if (reading == Reading::Measured)
    ratio_.store(loop_.update(fill), std::memory_order_relaxed);
  else
    loop_.hold();
  held_.store(loop_.heldCycles(), std::memory_order_relaxed);
  fill_.store(int32_t(fill), std::memory_order_relaxed);
  target_.store(int32_t(target), std::memory_order_relaxed);
}

void JackEdge::render(const float* left, const float* right, uint32_t frames, const Cycle& cycle) {
  // JACK process thread: no allocation, no lock but the FIFO's spin lock (to read its fill).
  JackPin::Counters& counters = pin_.counters();
  if (frames != period_) {
    counters.periodsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t target = currentTarget();
  double fill = 0;
  const Reading reading = measure(cycle, fill);
  if (reading != Reading::None) {
    loop_.setTarget(target);
    // After a longer period, the fill at the cycle's start is judged against where it came from.
    const double judged = std::min<double>(target, settlingTarget(fill, target));
    if (!started_ || (reading == Reading::Measured && fill < judged / 2.0)) {
      // Start, or the device ran dry: silence brings the path to its target at once. After the
      // start that silence is a gap in what the device plays, and it is counted as one.
      const uint32_t missing = fill < target ? uint32_t(target - fill) : 0;
      const uint32_t silence = std::min(missing, pin_.writable());
      pin_.writeSilence(silence);
      if (started_ && silence > 0) {
        counters.periodsSilent.fetch_add(1, std::memory_order_relaxed);
        record('P', silence, fill, target, cycle);
      }
      fill += silence;
      started_ = true;
    }
    follow(reading, fill, target);
  }
  for (uint32_t i = 0; i < frames; ++i) {
    in_[2 * i] = left[i];
    in_[2 * i + 1] = right[i];
  }
  const uint32_t room = uint32_t(out_.size() / 2);
  resampler_.set_rratio(ratio_.load(std::memory_order_relaxed));
  resampler_.inp_count = frames;
  resampler_.inp_data = in_.data();
  resampler_.out_count = room;
  resampler_.out_data = out_.data();
  resampler_.process();
  const uint32_t produced = room - resampler_.out_count;
  if (pin_.write(out_.data(), produced)) {
    counters.periodsMoved.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters.periodsDropped.fetch_add(1, std::memory_order_relaxed);
    record('D', produced, fill, target, cycle);
  }
}

void JackEdge::capture(float* left, float* right, uint32_t frames, const Cycle& cycle) {
  // JACK process thread: no allocation, no lock but the FIFO's spin lock (to read its fill).
  JackPin::Counters& counters = pin_.counters();
  if (frames != period_) {
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);
    counters.periodsSilent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t target = currentTarget();
  double fill = 0;
  bool silent = false;
  Reading reading = measure(cycle, fill);
  if (reading != Reading::None) {
    loop_.setTarget(target);
    const double excess = fill - target;
    // After a shorter period, what the path holds beyond the new target is no stall's: the
    // loop takes it back, nothing is skipped.
    const double judged = std::max<double>(target, settlingTarget(fill, target));
    // More than a period beyond: a step of the fill (a server that lost time in a stall) that
    // the loop would take seconds at its clamp to take back; the stall has cut the audio already.
    const bool far = fill - judged > double(devicePeriod()) || excess < -(target / 2.0);
    // Silence made up after the start is a gap in the audio: the period counts as silent.
    silent = started_ && reading == Reading::Measured && excess < -(target / 2.0);
    if (silent) record('L', uint32_t(-excess), fill, target, cycle);
    if (!started_ || (reading == Reading::Measured && far)) {
      // Start, or far from the target: audio beyond it goes, silence makes up what is missing.
      if (excess > 0) {
        // Only what the ring holds beyond this period's input and the next's goes now. After a
        // stall much of the excess still waits in the FIFO (the worker fills the ring a pin frame
        // a pass, as it has room): taking all of it from the ring would leave this period and the
        // next ones without audio, and the cycles after a stall come unevenly. The rest goes on
        // the cycles that follow, as the worker brings it, the loop held meanwhile.
        const uint32_t queued = pin_.queuedFrames();
        const uint32_t keep = 2 * devicePeriod() + 2 * kFilterFrames;
        const uint32_t spare = queued > keep ? queued - keep : 0;
        const uint32_t skipped = pin_.skip(std::min(uint32_t(excess), spare));
        counters.framesSkipped.fetch_add(skipped, std::memory_order_relaxed);
        if (started_ && skipped > 0) record('K', skipped, fill, target, cycle);
        fill -= skipped;
        if (skipped < uint32_t(excess)) reading = Reading::Disturbed;
      } else {
        lead_ += uint32_t(-excess);
        fill = target;
      }
      started_ = true;
    }
    follow(reading, fill, target);
  }
  resampler_.set_rratio(ratio_.load(std::memory_order_relaxed));
  resampler_.out_count = frames;
  resampler_.out_data = out_.data();
  if (lead_ > 0) {
    resampler_.inp_count = lead_;
    resampler_.inp_data = nullptr;  // silence
    resampler_.process();
    lead_ = resampler_.inp_count;
  }
  const uint32_t stage = uint32_t(in_.size() / 2);
  while (resampler_.out_count > 0) {
    if (staged_ == 0) {
      stagedFrom_ = 0;
      staged_ = pin_.read(in_.data(), stage);
      if (staged_ == 0) {
        // The ring ran dry: the rest of the period is silence.
        record('S', resampler_.out_count, fill, target, cycle);
        resampler_.inp_count = resampler_.out_count + 2 * kFilterFrames;
        resampler_.inp_data = nullptr;
        resampler_.process();
        silent = true;
        break;
      }
    }
    resampler_.inp_count = staged_;
    resampler_.inp_data = in_.data() + size_t(2) * stagedFrom_;
    resampler_.process();
    stagedFrom_ += staged_ - resampler_.inp_count;
    staged_ = resampler_.inp_count;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = out_[2 * i];
    right[i] = out_[2 * i + 1];
  }
  (silent ? counters.periodsSilent : counters.periodsMoved).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace norix::host
