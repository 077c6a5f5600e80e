/*
 * Turns a WAV file into a constant bit rate MP3 with LAME, one part per call. detect() opens the
 * reader, the encoder and the output; process() then moves samples from the reader through pcm_
 * and mp3_ into the file, and close() flushes and rewrites the first frame. A failure sets
 * failed_, which sticks until release(), so a broken file is not reported as complete.
 */
#include "outside/mp3/mp3_encoder.h"

#include <lame/lame.h>

#include "outside/mp3/mpge.h"

namespace norix::mp3 {

namespace {

// 8 MP3 frames of 1152 samples per call: small parts keep a caller's loop responsive.
constexpr size_t kFramesPerPart = 8 * 1152;
constexpr int kStereoKbps = 192;
constexpr int kMonoKbps = 128;
// LAME's own bound for the output of n samples: 1.25 n + 7200 bytes.
constexpr size_t mp3BytesFor(size_t frames) { return frames * 5 / 4 + 7200; }

}  // namespace

Mp3Encoder::~Mp3Encoder() { release(); }

// Can be called in any state and more than once, as each handle is nulled after closing. The paths
// are kept, since detect() calls this before it reads them.
void Mp3Encoder::release() {
  if (lame_ != nullptr) lame_close(lame_);
  lame_ = nullptr;
  if (out_ != nullptr) std::fclose(out_);
  out_ = nullptr;
  reader_.close();
  failed_ = false;
  finished_ = false;
}

int Mp3Encoder::detect() {
  release();
  if (input_.empty() || output_.empty()) return kMpgeErrorItem;
  switch (reader_.open(input_)) {
    case WavReader::OpenResult::Ok:
      break;
    case WavReader::OpenResult::Unsupported:
      return kMpgeErrorFormat;
    default:
      return kMpgeErrorInput;
  }
  const WavFormat& format = reader_.format();
  lame_global_flags* lame = lame_init();
  if (lame == nullptr) {
    reader_.close();
    return kMpgeErrorEncoder;
  }
  lame_set_in_samplerate(lame, int(format.sampleRate));
  lame_set_out_samplerate(lame, int(format.sampleRate));
  lame_set_num_channels(lame, format.channels);
  lame_set_mode(lame, format.channels == 1 ? MONO : JOINT_STEREO);
  lame_set_brate(lame, format.channels == 1 ? kMonoKbps : kStereoKbps);
  lame_set_VBR(lame, vbr_off);
  lame_set_bWriteVbrTag(lame, 1);
  lame_set_write_id3tag_automatic(lame, 0);
  // From here on, each failure closes what was opened so far; lame_ is still null, so detected()
  // stays false.
  if (lame_init_params(lame) < 0) {
    lame_close(lame);
    reader_.close();
    return kMpgeErrorFormat;  // a sample rate MP3 does not have
  }
  // Created only after the input and the settings were accepted, so a refused input neither leaves
  // an empty file nor truncates an old one.
  out_ = std::fopen(output_.c_str(), "wb");
  if (out_ == nullptr) {
    lame_close(lame);
    reader_.close();
    return kMpgeErrorOutput;
  }
  lame_ = lame;
  // 9216 frames give 9216 * 5 / 4 + 7200 = 18720 bytes, enough for any part and for the flush.
  mp3_.resize(mp3BytesFor(kFramesPerPart));
  return 0;
}

bool Mp3Encoder::write(const unsigned char* data, size_t bytes) {
  if (bytes > 0 && std::fwrite(data, 1, bytes, out_) != bytes) failed_ = true;
  return !failed_;
}

int Mp3Encoder::process() {
  if (lame_ == nullptr || finished_) return kMpgeErrorOrder;
  if (failed_) return kMpgeErrorOutput;
  size_t frames = 0;
  if (!reader_.read(kFramesPerPart, pcm_, frames)) {
    failed_ = true;
    return kMpgeErrorInput;
  }
  // The end of input is not yet a finished file: close() still has to write what LAME holds back.
  if (frames == 0) return kMpgeDone;
  int bytes = 0;
  if (reader_.format().channels == 2) {
    bytes = lame_encode_buffer_interleaved_ieee_float(lame_, pcm_.data(), int(frames), mp3_.data(), int(mp3_.size()));
  } else {
    // Mono passes the same samples as left and right; LAME was set to one channel.
    bytes = lame_encode_buffer_ieee_float(lame_, pcm_.data(), pcm_.data(), int(frames), mp3_.data(), int(mp3_.size()));
  }
  if (bytes < 0) {
    failed_ = true;
    return kMpgeErrorEncoder;
  }
  if (!write(mp3_.data(), size_t(bytes))) return kMpgeErrorOutput;
  return 0;
}

int Mp3Encoder::close() {
  if (lame_ == nullptr || out_ == nullptr) return kMpgeErrorOrder;
  finished_ = true;
  if (!failed_) {
    const int bytes = lame_encode_flush(lame_, mp3_.data(), int(mp3_.size()));
    if (bytes < 0)
      failed_ = true;
    else
      write(mp3_.data(), size_t(bytes));
  }
  if (!failed_) {
    // The Info frame was reserved as the file's first frame; it now gets the
    // real length, delay and padding.
    unsigned char tag[2880];
    const size_t bytes = lame_get_lametag_frame(lame_, tag, sizeof tag);
    // A size above the buffer means that the tag did not fit and was not written.
    if (bytes > 0 && bytes <= sizeof tag) {
      if (std::fseek(out_, 0, SEEK_SET) != 0) failed_ = true;
      else write(tag, bytes);
    }
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show in these two calls.
  if (std::fflush(out_) != 0) failed_ = true;
  if (std::fclose(out_) != 0) failed_ = true;
  out_ = nullptr;
  return failed_ ? kMpgeErrorOutput : 0;
}

}  // namespace norix::mp3
