#pragma once
// One opened MP3 file as a stream of stereo float frames at a chosen output
// rate: libmpg123 decodes (mono is doubled to both channels), zita-resampler
// converts when the file's rate differs from the output's.
//
// Ordinary threads only (decoding and resampling take time); one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mpg123_handle_struct;
class Resampler;

namespace norix::mp3 {

class Mp3Source {
 public:
  // Opens the file and decodes its first frame; nullptr when the file is
  // missing, unreadable or holds no MPEG audio frame at its start.
  static std::unique_ptr<Mp3Source> open(const std::string& path);
  ~Mp3Source();
  Mp3Source(const Mp3Source&) = delete;
  Mp3Source& operator=(const Mp3Source&) = delete;

  long fileRate() const { return fileRate_; }
  // Length in milliseconds (an estimate for files of varying bit rate).
  int64_t durationMs() const { return durationMs_; }

  // Goes to `ms` in the file and produces frames at `outputRate` from there on.
  void start(int64_t ms, uint32_t outputRate);
  // Appends the next frames (interleaved stereo) to `out`; false at the end of
  // the file, once the resampler's tail has been appended as well.
  bool produce(std::vector<float>& out);

 private:
  Mp3Source() = default;
  bool decodeFrame(std::vector<float>& pcm);

  mpg123_handle_struct* handle_ = nullptr;
  long fileRate_ = 0;
  int64_t durationMs_ = 0;
  uint32_t outputRate_ = 0;
  std::unique_ptr<Resampler> resampler_;
  bool ended_ = false;
  bool firstPending_ = false;  // the frame decoded by open() is still to be produced
  std::vector<float> first_;
  std::vector<float> pcm_;
};

}  // namespace norix::mp3
