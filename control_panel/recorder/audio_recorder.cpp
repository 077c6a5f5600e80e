#include "control_panel/recorder/audio_recorder.h"

namespace norix::panel {

namespace {

// A file stream that remembers a failed write, so that a full disk during a
// take reaches the page instead of vanishing inside the writer thread. It
// does not buffer: a write that does not reach the file fails at once, so the
// writers count only what the file holds and their headers stay true to it.
// (The threaded writers hand over thousands of frames per write.)
class WatchedFileStream : public juce::OutputStream {
 public:
  WatchedFileStream(const juce::File& file, std::shared_ptr<std::atomic<bool>> failed)
      : file_(file, 0), failed_(std::move(failed)) {}
  ~WatchedFileStream() override {
    file_.flush();
    if (file_.getStatus().failed()) failed_->store(true);
  }
  bool openedOk() const { return file_.openedOk(); }

  void flush() override {
    file_.flush();
    if (file_.getStatus().failed()) failed_->store(true);
  }
  bool setPosition(juce::int64 position) override { return note(file_.setPosition(position)); }
  juce::int64 getPosition() override { return file_.getPosition(); }
  bool write(const void* data, size_t bytes) override { return note(file_.write(data, bytes)); }

 private:
  bool note(bool ok) {
    if (!ok) failed_->store(true);
    return ok;
  }
  juce::FileOutputStream file_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

}  // namespace

AudioRecorder::AudioRecorder(juce::AudioThumbnail& thumbnail) : thumbnail_(thumbnail) {
  backgroundThread_.startThread();
}

AudioRecorder::~AudioRecorder() {
  stop();
  backgroundThread_.stopThread(5000);
}

bool AudioRecorder::isRecording() const {
  const juce::ScopedLock guard(writerLock_);
  return activeWav_ != nullptr;
}

bool AudioRecorder::startRecording(const juce::File& wavFile, const juce::File& flacFile) {
  stop();
  const double rate = sampleRate();
  if (rate <= 0) return false;

  wavFile.deleteFile();
  flacFile.deleteFile();
  writeFailed_ = std::make_shared<std::atomic<bool>>(false);
  auto wavStream = std::make_unique<WatchedFileStream>(wavFile, writeFailed_);
  auto flacStream = std::make_unique<WatchedFileStream>(flacFile, writeFailed_);
  std::unique_ptr<juce::AudioFormatWriter> wav, flac;
  if (wavStream->openedOk() && flacStream->openedOk()) {
    juce::WavAudioFormat wavFormat;
    juce::FlacAudioFormat flacFormat;
    // The writers own their streams once made.
    wav.reset(wavFormat.createWriterFor(wavStream.get(), rate, kTakeChannels, kTakeBits, {}, 0));
    if (wav) wavStream.release();
    flac.reset(flacFormat.createWriterFor(flacStream.get(), rate, kTakeChannels, kTakeBits, {}, 0));
    if (flac) flacStream.release();
  }
  if (!wav || !flac) {
    wav.reset();
    flac.reset();
    wavStream.reset();
    flacStream.reset();
    wavFile.deleteFile();
    flacFile.deleteFile();
    return false;
  }
  wavWriter_ = std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(wav.release(), backgroundThread_,
                                                                         kRecorderWriterBufferFrames);
  flacWriter_ = std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(flac.release(), backgroundThread_,
                                                                          kRecorderWriterBufferFrames);
  // The waveform takes the blocks on the writer thread as they reach the WAV
  // file: no allocation on the audio thread, and nothing while paused.
  thumbnail_.reset(kTakeChannels, rate);
  wavWriter_->setDataReceiver(&thumbnail_);
  nextSampleNum_.store(0, std::memory_order_relaxed);
  framesDropped_.store(0, std::memory_order_relaxed);
  const juce::ScopedLock guard(writerLock_);
  activeWav_ = wavWriter_.get();
  activeFlac_ = flacWriter_.get();
  return true;
}

void AudioRecorder::stop() {
  paused_.store(false, std::memory_order_relaxed);
  {
    const juce::ScopedLock guard(writerLock_);
    activeWav_ = nullptr;
    activeFlac_ = nullptr;
  }
  // Deleting a threaded writer writes what it still buffers and finishes the file.
  wavWriter_.reset();
  flacWriter_.reset();
}

void AudioRecorder::audioDeviceAboutToStart(juce::AudioIODevice* device) {
  sampleRate_.store(device->getCurrentSampleRate(), std::memory_order_relaxed);
}

void AudioRecorder::audioDeviceStopped() { sampleRate_.store(0.0, std::memory_order_relaxed); }

void AudioRecorder::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                                     float* const* outputs, int numOutputs, int numSamples,
                                                     const juce::AudioIODeviceCallbackContext&) {
  // Audio thread: no allocation; the recorder's lock is held elsewhere only by start and stop.
  {
    const juce::ScopedLock guard(writerLock_);
    if (activeWav_ != nullptr && numInputs > 0 && !paused_.load(std::memory_order_relaxed)) {
      // A device with one input channel records it on both.
      const float* const channels[kTakeChannels] = {inputs[0], numInputs > 1 ? inputs[1] : inputs[0]};
      // A writer whose buffer is full (its thread held up for the whole
      // buffer's length) drops the block; it is counted, not waited for.
      if (!activeWav_->write(channels, numSamples)) framesDropped_.fetch_add(numSamples, std::memory_order_relaxed);
      if (activeFlac_ != nullptr && !activeFlac_->write(channels, numSamples))
        framesDropped_.fetch_add(numSamples, std::memory_order_relaxed);
      nextSampleNum_.store(nextSampleNum_.load(std::memory_order_relaxed) + numSamples, std::memory_order_relaxed);
    }
  }
  for (int i = 0; i < numOutputs; ++i)
    if (outputs[i] != nullptr) juce::FloatVectorOperations::clear(outputs[i], numSamples);
}

}  // namespace norix::panel
