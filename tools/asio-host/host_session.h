#pragma once
// The host side of one run: the buffer-info records and callbacks handed to
// the driver, and what bufferSwitch does with the buffers (loopback, playing a
// file on outputs 1-2, recording the inputs, impulse latency measurement).
//
// ASIO callbacks carry no context, so there is one session per process.
// bufferSwitch runs on the driver's real-time buffer thread: it only copies
// into memory that prepare() sized beforehand.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/asio_interface.h"

namespace norix::asiohost {

struct RunOptions {
  double seconds = 0;
  bool loopback = false;
  std::string recordPath;
  std::string playPath;
  bool latency = false;
  // After the driver's reset request: how long the device may be away before the run fails.
  double resetWaitSeconds = 10;
};

struct DriverFormat {
  int inputs = 0;
  int outputs = 0;
  int bufferFrames = 0;
  double sampleRate = 0;
  ASIOSampleType sampleType = ASIOSTInt16LSB;
};

// Bytes of one sample of a type this host handles; 0 for any other.
int bytesPerSample(ASIOSampleType type);
const char* sampleTypeName(ASIOSampleType type);

class HostSession {
 public:
  // Main thread, before the first createBuffers: sizes every buffer.
  bool prepare(const RunOptions& options, const DriverFormat& format, std::string& error);
  // Main thread: createBuffers on `driver` for every input and output.
  bool attach(IAsioDriver* driver, std::string& error);
  // Main thread, after a reset: the driver must report the same format to continue a take.
  bool sameFormat(const DriverFormat& format) const;

  bool takeResetRequest() { return resetRequested_.exchange(false); }
  uint64_t blocks() const { return blocks_.load(); }

  // Main thread, after the run.
  bool writeRecording(std::string& error) const;
  // Latency results: false when no impulse came back.
  bool latencySummary(std::string& line) const;

 private:
  static void bufferSwitch(int32_t half, ASIOBool directProcess);
  static void sampleRateDidChange(ASIOSampleRate rate);
  static int32_t asioMessage(int32_t selector, int32_t value, void* message, double* opt);
  static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t half, ASIOBool directProcess);
  void process(int half);
  void measureLatency(int half, uint64_t blockStart);

  RunOptions options_;
  DriverFormat format_;
  int bytes_ = 2;
  std::vector<ASIOBufferInfo> infos_;
  ASIOCallbacks callbacks_{};

  std::atomic<uint64_t> blocks_{0};
  std::atomic<bool> resetRequested_{false};

  std::vector<uint8_t> play_;  // two channels per frame, in the driver's sample type
  size_t playFrames_ = 0;
  size_t playAt_ = 0;

  std::vector<uint8_t> record_;  // all inputs per frame, in the driver's sample type
  size_t recordCapacityFrames_ = 0;
  size_t recordedFrames_ = 0;

  // Impulse measurement, in frames counted from the first block.
  bool waiting_ = false;
  uint64_t emittedAt_ = 0;
  uint64_t nextEmitAt_ = 0;
  uint64_t gapFrames_ = 0;
  uint64_t timeoutFrames_ = 0;
  static constexpr size_t kMaxMeasurements = 1024;
  uint32_t measured_[kMaxMeasurements] = {};
  std::atomic<size_t> measuredCount_{0};
  std::atomic<size_t> lost_{0};
};

}  // namespace norix::asiohost
