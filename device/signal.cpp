/*
 * Produces the samples of each input channel and takes away the frames that are played. A
 * ChannelGenerator is given a Source by set and then yields one container value per next call,
 * from silence, a sine, a WAV channel or a played frame handed back. Played frames go to a sink:
 * RingSink keeps them under a mutex for a reader, while WavFileSink passes them through a
 * lock-free ring to its own thread, which writes the file. That ring has one producer, write, and
 * one consumer, drain, which meet only in the running counters queued_ and taken_.
 */
#include "device/signal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace norix::device {

namespace {

// The positive peaks of 16 and 24 bits: with the amplitude held to 1.0, a rounded sine fits its
// sample at both ends.
constexpr double kFull16 = 32767.0;
constexpr double kFull24 = 8388607.0;

// 0x12345678 becomes 0x1234 in a 2-byte container and 0x12345600 in a 4-byte one.
int32_t toContainer(int32_t leftJustified, uint32_t containerBytes) {
  return containerBytes == 2 ? leftJustified >> 16 : int32_t(uint32_t(leftJustified) & 0xFFFFFF00u);
}

}  // namespace

Source Source::sine(double hz, double dbfs) {
  Source s;
  s.kind = Kind::Sine;
  s.frequencyHz = hz;
  s.levelDbfs = dbfs;
  return s;
}

Source Source::wavFile(std::shared_ptr<const WavData> wav, uint16_t channel, bool loop) {
  Source s;
  s.kind = Kind::Wav;
  s.wav = std::move(wav);
  s.wavChannel = channel;
  s.loop = loop;
  return s;
}

Source Source::loopback(uint8_t outputChannel) {
  Source s;
  s.kind = Kind::Loopback;
  s.loopbackChannel = outputChannel;
  return s;
}

// Starts the source from its beginning. The level becomes a factor, -20 dBFS giving 0.1, and
// levels above 0 dBFS are held at 1.0.
void ChannelGenerator::set(const Source& source, uint32_t rate) {
  source_ = source;
  phase_ = 0;
  position_ = 0;
  amplitude_ = std::pow(10.0, source.levelDbfs / 20.0);
  if (amplitude_ > 1.0) amplitude_ = 1.0;
  setRate(rate);
}

// Changes only the step, so a running sine goes on from its phase without a jump. 1000 Hz at 48000
// steps 2 pi / 48 per sample.
void ChannelGenerator::setRate(uint32_t rate) {
  rate_ = rate == 0 ? 48000 : rate;
  step_ = 2.0 * std::numbers::pi * source_.frequencyHz / double(rate_);
}

int32_t ChannelGenerator::next(uint32_t containerBytes, const int32_t* loopbackFrame, uint32_t loopbackChannels) {
  switch (source_.kind) {
    case Source::Kind::Silence:
      return 0;
    case Source::Kind::Sine: {
      const double s = amplitude_ * std::sin(phase_);
      phase_ += step_;
      // Keeps the phase small so precision does not fade; one subtraction is enough while the
      // frequency is below the rate.
      if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
      if (containerBytes == 2) return int32_t(std::lround(s * kFull16));
      return int32_t(uint32_t(int32_t(std::lround(s * kFull24))) << 8);
    }
    case Source::Kind::Wav: {
      const WavData* wav = source_.wav.get();
      if (wav == nullptr || wav->frames() == 0 || source_.wavChannel >= wav->channels) return 0;
      // Checked before reading, so a file that does not loop stays at its end and gives silence
      // from then on.
      if (position_ >= wav->frames()) {
        if (!source_.loop) return 0;
        position_ = 0;
      }
      const int32_t v = wav->samples[position_ * wav->channels + source_.wavChannel];
      ++position_;
      return toContainer(v, containerBytes);
    }
    case Source::Kind::Loopback:
      if (loopbackFrame == nullptr || source_.loopbackChannel >= loopbackChannels) return 0;
      return loopbackFrame[source_.loopbackChannel];
  }
  return 0;
}

RingSink::RingSink(size_t capacityFrames, uint32_t channels)
    : channels_(channels == 0 ? 1 : channels), capacity_(capacityFrames), ring_(capacityFrames * channels_) {}

void RingSink::write(const int32_t* samples, uint32_t frames, uint32_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t f = 0; f < frames; ++f) {
    ++written_;
    // A full ring keeps its oldest frames and refuses the new one, which still counts as written.
    if (fill_ == capacity_) {
      ++dropped_;
      continue;
    }
    // With capacity 4, head 3 and 2 frames held, the next frame goes to index 5 % 4 = 1.
    const size_t at = (head_ + fill_) % capacity_ * channels_;
    for (uint32_t c = 0; c < channels_; ++c) ring_[at + c] = c < channels ? samples[f * channels + c] : 0;
    ++fill_;
  }
}

size_t RingSink::read(int32_t* out, size_t maxFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (; n < maxFrames && fill_ > 0; ++n) {
    for (uint32_t c = 0; c < channels_; ++c) out[n * channels_ + c] = ring_[head_ * channels_ + c];
    head_ = (head_ + 1) % capacity_;
    --fill_;
  }
  return n;
}

std::vector<int32_t> RingSink::readAll() {
  std::vector<int32_t> out(available() * channels_);
  // The lock is released between the two calls, so the count read returns sets the final size.
  out.resize(read(out.data(), out.size() / channels_) * channels_);
  return out;
}

size_t RingSink::available() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fill_;
}

uint64_t RingSink::framesWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

uint64_t RingSink::framesDropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

WavFileSink::~WavFileSink() { close(); }

bool WavFileSink::open(const std::string& path, uint32_t rate, uint16_t channels, uint32_t containerBytes) {
  // Joins an earlier writer thread before the state it uses is reset.
  close();
  containerBytes_ = containerBytes;
  if (!writer_.open(path, rate, channels, containerBytes == 2 ? 16 : 32)) return false;
  // Sized for at least 48000 Hz, as the rate may still change after opening: two channels give
  // 768000 samples.
  ring_.assign(size_t(std::max<uint32_t>(rate, 48000)) * channels * kQueueSeconds, 0);
  queued_ = taken_ = 0;
  rate_ = 0;
  dropped_ = 0;
  pushedAny_ = false;
  failed_ = false;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void WavFileSink::rateChanged(uint32_t rate) {
  // Clock thread. Only before the first frame does the header take it (see WavWriter::setRate).
  if (!pushedAny_) rate_.store(rate, std::memory_order_release);
}

void WavFileSink::write(const int32_t* samples, uint32_t frames, uint32_t channels) {
  // Clock thread: the one producer.
  if (ring_.empty()) return;
  const size_t count = size_t(frames) * channels;
  const uint64_t queued = queued_.load(std::memory_order_relaxed);
  const uint64_t taken = taken_.load(std::memory_order_acquire);
  // The counters never wrap to the ring size, so their difference is the fill. A block that does
  // not fit whole is dropped whole, which keeps the channels aligned.
  if (count > ring_.size() - (queued - taken)) {
    dropped_.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  pushedAny_ = true;
  for (size_t i = 0; i < count; ++i)
    ring_[(queued + i) % ring_.size()] = containerBytes_ == 2 ? int32_t(uint32_t(samples[i]) << 16) : samples[i];
  // Published after the copy; the release pairs with the acquire in drain, so the writer sees the
  // samples the count covers.
  queued_.store(queued + count, std::memory_order_release);
}

void WavFileSink::drain() {
  const uint32_t rate = rate_.exchange(0, std::memory_order_acquire);
  if (rate != 0) writer_.setRate(rate);
  uint64_t taken = taken_.load(std::memory_order_relaxed);
  const uint64_t queued = queued_.load(std::memory_order_acquire);
  while (taken < queued) {
    const size_t at = size_t(taken % ring_.size());
    // Stops at the ring's end; a wrapped stretch takes a second pass.
    const size_t n = size_t(std::min<uint64_t>(queued - taken, ring_.size() - at));
    // A failure is only remembered: the samples still count as taken, so the ring keeps emptying.
    if (!writer_.write(ring_.data() + at, n)) failed_ = true;
    taken += n;
    taken_.store(taken, std::memory_order_release);
  }
}

void WavFileSink::run() {
  while (!stop_.load(std::memory_order_acquire)) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up what was queued after the last pass and before the stop.
  drain();
}

bool WavFileSink::close() {
  if (!thread_.joinable()) return writer_.close();
  stop_.store(true, std::memory_order_release);
  thread_.join();
  // The join makes failed_ readable here without an atomic. The writer is closed first, so an
  // earlier failure cannot skip it.
  return writer_.close() && !failed_;
}

}  // namespace norix::device
