#pragma once
// One WAV-to-MP3 conversion on LAME, in the steps the library's exports
// expose: name the files, check them, encode part by part, finish.
//
// The MP3 is constant bit rate (192 kbit/s stereo, 128 kbit/s mono) at the
// input's sample rate, with an Info frame carrying the encoder delay and
// padding so that decoders that read it give back exactly the input's length.
// A file that cannot be written completely is reported as a failure; the
// caller removes it.
//
// One thread at a time.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "outside/mp3/wav_reader.h"

struct lame_global_struct;

namespace norix::mp3 {

class Mp3Encoder {
 public:
  Mp3Encoder() = default;
  ~Mp3Encoder();
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;

  // Paths of this system (UTF-8).
  void setInput(std::string path) { input_ = std::move(path); }
  void setOutput(std::string path) { output_ = std::move(path); }

  // Opens the input and creates the output: 0, or one of the kMpgeError codes.
  int detect();
  uint64_t frames() const { return reader_.format().frames; }
  // Encodes the next part: 0 while more remains, kMpgeDone at the end, else an error code.
  int process();
  // Flushes the encoder, writes the Info frame and closes the output: 0 when the file is complete.
  int close();
  // Releases everything; a conversion left unfinished leaves its output as written so far.
  void release();

  bool detected() const { return lame_ != nullptr; }

 private:
  bool write(const unsigned char* data, size_t bytes);

  std::string input_;
  std::string output_;
  WavReader reader_;
  FILE* out_ = nullptr;
  lame_global_struct* lame_ = nullptr;
  bool failed_ = false;
  bool finished_ = false;
  std::vector<float> pcm_;
  std::vector<unsigned char> mp3_;
};

}  // namespace norix::mp3
