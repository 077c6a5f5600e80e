/*
 * Produces the samples the device captures and takes in those it plays. A Source only describes a
 * signal; ChannelGenerator copies it in set, which must come before next, and next then yields one
 * container value per call while moving its phase or file position on. In the other direction
 * RingSink holds played frames behind a mutex until a reader takes them, and WavFileSink turns
 * them into left-justified 32-bit samples for its writer, using the container size given to open.
 */
#include "device/signal.h"

#include <cmath>
#include <numbers>

namespace norix::device {

namespace {

constexpr double kFull16 = 32767.0;
constexpr double kFull24 = 8388607.0;

// 0x12345678 becomes 0x1234 for two-byte containers and 0x12345600 for four-byte ones.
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

void ChannelGenerator::set(const Source& source, uint32_t rate) {
  source_ = source;
  phase_ = 0;
  position_ = 0;
  // -20 dBFS gives 0.1. Levels above 0 are capped at 1.0 so the scaled sine stays inside the
  // sample range.
  amplitude_ = std::pow(10.0, source.levelDbfs / 20.0);
  if (amplitude_ > 1.0) amplitude_ = 1.0;
  setRate(rate);
}

// Touches only the step, so a running tone goes on without a phase jump. A rate of 0 falls back to
// 48000 to keep the division valid.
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
      if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
      if (containerBytes == 2) return int32_t(std::lround(s * kFull16));
      return int32_t(uint32_t(int32_t(std::lround(s * kFull24))) << 8);
    }
    case Source::Kind::Wav: {
      const WavData* wav = source_.wav.get();
      if (wav == nullptr || wav->frames() == 0 || source_.wavChannel >= wav->channels) return 0;
      // The wrap waits for the call after the last frame: a looping three-frame file yields frames
      // 0, 1, 2, 0.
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
    // The test also keeps a zero capacity from reaching the modulo below.
    if (fill_ == capacity_) {
      ++dropped_;
      continue;
    }
    // With capacity 4, head 3 and fill 2 the frame goes to slot 1.
    const size_t at = (head_ + fill_) % capacity_ * channels_;
    // Channels the caller lacks are stored as 0; surplus ones are skipped.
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
  // The lock is released between sizing and reading, so the second resize trims to the frames
  // really taken.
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

bool WavFileSink::open(const std::string& path, uint32_t rate, uint16_t channels, uint32_t containerBytes) {
  containerBytes_ = containerBytes;
  return writer_.open(path, rate, channels, containerBytes == 2 ? 16 : 32);
}

void WavFileSink::write(const int32_t* samples, uint32_t frames, uint32_t channels) {
  scratch_.resize(size_t(frames) * channels);
  for (size_t i = 0; i < scratch_.size(); ++i)
    scratch_[i] = containerBytes_ == 2 ? int32_t(uint32_t(samples[i]) << 16) : samples[i];
  writer_.write(scratch_.data(), scratch_.size());
}

}  // namespace norix::device
