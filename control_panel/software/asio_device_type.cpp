#include "control_panel/software/asio_device_type.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/asio_interface.h"
#include "common/asio_driver_loader.h"

namespace norix::panel {

namespace {

// A driver reports at most this many channels per direction to a host here.
constexpr int kMaxChannels = 32;
// As the framework's ASIO device does, a reset request is answered after a short pause,
// so a driver that asks several times in a row is reopened once.
constexpr int kResetDelayMs = 500;

// Zero marks a type that createDriver refuses, which is why toFloat and fromFloat can take their
// default case as 32-bit.
int bytesOf(ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32LSB: return 4;
    default: return 0;
  }
}

// Driver's buffer thread: plain arithmetic.
void toFloat(const uint8_t* in, float* out, int frames, ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16LSB:
      for (int f = 0; f < frames; ++f) {
        int16_t v;
        std::memcpy(&v, in + 2 * f, 2);
        out[f] = float(v) * (1.0f / 32768.0f);
      }
      break;
    case ASIOSTInt24LSB:
      for (int f = 0; f < frames; ++f) {
        const uint8_t* p = in + 3 * f;
        // The three bytes go into the top of the word so that the shift back down carries the
        // sign: 00 00 80 becomes 0x80000000, then -8388608, and so -1.0.
        const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
        out[f] = float(v) * (1.0f / 8388608.0f);
      }
      break;
    default:
      for (int f = 0; f < frames; ++f) {
        int32_t v;
        std::memcpy(&v, in + 4 * f, 4);
        // A double holds all 32 bits exactly, so the only rounding is the final cast to float.
        out[f] = float(double(v) * (1.0 / 2147483648.0));
      }
      break;
  }
}

// Driver's buffer thread: plain arithmetic, saturating at full scale.
void fromFloat(const float* in, uint8_t* out, int frames, ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16LSB:
      for (int f = 0; f < frames; ++f) {
        // Clamping comes before the cast, as 1.5 would otherwise overflow 16 bits. With the scale
        // of 32767, -1.0 gives -32767 and -32768 is not produced.
        const auto v = int16_t(std::lrint(std::clamp(in[f], -1.0f, 1.0f) * 32767.0f));
        std::memcpy(out + 2 * f, &v, 2);
      }
      break;
    case ASIOSTInt24LSB:
      for (int f = 0; f < frames; ++f) {
        const auto v = int32_t(std::lrint(std::clamp(in[f], -1.0f, 1.0f) * 8388607.0f));
        out[3 * f] = uint8_t(v);
        out[3 * f + 1] = uint8_t(v >> 8);
        out[3 * f + 2] = uint8_t(v >> 16);
      }
      break;
    default:
      for (int f = 0; f < frames; ++f) {
        // Done in double because a float cannot hold 2147483647: it would round up to 2147483648,
        // which does not fit int32_t.
        const auto v = int32_t(std::lrint(std::clamp(double(in[f]), -1.0, 1.0) * 2147483647.0));
        std::memcpy(out + 4 * f, &v, 4);
      }
      break;
  }
}

class AsioDevice;
// ASIO callbacks carry no context: one device runs at a time in the process.
std::atomic<AsioDevice*> g_running{nullptr};

// Holds at most one driver object at a time. The async update and the timer exist only to bring
// driver notices to the message thread, where the device may be closed and reopened.
class AsioDevice final : public juce::AudioIODevice, private juce::AsyncUpdater, private juce::Timer {
 public:
  explicit AsioDevice(const juce::String& name) : juce::AudioIODevice(name, kAsioTypeName) {
    // Reads the names, sizes and rate now, as the framework's device does, and
    // leaves the driver's kernel connection closed until the device opens.
    if (createDriver()) releaseDriver();
  }

  ~AsioDevice() override {
    cancelPendingUpdate();
    stopTimer();
    close();
  }

  juce::StringArray getOutputChannelNames() override { return outputNames_; }
  juce::StringArray getInputChannelNames() override { return inputNames_; }
  juce::Array<double> getAvailableSampleRates() override {
    if (sampleRate_ > 0) return {sampleRate_};
    return {};
  }
  juce::Array<int> getAvailableBufferSizes() override {
    if (bufferFrames_ > 0) return {bufferFrames_};
    return {};
  }
  int getDefaultBufferSize() override { return bufferFrames_; }

  // The rate and buffer size asked for are ignored: the device runs at the driver's current rate
  // and preferred size, which createDriver reads afresh. Returns an empty string on success, else
  // the text also kept in error_.
  juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int) override {
    close();
    // Stored untrimmed, so that timerCallback can ask for the same channels again even if the
    // driver's channel count has changed.
    requestedInputs_ = inputs;
    requestedOutputs_ = outputs;
    if (g_running.load() != nullptr) return error_ = "another ASIO device is running";
    if (!createDriver()) return error_;

    activeInputs_ = inputs;
    // Drops bits for channels the driver does not have; with 2 inputs, bits 2 and up are cleared.
    activeInputs_.setRange(inputs_, kMaxChannels * 8, false);
    activeOutputs_ = outputs;
    activeOutputs_.setRange(outputs_, kMaxChannels * 8, false);
    inputMap_.clear();
    outputMap_.clear();
    // Active inputs 0 and 2 give the map {0, 2}, so callback channel 1 reads device channel 2.
    for (int c = 0; c < inputs_; ++c)
      if (activeInputs_[c]) inputMap_.push_back(c);
    for (int c = 0; c < outputs_; ++c)
      if (activeOutputs_[c]) outputMap_.push_back(c);

    // Buffers for every channel, whatever is active: a driver hands its buffers out
    // by the order of the records, so only the whole set names each channel surely.
    infos_.assign(size_t(inputs_ + outputs_), ASIOBufferInfo{});
    // Inputs come first, then outputs: with 2 inputs, output 1 is record 3. process() relies on
    // this layout to find the buffers.
    for (int i = 0; i < inputs_ + outputs_; ++i) {
      infos_[size_t(i)].isInput = i < inputs_ ? ASIOTrue : ASIOFalse;
      infos_[size_t(i)].channelNum = i < inputs_ ? i : i - inputs_;
    }
    // At least one channel is allocated even when none is active; the pointer lists keep the true
    // count, so the callback still sees zero channels.
    inputFloats_.setSize(std::max(1, int(inputMap_.size())), bufferFrames_);
    outputFloats_.setSize(std::max(1, int(outputMap_.size())), bufferFrames_);
    inputPointers_.assign(inputMap_.size(), nullptr);
    outputPointers_.assign(outputMap_.size(), nullptr);
    for (size_t i = 0; i < inputMap_.size(); ++i) inputPointers_[i] = inputFloats_.getWritePointer(int(i));
    for (size_t i = 0; i < outputMap_.size(); ++i) outputPointers_[i] = outputFloats_.getWritePointer(int(i));

    // Static, so the table outlives this call however long the driver keeps the pointer.
    static ASIOCallbacks callbacks{&AsioDevice::bufferSwitch, &AsioDevice::sampleRateDidChange,
                                   &AsioDevice::asioMessage, &AsioDevice::bufferSwitchTimeInfo};
    AsioDevice* expected = nullptr;
    // The device is published only after its maps and float buffers are ready, and before
    // createBuffers, so that an early driver callback finds it complete. The exchange succeeds
    // only while no other device holds the slot.
    if (!g_running.compare_exchange_strong(expected, this)) {
      releaseDriver();
      return error_ = "another ASIO device is running";
    }
    const ASIOError created =
        driver_->lpVtbl->createBuffers(driver_, infos_.data(), int32_t(infos_.size()), bufferFrames_, &callbacks);
    // open_ is still false here, so close() would do nothing and the steps are undone by hand.
    if (created != ASE_OK) {
      g_running.store(nullptr);
      releaseDriver();
      return error_ = "the ASIO driver could not create its buffers (" + juce::String(created) + ")";
    }
    // Set before the driver starts, so that close() does the full cleanup if starting fails.
    open_ = true;
    if (driver_->lpVtbl->start(driver_) != ASE_OK) {
      close();
      return error_ = "the ASIO driver did not start";
    }
    error_.clear();
    return {};
  }

  // Undoes open() in order: the callback is detached, the driver stopped, its buffers disposed of
  // and the object released. g_running is cleared last, which keeps another device from opening in
  // between. Does nothing when the device is not open.
  void close() override {
    if (!open_) return;
    stop();
    driver_->lpVtbl->stop(driver_);
    driver_->lpVtbl->disposeBuffers(driver_);
    releaseDriver();
    open_ = false;
    g_running.store(nullptr);
  }

  bool isOpen() override { return open_; }

  void start(juce::AudioIODeviceCallback* callback) override {
    if (!open_ || callback == nullptr) return;
    // Runs before callback_ is set, so no block reaches a callback that has not prepared itself,
    // and outside the lock, so process() is not shut out meanwhile.
    callback->audioDeviceAboutToStart(this);
    const juce::SpinLock::ScopedLockType lock(callbackLock_);
    callback_ = callback;
  }

  void stop() override {
    juce::AudioIODeviceCallback* old = nullptr;
    {
      // process() holds this lock for the whole callback call, so once the swap is done no block
      // is still inside the old callback and audioDeviceStopped can follow.
      const juce::SpinLock::ScopedLockType lock(callbackLock_);
      old = callback_;
      callback_ = nullptr;
    }
    if (old != nullptr) old->audioDeviceStopped();
  }

  bool isPlaying() override { return open_ && callback_ != nullptr; }
  juce::String getLastError() override { return error_; }
  int getCurrentBufferSizeSamples() override { return bufferFrames_; }
  double getCurrentSampleRate() override { return sampleRate_; }
  int getCurrentBitDepth() override { return sampleType_ == ASIOSTInt16LSB ? 16 : sampleType_ == ASIOSTInt24LSB ? 24 : 32; }
  juce::BigInteger getActiveOutputChannels() const override { return activeOutputs_; }
  juce::BigInteger getActiveInputChannels() const override { return activeInputs_; }
  int getOutputLatencyInSamples() override { return outputLatency_; }
  int getInputLatencyInSamples() override { return inputLatency_; }
  int getXRunCount() const noexcept override { return -1; }

 private:
  // Message thread: a driver object with its format read, or false and error_.
  bool createDriver() {
    std::string why;
    // The library stays loaded across close and reopen; only the driver object is made anew.
    if (library_.loaded() || library_.load(getName().toStdString(), why)) {
      driver_ = library_.create(why);
    }
    if (driver_ == nullptr) {
      error_ = juce::String(why);
      return false;
    }
    if (driver_->lpVtbl->init(driver_, nullptr) != ASIOTrue) {
      char text[128] = {};
      driver_->lpVtbl->getErrorMessage(driver_, text);
      error_ = juce::String(text).isNotEmpty() ? juce::String(text) : juce::String("the ASIO driver found no device");
      releaseDriver();
      return false;
    }
    int32_t ins = 0, outs = 0, minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASIOSampleRate rate = 0;
    driver_->lpVtbl->getChannels(driver_, &ins, &outs);
    driver_->lpVtbl->getBufferSize(driver_, &minimum, &maximum, &preferred, &granularity);
    driver_->lpVtbl->getSampleRate(driver_, &rate);
    int32_t inLatency = 0, outLatency = 0;
    // A driver may refuse this before its buffers exist; the earlier latencies, at first 0, then
    // stay.
    if (driver_->lpVtbl->getLatencies(driver_, &inLatency, &outLatency) == ASE_OK) {
      inputLatency_ = inLatency;
      outputLatency_ = outLatency;
    }
    inputs_ = std::clamp(int(ins), 0, kMaxChannels);
    outputs_ = std::clamp(int(outs), 0, kMaxChannels);
    bufferFrames_ = preferred;
    sampleRate_ = rate;
    inputNames_.clear();
    outputNames_.clear();
    // -1 means no type seen yet. The first channel sets it and the others must match, because
    // process() converts all channels with one type.
    sampleType_ = -1;
    bool typesKnown = true;
    for (int direction = 0; direction < 2; ++direction) {
      const int count = direction == 0 ? inputs_ : outputs_;
      for (int c = 0; c < count; ++c) {
        ASIOChannelInfo info{};
        info.channel = c;
        info.isInput = direction == 0 ? ASIOTrue : ASIOFalse;
        if (driver_->lpVtbl->getChannelInfo(driver_, &info) != ASE_OK) {
          typesKnown = false;
          continue;
        }
        // Ends the name even if the driver filled the whole field.
        info.name[sizeof info.name - 1] = '\0';
        (direction == 0 ? inputNames_ : outputNames_).add(juce::String(info.name));
        if (sampleType_ < 0) sampleType_ = info.type;
        if (info.type != sampleType_) typesKnown = false;
      }
    }
    if (!typesKnown || bytesOf(sampleType_) == 0 || bufferFrames_ < 1 || sampleRate_ <= 0 || inputs_ + outputs_ == 0) {
      error_ = "the ASIO driver reports a format this host does not handle";
      releaseDriver();
      return false;
    }
    return true;
  }

  void releaseDriver() {
    if (driver_ != nullptr) driver_->lpVtbl->Release(driver_);
    driver_ = nullptr;
  }

  static void bufferSwitch(int32_t half, ASIOBool) {
    if (AsioDevice* device = g_running.load(std::memory_order_acquire)) device->process(half & 1);
  }
  // The new rate is not taken from the argument; reopening reads it from the driver.
  static void sampleRateDidChange(ASIOSampleRate) {
    if (AsioDevice* device = g_running.load()) device->triggerAsyncUpdate();
  }
  // Driver's threads: a reset is carried out on the message thread.
  static int32_t asioMessage(int32_t selector, int32_t, void*, double*) {
    if (selector != kAsioResetRequest) return 0;
    if (AsioDevice* device = g_running.load()) device->triggerAsyncUpdate();
    return 1;
  }
  static ASIOTime* bufferSwitchTimeInfo(ASIOTime*, int32_t, ASIOBool) { return nullptr; }

  // Driver's buffer thread, real-time: converts and calls the callback, allocates nothing.
  void process(int half) {
    const int bytes = bytesOf(sampleType_);
    const int inputs = inputs_;
    for (size_t i = 0; i < inputMap_.size(); ++i)
      toFloat(static_cast<const uint8_t*>(infos_[size_t(inputMap_[i])].buffers[half]), inputPointers_[i],
              bufferFrames_, sampleType_);
    {
      // Only tries the lock, since the real-time thread must not wait for start() or stop(). If it
      // is taken, or there is no callback, the block goes out silent.
      const juce::SpinLock::ScopedTryLockType lock(callbackLock_);
      if (lock.isLocked() && callback_ != nullptr) {
        callback_->audioDeviceIOCallbackWithContext(inputPointers_.data(), int(inputPointers_.size()),
                                                    outputPointers_.data(), int(outputPointers_.size()),
                                                    bufferFrames_, {});
      } else {
        outputFloats_.clear();
      }
    }
    // Inactive outputs have buffers too and would repeat old samples, so every output is zeroed
    // before the active ones are written.
    for (int c = 0; c < outputs_; ++c)
      std::memset(infos_[size_t(inputs + c)].buffers[half], 0, size_t(bufferFrames_ * bytes));
    for (size_t i = 0; i < outputMap_.size(); ++i)
      fromFloat(outputPointers_[i], static_cast<uint8_t*>(infos_[size_t(inputs + outputMap_[i])].buffers[half]),
                bufferFrames_, sampleType_);
  }

  // Each notice restarts the countdown, so the reopening comes 500 ms after the last one.
  void handleAsyncUpdate() override { startTimer(kResetDelayMs); }

  // Message thread: the driver asked to be made anew (its connection ended, or
  // the format changed); reopen with the same channels and the running callback.
  void timerCallback() override {
    stopTimer();
    // Copied now because close() calls stop(), which clears callback_.
    juce::AudioIODeviceCallback* callback = nullptr;
    {
      const juce::SpinLock::ScopedLockType lock(callbackLock_);
      callback = callback_;
    }
    if (!open_) return;
    close();
    const juce::String error = open(requestedInputs_, requestedOutputs_, sampleRate_, bufferFrames_);
    if (error.isEmpty()) {
      // Calls audioDeviceAboutToStart again, where the callback can pick up a new rate or block
      // size.
      if (callback != nullptr) start(callback);
    } else if (callback != nullptr) {
      callback->audioDeviceError(error);
    }
  }

  // Must outlive driver_, whose code it holds; the destructor's close() releases the object before
  // the members go.
  asiohost::DriverLibrary library_;
  IAsioDriver* driver_ = nullptr;
  juce::String error_;
  bool open_ = false;

  int inputs_ = 0;
  int outputs_ = 0;
  int bufferFrames_ = 0;
  double sampleRate_ = 0;
  ASIOSampleType sampleType_ = ASIOSTInt16LSB;
  int inputLatency_ = 0;
  int outputLatency_ = 0;
  juce::StringArray inputNames_, outputNames_;

  juce::BigInteger requestedInputs_, requestedOutputs_, activeInputs_, activeOutputs_;
  std::vector<int> inputMap_, outputMap_;  // device channel of each callback channel
  std::vector<ASIOBufferInfo> infos_;
  juce::AudioBuffer<float> inputFloats_, outputFloats_;
  std::vector<float*> inputPointers_, outputPointers_;

  juce::SpinLock callbackLock_;
  juce::AudioIODeviceCallback* callback_ = nullptr;
};

// Works from the names of the last scan: until scanForDevices has run, the list is empty and
// createDevice returns null.
class AsioDeviceType final : public juce::AudioIODeviceType {
 public:
  AsioDeviceType() : juce::AudioIODeviceType(kAsioTypeName) {}

  void scanForDevices() override {
    std::vector<std::string> names;
    std::string error;
    names_.clear();
    if (asiohost::listDrivers(names, error))
      for (const std::string& n : names) names_.add(juce::String(n));
  }
  juce::StringArray getDeviceNames(bool) const override { return names_; }
  int getDefaultDeviceIndex(bool) const override { return names_.isEmpty() ? -1 : 0; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool) const override {
    return device == nullptr ? -1 : names_.indexOf(device->getName());
  }
  // One driver serves both directions under one name, so createDevice needs only the output name,
  // or the input name if that is empty.
  bool hasSeparateInputsAndOutputs() const override { return false; }
  juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
    const juce::String name = outputName.isNotEmpty() ? outputName : inputName;
    if (!names_.contains(name)) return nullptr;
    return new AsioDevice(name);
  }

 private:
  juce::StringArray names_;
};

}  // namespace

std::unique_ptr<juce::AudioIODeviceType> createAsioDeviceType() { return std::make_unique<AsioDeviceType>(); }

}  // namespace norix::panel
