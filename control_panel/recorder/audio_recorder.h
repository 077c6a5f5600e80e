#pragma once
// AudioRecorder: an audio callback of the recorder device manager that writes
// what the device delivers into a take, a 16-bit stereo WAV file and a 16-bit
// stereo FLAC file at once, and feeds the live waveform (from the writer
// thread, as the blocks reach the WAV file).
//
// Writing happens on the background thread "Audio Recorder Thread" through
// two threaded writers (32768 frames buffered each). The audio callback takes
// the recorder's lock only to read the two writer pointers and hand them the
// block; start and stop change the pointers under the same lock, so a writer
// is never deleted while the callback uses it. While paused nothing is
// written and the waveform does not advance: the take goes on seamlessly when
// the pause ends. The recorder produces no sound: it clears its outputs.
//
// A file write that fails (a full disk) is remembered; the page asks for it
// and stops the take, which finishes both files with what they hold.
//
// startRecording, stop and setPaused: message thread; the callbacks: the
// device's audio thread.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <memory>

namespace norix::panel {

inline constexpr char kRecorderThreadName[] = "Audio Recorder Thread";
inline constexpr int kRecorderWriterBufferFrames = 32768;
inline constexpr int kTakeChannels = 2;
inline constexpr int kTakeBits = 16;

class AudioRecorder : public juce::AudioIODeviceCallback {
 public:
  explicit AudioRecorder(juce::AudioThumbnail& thumbnail);
  ~AudioRecorder() override;

  // Stops any take, then starts one into both files (replacing them). False,
  // with no take running and neither file left behind, when the device has not
  // started or a file or writer could not be made.
  bool startRecording(const juce::File& wavFile, const juce::File& flacFile);
  // Ends the take: clears the pause, detaches the writers, then finishes both files.
  void stop();

  // A WAV writer is active.
  bool isRecording() const;
  void setPaused(bool paused) { paused_.store(paused, std::memory_order_relaxed); }
  bool isPaused() const { return paused_.load(std::memory_order_relaxed); }
  // The device's rate while it runs, 0 when stopped.
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  // A write into one of the take's files failed since the take started.
  bool writeFailed() const { return writeFailed_->load(std::memory_order_relaxed); }
  // Frames handed to the writers since the take started.
  juce::int64 framesWritten() const { return nextSampleNum_.load(std::memory_order_relaxed); }
  // Frames a writer dropped since the take started because its buffer was full.
  juce::int64 framesDropped() const { return framesDropped_.load(std::memory_order_relaxed); }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
  void audioDeviceStopped() override;
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                        int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override;

 private:
  juce::AudioThumbnail& thumbnail_;
  juce::TimeSliceThread backgroundThread_{kRecorderThreadName};
  std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> wavWriter_;
  std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> flacWriter_;
  std::atomic<double> sampleRate_{0.0};
  std::atomic<juce::int64> nextSampleNum_{0};
  std::atomic<juce::int64> framesDropped_{0};
  std::atomic<bool> paused_{false};
  // Shared with the file streams, which outlive nothing but may be finished on the writer thread.
  std::shared_ptr<std::atomic<bool>> writeFailed_ = std::make_shared<std::atomic<bool>>(false);
  juce::CriticalSection writerLock_;
  juce::AudioFormatWriter::ThreadedWriter* activeWav_ = nullptr;
  juce::AudioFormatWriter::ThreadedWriter* activeFlac_ = nullptr;
};

}  // namespace norix::panel
