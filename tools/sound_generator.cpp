// norix-sounds: writes MP3 files of generated sounds with LAME, for the
// program folder's sample sound pad and for the player's tests.
#include <lame/lame.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Printed to stdout with exit status 0 for help, and to stderr with status 2 for a usage error.
// The defaults it names are the initial values in main, and the bit rate is set in writeMp3, so
// change them together.
constexpr char kUsage[] =
    "usage: norix-sounds tone --out FILE [--hz HZ] [--dbfs DB] [--seconds S] [--rate HZ] [--channels 1|2]\n"
    "       norix-sounds samples --out FOLDER\n"
    "\n"
    "Writes generated sounds as MP3 files (LAME, 192 kbit/s).\n"
    "  tone      a sine (default 1000 Hz, -6 dBFS, 2 s, 44100 Hz, mono)\n"
    "  samples   the program folder's sample sounds into FOLDER\n";

// Samples of one channel at `rate`: the sound as a function of time in seconds.
std::vector<float> render(double seconds, int rate, const std::function<double(double)>& sound) {
  // The fraction of a frame is cut off: 0.3 s at 44100 Hz gives 13230 samples. Each time is
  // computed from its index, so rounding errors do not add up.
  std::vector<float> out(size_t(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = float(sound(double(i) / rate));
  return out;
}

// Encodes the whole sound in memory before opening the file, so a sound that fails to encode
// leaves an existing file untouched.
bool writeMp3(const std::string& path, const std::vector<float>& mono, int rate, int channels) {
  lame_global_flags* lame = lame_init();
  if (lame == nullptr) return false;
  lame_set_in_samplerate(lame, rate);
  lame_set_out_samplerate(lame, rate);
  lame_set_num_channels(lame, channels);
  lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
  lame_set_brate(lame, 192);
  lame_set_quality(lame, 2);
  if (lame_init_params(lame) < 0) {
    lame_close(lame);
    return false;
  }
  // LAME's worst case is 1.25 bytes per sample plus 7200 for the encode call. The further 8192
  // leave room for the flush, which appends to the same buffer.
  std::vector<unsigned char> mp3(mono.size() * 5 / 4 + 7200 + 8192);
  // The same samples serve as left and right, so a two-channel file carries the sound equally on
  // both sides. Samples are expected within -1 to 1.
  const int n = lame_encode_buffer_ieee_float(lame, mono.data(), mono.data(), int(mono.size()), mp3.data(),
                                              int(mp3.size()));
  int total = n;
  if (n >= 0) {
    // The encoder holds back samples until a frame is full; without the flush the end of the sound
    // would be missing. A negative result from either call is an error.
    const int tail = lame_encode_flush(lame, mp3.data() + n, int(mp3.size()) - n);
    total = tail >= 0 ? n + tail : -1;
  }
  bool ok = total >= 0;
  FILE* file = ok ? std::fopen(path.c_str(), "wb") : nullptr;
  ok = file != nullptr && std::fwrite(mp3.data(), 1, size_t(total), file) == size_t(total);
  if (file != nullptr) {
    // The LAME tag (encoder delay and padding) lets decoders play the sound gaplessly.
    unsigned char tag[2880];
    // The tag is complete only after the flush and needs the open encoder, so lame_close comes
    // last. A result of 0 means no tag, and one above the buffer size means it did not fit.
    const size_t tagBytes = lame_get_lametag_frame(lame, tag, sizeof tag);
    if (ok && tagBytes > 0 && tagBytes <= sizeof tag) {
      // LAME starts the stream with a placeholder frame, which the finished tag overwrites.
      std::fseek(file, 0, SEEK_SET);
      ok = std::fwrite(tag, 1, tagBytes, file) == tagBytes;
    }
    // fclose stands first so that the file is closed even after a failed write. It also flushes
    // buffered data, so a full disk may show only here.
    ok = std::fclose(file) == 0 && ok;
  }
  lame_close(lame);
  if (!ok) std::fprintf(stderr, "norix-sounds: cannot write %s\n", path.c_str());
  return ok;
}

// Gain that falls from 1 to 0 over the last 10 ms, so the sound does not end in a click: for a 1 s
// sound, t = 0.995 gives 0.5.
double fadeOut(double t, double seconds) { return std::min(1.0, (seconds - t) / 0.01); }

int samples(const std::string& folder) {
  constexpr int kRate = 44100;
  constexpr double kPi = 3.14159265358979323846;
  struct Sample {
    const char* name;
    double seconds;
    std::function<double(double)> sound;
  };
  // Phases are integrals of the wanted pitch, which keeps the glides free of jumps. The third
  // sound falls from 120 Hz towards 60 Hz, and the fourth rises from 300 Hz to 1260 Hz at 0.8 s.
  // In the first, 660 Hz completes 264 cycles in 0.4 s, so the change of note meets a zero
  // crossing.
  const Sample list[] = {
      {"叮咚", 1.0,
       [](double t) {
         const double first = t < 0.4 ? std::sin(2 * kPi * 660 * t) * std::exp(-t * 6) : 0.0;
         const double second = t >= 0.4 ? std::sin(2 * kPi * 550 * (t - 0.4)) * std::exp(-(t - 0.4) * 5) : 0.0;
         return 0.5 * (first + second) * fadeOut(t, 1.0);
       }},
      {"提示音", 0.3, [](double t) { return 0.4 * std::sin(2 * kPi * 1000 * t) * std::min(1.0, t / 0.01) * fadeOut(t, 0.3); }},
      {"鼓点", 0.5,
       [](double t) {
         const double phase = 2 * kPi * (60 * t + 60 * (1 - std::exp(-t * 30)) / 30);
         return 0.7 * std::sin(phase) * std::exp(-t * 9) * fadeOut(t, 0.5);
       }},
      {"上扬", 0.8,
       [](double t) {
         const double phase = 2 * kPi * (300 * t + 600 * t * t);
         return 0.35 * std::sin(phase) * std::min(1.0, t / 0.02) * fadeOut(t, 0.8);
       }},
  };
  for (const Sample& s : list)
    if (!writeMp3(folder + "/" + s.name + ".mp3", render(s.seconds, kRate, s.sound), kRate, 1)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  std::string out;
  double hz = 1000, dbfs = -6, seconds = 2;
  int rate = 44100, channels = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options come in pairs of name and value, so a name in last place is refused.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "norix-sounds: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--out") out = value;
    else if (arg == "--hz") hz = std::atof(value);
    else if (arg == "--dbfs") dbfs = std::atof(value);
    else if (arg == "--seconds") seconds = std::atof(value);
    else if (arg == "--rate") rate = std::atoi(value);
    else if (arg == "--channels") channels = std::atoi(value);
    else {
      std::fprintf(stderr, "norix-sounds: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // atof and atoi give 0 for text that is no number, so such a rate or length is refused here.
  if (out.empty() || (command != "tone" && command != "samples") || (channels != 1 && channels != 2) || rate <= 0 ||
      seconds <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (command == "samples") return samples(out);
  // Decibels to a linear factor: -6 dBFS gives about 0.501, 0 dBFS gives 1.
  const double amplitude = std::pow(10.0, dbfs / 20);
  const auto tone = render(seconds, rate, [&](double t) { return amplitude * std::sin(2 * 3.14159265358979323846 * hz * t); });
  return writeMp3(out, tone, rate, channels) ? 0 : 1;
}
