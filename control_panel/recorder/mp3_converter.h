#pragma once
// Mp3Converter: turns the WAV take into an MP3 file with the outside encoder
// library, loaded from the program folder ("mp3.so") for each conversion and
// unloaded after it. Every attempt is written to "log.log" in the program
// folder: the library's load result, then (when it loaded) the detection
// result with the time and both paths.
//
// Runs on the message thread and blocks it until the conversion ends.
#include <juce_core/juce_core.h>

namespace norix::panel {

inline constexpr char kMp3LibraryFile[] = "mp3.so";
inline constexpr char kConversionLogFile[] = "log.log";

class Mp3Converter {
 public:
  Mp3Converter(juce::String inputPath, juce::String outputPath)
      : input_(std::move(inputPath)), output_(std::move(outputPath)) {}

  // 0 when the MP3 was written completely, -1 otherwise (the caller removes a partial output).
  int convert();

 private:
  juce::String input_;
  juce::String output_;
};

}  // namespace norix::panel
