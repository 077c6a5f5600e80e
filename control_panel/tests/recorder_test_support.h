#pragma once
// What the recorder's GUI tests share: a program folder of their own, the
// message loop pumped while waiting, alerts seen instead of shown, and the
// reading and measuring of takes and exports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "control_panel/recorder/recorder_device.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/user_folders.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/recorder_rig.h"
#include "outside/mp3/tests/mp3_decode.h"

namespace norix::panel::testing {

namespace fs = std::filesystem;

// The environment of a recorder test binary: HOME (with its Desktop), the
// program folder (the built folder's images, the MP3 encoder) and JUCE.
class RecorderEnvironment : public ::testing::Environment {
 public:
  static std::string scratch() { return scratch_; }
  static std::string programFolder() { return scratch_ + "/app"; }
  static std::string desktop() { return scratch_ + "/home/Desktop"; }
  static std::string mp3Library() { return programFolder() + "/mp3.so"; }
  // Puts the encoder into the program folder, or takes it out.
  static void setEncoderPresent(bool present) {
    fs::remove(mp3Library());
    if (present) fs::create_symlink(std::string(NORIX_APP_DIR) + "/mp3.so", mp3Library());
  }

  void SetUp() override {
    char pattern[] = "/tmp/recorder-test-XXXXXX";
    scratch_ = mkdtemp(pattern);
    fs::create_directories(desktop());
    setenv("HOME", (scratch_ + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("NORIX_DEBUG_LOG", (scratch_ + "/debug.log").c_str(), 1);
    fs::create_directories(programFolder() + "/setting");
    fs::create_directories(programFolder() + "/wav");
    for (const char* item : {"ui", "img"})
      fs::create_symlink(std::string(NORIX_APP_DIR) + "/" + item, programFolder() + "/" + item);
    setEncoderPresent(true);
    setenv(kProgramFolderVariable, programFolder().c_str(), 1);
    // As in every panel test: JUCE's X error handlers come with an application object.
    juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
    juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    look_ = std::make_unique<dialog_lookfeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(look_.get());
    installDialogTexts();
  }
  void TearDown() override {
    releaseRecorderDevice();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    look_.reset();
    juce_.reset();
    fs::remove_all(scratch_);
  }

 private:
  static inline std::string scratch_;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
  std::unique_ptr<dialog_lookfeel> look_;
};

inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
  const auto end = juce::Time::getMillisecondCounter() + juce::uint32(limitMs);
  while (!done()) {
    if (juce::Time::getMillisecondCounter() >= end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  }
  return true;
}
inline void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

struct AlertLog {
  std::vector<std::pair<std::string, std::string>> alerts;  // title, text (UTF-8)
  AlertLog() {
    setAlertObserver([this](const juce::String& title, const juce::String& text) {
      alerts.push_back({title.toStdString(), text.toStdString()});
    });
  }
  ~AlertLog() { setAlertObserver({}); }
  std::pair<std::string, std::string> last() const { return alerts.empty() ? std::pair<std::string, std::string>{} : alerts.back(); }
};

// The samples of an audio file JUCE reads (WAV, FLAC), per channel.
struct Audio {
  bool ok = false;
  double rate = 0;
  int bits = 0;
  std::vector<std::vector<float>> channels;
  size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};
inline Audio readAudio(const std::string& path) {
  Audio a;
  juce::AudioFormatManager formats;
  formats.registerBasicFormats();
  std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File(juce::String::fromUTF8(path.c_str()))));
  if (!reader) return a;
  a.rate = reader->sampleRate;
  a.bits = int(reader->bitsPerSample);
  const int n = int(reader->lengthInSamples);
  juce::AudioBuffer<float> buffer(int(reader->numChannels), n);
  a.ok = reader->read(&buffer, 0, n, 0, true, true);
  for (int c = 0; c < buffer.getNumChannels(); ++c)
    a.channels.emplace_back(buffer.getReadPointer(c), buffer.getReadPointer(c) + n);
  return a;
}

// Index of the first sample above `threshold`, or size() when none is.
inline size_t firstSound(const std::vector<float>& x, float threshold = 0.01f) {
  size_t i = 0;
  while (i < x.size() && std::fabs(x[i]) < threshold) ++i;
  return i;
}
// The longest run of samples below `threshold` from `from` on; where it ends in `end`.
inline size_t longestQuiet(const std::vector<float>& x, size_t from, size_t* end = nullptr, float threshold = 1e-3f) {
  size_t longest = 0, run = 0;
  for (size_t i = from; i < x.size(); ++i) {
    run = std::fabs(x[i]) < threshold ? run + 1 : 0;
    if (run > longest && end != nullptr) *end = i;
    longest = std::max(longest, run);
  }
  return longest;
}
// RMS level in dBFS of x[from, to).
inline double rmsDb(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += double(x[i]) * x[i];
  return to > from ? 10 * std::log10(std::max(1e-20, sum / double(to - from))) : -200;
}

// 17 December, 10:02:05 local time.
inline std::tm december17() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = 10;
  t.tm_min = 2;
  t.tm_sec = 5;
  return t;
}

inline void saveScreenshot(juce::Component& component, const std::string& name) {
  fs::create_directories(NORIX_TEST_ARTIFACTS);
  const juce::Image shot = component.createComponentSnapshot(component.getLocalBounds());
  const juce::File file(juce::String(std::string(NORIX_TEST_ARTIFACTS) + "/" + name));
  file.deleteFile();
  juce::FileOutputStream out(file);
  if (out.openedOk()) juce::PNGImageFormat().writeImageToStream(shot, out);
}

}  // namespace norix::panel::testing
