#pragma once
// What the virtual device captures on each input channel, and where the audio
// it plays goes. Samples are container values: 16-bit samples, or 32-bit
// containers holding left-justified 24-bit audio (the low byte 0).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/wav.h"

namespace norix::device {

struct Source {
  enum class Kind : uint8_t { Silence, Sine, Wav, Loopback };
  Kind kind = Kind::Silence;
  double frequencyHz = 0;
  double levelDbfs = 0;
  std::shared_ptr<const WavData> wav;
  uint16_t wavChannel = 0;
  bool loop = true;              // a WAV source starts over at its end; otherwise silence follows
  uint8_t loopbackChannel = 0;   // device output channel fed back (0-based)

  static Source silence() { return {}; }
  static Source sine(double hz, double dbfs);
  // The file plays at the device's rate, unresampled.
  static Source wavFile(std::shared_ptr<const WavData> wav, uint16_t channel, bool loop = true);
  static Source loopback(uint8_t outputChannel);
};

// One input channel's running source: phase or file position survive rate changes.
class ChannelGenerator {
 public:
  void set(const Source& source, uint32_t rate);
  void setRate(uint32_t rate);
  // The next sample. `loopbackFrame` is the played frame the device feeds back
  // now (container values, `loopbackChannels` of them).
  int32_t next(uint32_t containerBytes, const int32_t* loopbackFrame, uint32_t loopbackChannels);
  const Source& source() const { return source_; }

 private:
  Source source_;
  uint32_t rate_ = 48000;
  double phase_ = 0;
  double step_ = 0;
  double amplitude_ = 0;
  size_t position_ = 0;
};

// Receives every frame the device plays, in order. Called on the device's clock
// thread (or the caller of a manual step) with the device's lock held: it must
// not call back into the device.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(const int32_t* samples, uint32_t frames, uint32_t channels) = 0;
  // The device plays at `rate` from now on (said under the device's lock, before the frames).
  virtual void rateChanged(uint32_t rate) { (void)rate; }
};

// A bounded ring that tests read; frames that do not fit are dropped and counted.
class RingSink final : public OutputSink {
 public:
  RingSink(size_t capacityFrames, uint32_t channels);
  void write(const int32_t* samples, uint32_t frames, uint32_t channels) override;
  // Takes up to `maxFrames` frames (of this sink's channel count) into `out`; the number taken.
  size_t read(int32_t* out, size_t maxFrames);
  std::vector<int32_t> readAll();
  size_t available();
  uint64_t framesWritten();
  uint64_t framesDropped();
  uint32_t channels() const { return channels_; }

 private:
  std::mutex mutex_;
  const uint32_t channels_;
  const size_t capacity_;
  std::vector<int32_t> ring_;
  size_t head_ = 0;
  size_t fill_ = 0;
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;
};

// Writes the played frames to a WAV file (16-bit for 16-bit devices, 32-bit otherwise). The
// header's rate is the device's as the first frame is played: the device takes its stored rate
// after the file is opened. A change after that keeps the file one stream at its first rate.
//
// The device's clock thread only copies the frames into a ring sized for kQueueSeconds; a thread
// of the sink's own writes the file. A disk that holds a write up (a busy machine throttles
// writers for tens of milliseconds) thus never holds the device's clock up. Frames that find no
// room (a writer that many seconds behind) are dropped and counted.
class WavFileSink final : public OutputSink {
 public:
  static constexpr uint32_t kQueueSeconds = 8;

  WavFileSink() = default;
  ~WavFileSink() override;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  bool open(const std::string& path, uint32_t rate, uint16_t channels, uint32_t containerBytes);
  // The device's clock thread: no allocation, no lock, no file work.
  void write(const int32_t* samples, uint32_t frames, uint32_t channels) override;
  void rateChanged(uint32_t rate) override;
  // Writes what is queued and closes the file. False when a write failed.
  bool close();
  // Samples dropped for want of room in the ring.
  uint64_t samplesDropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Writer thread: what the ring holds into the file.
  void drain();

  WavWriter writer_;
  uint32_t containerBytes_ = 2;
  bool pushedAny_ = false;         // clock thread: a frame was queued
  std::vector<int32_t> ring_;      // sized at open
  std::atomic<uint64_t> queued_{0};  // samples the clock thread put in, counted from the start
  std::atomic<uint64_t> taken_{0};   // samples the writer took out
  std::atomic<uint32_t> rate_{0};    // a rate said before the first frame (0: none)
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  bool failed_ = false;  // writer thread, then the closer
  std::thread thread_;
};

}  // namespace norix::device
