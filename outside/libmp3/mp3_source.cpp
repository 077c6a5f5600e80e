#include "outside/libmp3/mp3_source.h"

#include <mpg123.h>
#include <zita-resampler/resampler.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace norix::mp3 {

namespace {

// Half the length of the resampler's filter, in input samples: zita's value for
// full quality (its documentation: 32 is transparent to 16-bit audio).
constexpr unsigned kResamplerHalfLength = 32;

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

}  // namespace

std::unique_ptr<Mp3Source> Mp3Source::open(const std::string& path) {
  initialiseOnce();
  int error = MPG123_OK;
  mpg123_handle* handle = mpg123_new(nullptr, &error);
  if (handle == nullptr) return nullptr;
  std::unique_ptr<Mp3Source> source(new Mp3Source);
  source->handle_ = handle;
  // Added to the defaults, so that gapless decoding (the encoder delay and padding
  // trimmed by the LAME tag) stays on.
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_FORCE_STEREO | MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  mpg123_format_none(handle);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) mpg123_format(handle, rates[i], MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(handle, path.c_str()) != MPG123_OK) return nullptr;
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 || channels != 2 ||
      encoding != MPG123_ENC_FLOAT_32)
    return nullptr;
  source->fileRate_ = rate;
  // The first frame must decode: a file that only looked like MPEG audio at its start fails here.
  std::vector<float> first;
  if (!source->decodeFrame(first)) return nullptr;
  const off_t samples = mpg123_length(handle);
  source->durationMs_ = samples > 0 ? int64_t(samples) * 1000 / rate : 0;
  return source;
}

Mp3Source::~Mp3Source() {
  if (handle_ != nullptr) {
    mpg123_close(handle_);
    mpg123_delete(handle_);
  }
}

bool Mp3Source::decodeFrame(std::vector<float>& pcm) {
  for (;;) {
    off_t frameNumber = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    const int rc = mpg123_decode_frame(handle_, &frameNumber, &audio, &bytes);
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(handle_, &rate, &channels, &encoding);
      // A stream that changes its rate midway is played on at the first rate's speed.
      if (bytes == 0) continue;
    }
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) return false;
    if (bytes == 0) continue;
    const size_t count = bytes / sizeof(float);
    pcm.resize(count - count % 2);
    std::memcpy(pcm.data(), audio, pcm.size() * sizeof(float));
    return true;
  }
}

void Mp3Source::start(int64_t ms, uint32_t outputRate) {
  outputRate_ = outputRate;
  ended_ = false;
  const off_t sample = off_t(std::max<int64_t>(0, ms) * fileRate_ / 1000);
  mpg123_seek(handle_, sample, SEEK_SET);
  resampler_.reset();
  if (outputRate != 0 && long(outputRate) != fileRate_) {
    resampler_ = std::make_unique<Resampler>();
    if (resampler_->setup(unsigned(fileRate_), outputRate, 2, kResamplerHalfLength) != 0) {
      resampler_.reset();
    } else {
      // zita's filter delay: priming with half its input length less one aligns
      // the first output sample with the first input sample.
      resampler_->inp_count = resampler_->inpsize() / 2 - 1;
      resampler_->inp_data = nullptr;
      resampler_->out_count = 1u << 20;
      resampler_->out_data = nullptr;
      resampler_->process();
    }
  }
}

bool Mp3Source::produce(std::vector<float>& out) {
  if (ended_) return false;
  const bool more = decodeFrame(pcm_);
  if (!more) pcm_.clear();
  if (!resampler_) {
    out.insert(out.end(), pcm_.begin(), pcm_.end());
    ended_ = !more;
    return more;
  }
  const size_t inFrames = pcm_.size() / 2;
  // At the end, half a filter of silence pushes the last input through.
  const unsigned tail = more ? 0 : resampler_->inpsize() / 2;
  const size_t room = size_t(double(inFrames + tail) * outputRate_ / double(fileRate_)) + 16;
  const size_t at = out.size();
  out.resize(at + 2 * room);
  resampler_->out_data = out.data() + at;
  resampler_->out_count = unsigned(room);
  resampler_->inp_data = pcm_.data();
  resampler_->inp_count = unsigned(inFrames);
  resampler_->process();
  if (!more) {
    resampler_->inp_data = nullptr;
    resampler_->inp_count = tail;
    resampler_->process();
  }
  out.resize(at + 2 * (room - resampler_->out_count));
  ended_ = !more;
  return more;
}

}  // namespace norix::mp3
