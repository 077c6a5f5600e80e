/*
 * Carries out one run against an ASIO driver's buffers: it feeds the outputs, collects the inputs
 * in memory and times an impulse on its way round. prepare converts and sizes everything up front,
 * attach hands the driver the channel table and callbacks, and the driver's thread then reaches
 * process through bufferSwitch. Positions and counters live in the session, so a second attach
 * after a reset carries on where the first left off. writeRecording and latencySummary turn the
 * result into a file and a line of text, and belong after the driver has stopped.
 */
#include "tools/asio-host/host_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "device/wav.h"

namespace norix::asiohost {

namespace {

HostSession* g_session = nullptr;

// Full-scale value of the impulse and the level that counts as its return.
int32_t impulseValue(int bytes) { return bytes == 2 ? 0x4000 : bytes == 3 ? 0x400000 : 0x40000000; }

int32_t readSample(const uint8_t* p, int bytes) {
  if (bytes == 2) return int16_t(uint16_t(p[0] | p[1] << 8));
  // The bytes go to the top of the word and the shift back down spreads the sign: FF FF FF becomes
  // 0xFFFFFF00 and then -1.
  if (bytes == 3) return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void writeSample(uint8_t* p, int bytes, int32_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}

// The clamp keeps an out-of-range value from overflowing the sample type. Scaling is symmetric, so
// -1.0 gives -32767 in 16 bits, and it runs in double because a float cannot hold 2147483647.
int32_t fromFloat(float v, int bytes) {
  const double full = bytes == 2 ? 32767.0 : bytes == 3 ? 8388607.0 : 2147483647.0;
  return int32_t(std::lround(std::clamp(double(v), -1.0, 1.0) * full));
}

}  // namespace

int bytesPerSample(ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32LSB: return 4;
    default: return 0;
  }
}

const char* sampleTypeName(ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16LSB: return "Int16LSB";
    case ASIOSTInt24LSB: return "Int24LSB";
    case ASIOSTInt32LSB: return "Int32LSB";
    default: return "unknown";
  }
}

bool HostSession::prepare(const RunOptions& options, const DriverFormat& format, std::string& error) {
  options_ = options;
  format_ = format;
  bytes_ = bytesPerSample(format.sampleType);
  if (bytes_ == 0) {
    error = "the driver's sample type " + std::to_string(format.sampleType) + " is not one this host handles";
    return false;
  }
  // measureLatency uses the first input and the first output without checking, so both must exist.
  if (format.inputs < 1 || format.outputs < 1 || format.bufferFrames < 1) {
    error = "the driver reports no channels or no buffer size";
    return false;
  }
  const auto rate = uint64_t(format.sampleRate);
  if (!options.playPath.empty()) {
    std::string why;
    const std::optional<device::WavData> wav =
        device::readWav(options.playPath, &why, device::WavSamples::IntegerOrFloat);
    if (!wav) {
      error = "cannot play " + options.playPath + ": " + why;
      return false;
    }
    if (double(wav->rate) != format.sampleRate) {
      error = options.playPath + " is at " + std::to_string(wav->rate) + " Hz, the driver runs at " +
              std::to_string(rate) + " Hz";
      return false;
    }
    const size_t channels = wav->channels;
    playFrames_ = wav->frames();
    play_.assign(playFrames_ * 2 * size_t(bytes_), 0);
    for (size_t f = 0; f < playFrames_; ++f)
      for (size_t c = 0; c < 2; ++c) {
        // Takes the file's last channel when it has fewer than two, so a mono file plays on both
        // outputs.
        const int32_t sample = wav->samples[f * channels + std::min(c, channels - 1)];
        const float v = float(double(sample) / 2147483648.0);
        writeSample(&play_[(f * 2 + c) * size_t(bytes_)], bytes_, fromFloat(v, bytes_));
      }
  }
  if (!options.recordPath.empty()) {
    // One block of slack on top of the asked time: 2 s at 48000 Hz with 256-frame blocks gives
    // 96256 frames. process stops recording at this limit rather than growing the vector.
    recordCapacityFrames_ = size_t(std::ceil(options.seconds * format.sampleRate)) + size_t(format.bufferFrames);
    record_.assign(recordCapacityFrames_ * size_t(format.inputs) * size_t(bytes_), 0);
  }
  gapFrames_ = rate / 5;    // an impulse every 200 ms
  timeoutFrames_ = rate;    // one that has not come back within a second is lost
  return true;
}

// play_ and record_ are laid out for the format given to prepare, so process could not go on using
// them with another one.
bool HostSession::sameFormat(const DriverFormat& f) const {
  return f.inputs == format_.inputs && f.outputs == format_.outputs && f.bufferFrames == format_.bufferFrames &&
         f.sampleRate == format_.sampleRate && f.sampleType == format_.sampleType;
}

bool HostSession::attach(IAsioDriver* driver, std::string& error) {
  // Inputs come first, then outputs; process finds output c at index inputs + c and relies on this
  // order.
  infos_.assign(size_t(format_.inputs + format_.outputs), ASIOBufferInfo{});
  for (int i = 0; i < format_.inputs + format_.outputs; ++i) {
    infos_[size_t(i)].isInput = i < format_.inputs ? ASIOTrue : ASIOFalse;
    infos_[size_t(i)].channelNum = i < format_.inputs ? i : i - format_.inputs;
  }
  callbacks_ = {&HostSession::bufferSwitch, &HostSession::sampleRateDidChange, &HostSession::asioMessage,
                &HostSession::bufferSwitchTimeInfo};
  // Set before createBuffers, so a callback made during that call already finds the session.
  g_session = this;
  const ASIOError e = driver->lpVtbl->createBuffers(driver, infos_.data(), int32_t(infos_.size()),
                                                    format_.bufferFrames, &callbacks_);
  if (e != ASE_OK) {
    error = "createBuffers failed (" + std::to_string(e) + ")";
    return false;
  }
  return true;
}

void HostSession::bufferSwitch(int32_t half, ASIOBool) {
  if (g_session != nullptr) g_session->process(half);
}

void HostSession::sampleRateDidChange(ASIOSampleRate) {}

// A reset request only raises a flag, which the main thread polls through takeResetRequest. Other
// selectors get 0, including the question whether the host supports time info, so a driver that
// asks is directed to bufferSwitch.
int32_t HostSession::asioMessage(int32_t selector, int32_t, void*, double*) {
  if (selector == kAsioResetRequest && g_session != nullptr) {
    g_session->resetRequested_.store(true);
    return 1;
  }
  return 0;
}

ASIOTime* HostSession::bufferSwitchTimeInfo(ASIOTime*, int32_t, ASIOBool) { return nullptr; }

// Driver's buffer thread, real-time: copies only.
void HostSession::process(int half) {
  const size_t frames = size_t(format_.bufferFrames);
  const size_t blockBytes = frames * size_t(bytes_);
  const int inputs = format_.inputs;
  auto input = [&](int c) { return static_cast<uint8_t*>(infos_[size_t(c)].buffers[half]); };
  auto output = [&](int c) { return static_cast<uint8_t*>(infos_[size_t(inputs + c)].buffers[half]); };

  // Each output is written in each block, since the buffer may still hold old samples. Outputs
  // without an input of the same number stay silent.
  for (int c = 0; c < format_.outputs; ++c) {
    if (options_.loopback && c < inputs)
      std::memcpy(output(c), input(c), blockBytes);
    else
      std::memset(output(c), 0, blockBytes);
  }
  if (playFrames_ > 0) {
    // Overwrites the first two outputs until the file ends; from there, even partway through a
    // block, what the loop above wrote stands.
    for (size_t f = 0; f < frames && playAt_ < playFrames_; ++f, ++playAt_)
      for (int c = 0; c < 2 && c < format_.outputs; ++c)
        std::memcpy(output(c) + f * size_t(bytes_), &play_[(playAt_ * 2 + size_t(c)) * size_t(bytes_)],
                    size_t(bytes_));
  }
  if (recordCapacityFrames_ > 0) {
    for (size_t f = 0; f < frames && recordedFrames_ < recordCapacityFrames_; ++f, ++recordedFrames_)
      for (int c = 0; c < inputs; ++c)
        std::memcpy(&record_[(recordedFrames_ * size_t(inputs) + size_t(c)) * size_t(bytes_)],
                    input(c) + f * size_t(bytes_), size_t(bytes_));
  }
  // Only this function advances the counter, so relaxed order is enough. It moves last, which
  // makes the first block start at frame 0.
  const uint64_t blockStart = blocks_.load(std::memory_order_relaxed) * frames;
  if (options_.latency) measureLatency(half, blockStart);
  blocks_.fetch_add(1, std::memory_order_relaxed);
}

// Driver's buffer thread, real-time. Input block k and output block k are the
// same instant to the host, so the frames between writing the impulse and
// seeing it in an input block are the round trip.
void HostSession::measureLatency(int half, uint64_t blockStart) {
  const size_t frames = size_t(format_.bufferFrames);
  const auto* in = static_cast<const uint8_t*>(infos_[0].buffers[half]);
  auto* out = static_cast<uint8_t*>(infos_[size_t(format_.inputs)].buffers[half]);
  // For 16-bit samples the impulse is 16384 and the threshold 8192. Both signs count, so a path
  // that inverts the signal is still measured.
  const int32_t threshold = impulseValue(bytes_) / 2;
  if (waiting_) {
    for (size_t f = 0; f < frames; ++f) {
      const int32_t v = readSample(in + f * size_t(bytes_), bytes_);
      if (v > threshold || v < -threshold) {
        const size_t n = measuredCount_.load(std::memory_order_relaxed);
        if (n < kMaxMeasurements) {
          // With 256-frame blocks, an impulse sent at 2560 and seen at frame 10 of the block
          // starting at 3072 measures 522 frames. Once the table is full, impulses still go out
          // but are no longer noted.
          measured_[n] = uint32_t(blockStart + f - emittedAt_);
          // Stored after the value, pairing with the acquire load in latencySummary.
          measuredCount_.store(n + 1, std::memory_order_release);
        }
        waiting_ = false;
        nextEmitAt_ = blockStart + frames + gapFrames_;
        break;
      }
    }
    if (waiting_ && blockStart + frames - emittedAt_ > timeoutFrames_) {
      lost_.fetch_add(1, std::memory_order_relaxed);
      waiting_ = false;
      nextEmitAt_ = blockStart + frames;
    }
  }
  // The measurement owns output 1: loopback or played samples that process put there are wiped.
  std::memset(out, 0, frames * size_t(bytes_));
  // The impulse goes out on a block's first frame, so its position is the block start. Sending
  // after the scan means it is looked for from the next block on.
  if (!waiting_ && blockStart >= nextEmitAt_) {
    writeSample(out, bytes_, impulseValue(bytes_));
    emittedAt_ = blockStart;
    waiting_ = true;
  }
}

bool HostSession::writeRecording(std::string& error) const {
  if (options_.recordPath.empty()) return true;
  const uint64_t dataBytes = uint64_t(recordedFrames_) * uint64_t(format_.inputs) * uint64_t(bytes_);
  // The 32-bit RIFF size counts 36 header bytes besides the samples.
  if (dataBytes > 0xFFFFFFFFull - 36) {
    error = options_.recordPath + ": take too long for a WAV file";
    return false;
  }
  device::WavWriter writer;
  bool ok = writer.open(options_.recordPath, uint32_t(format_.sampleRate), uint16_t(format_.inputs),
                        uint16_t(8 * bytes_));
  // The take's samples as left-justified 32-bit values, a chunk at a time.
  const int shift = 32 - 8 * bytes_;
  int32_t chunk[1024];
  const size_t samples = recordedFrames_ * size_t(format_.inputs);
  for (size_t at = 0; ok && at < samples;) {
    const size_t n = std::min(samples - at, std::size(chunk));
    // A 16-bit sample moves up 16 bits, a 24-bit one 8. Shifting as unsigned keeps negative
    // samples well defined.
    for (size_t i = 0; i < n; ++i)
      chunk[i] = int32_t(uint32_t(readSample(&record_[(at + i) * size_t(bytes_)], bytes_)) << shift);
    ok = writer.write(chunk, n);
    at += n;
  }
  // close stands first so that it runs even after a failed write.
  ok = writer.close() && ok;
  if (!ok) error = "cannot write " + options_.recordPath;
  return ok;
}

bool HostSession::latencySummary(std::string& line) const {
  const size_t n = measuredCount_.load(std::memory_order_acquire);
  if (n == 0) return false;
  uint32_t lo = measured_[0];
  uint32_t hi = measured_[0];
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    lo = std::min(lo, measured_[i]);
    hi = std::max(hi, measured_[i]);
    sum += measured_[i];
  }
  const double mean = sum / double(n);
  char text[200];
  std::snprintf(text, sizeof text, "latency: %.1f frames (%.3f ms) min %u max %u over %zu impulses, %zu lost", mean,
                mean * 1000.0 / format_.sampleRate, lo, hi, n, lost_.load());
  line = text;
  if (std::getenv("ASIO_HOST_DUMP")) for (size_t i = 0; i < n; ++i) std::fprintf(stderr, "%u ", measured_[i]);
  return true;
}

}  // namespace norix::asiohost
