// norix-repsound: writes the effect sounds the control panel ships in its
// program folder's "repsound/": for each sound a .bin file for the device's
// effect slots and an .mp3 companion of the same sound for preview.
//
// The .bin layout: 32-bit little-endian words 1 and 0x1009000C (the header
// every effect-sound file starts with), the sample rate in Hz, the number of
// samples, then the samples as 16-bit signed little-endian mono.
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Synthesises a few short sounds from formulas and stores each in two formats. main() creates the
// folder and walks a table of Sound entries; render() calls the entry's function once per sample,
// in time order, and the same 16-bit samples then go to writeBin() and writeMp3(). A file that
// cannot be written ends the run with status 1, and files finished before it stay.
constexpr char kUsage[] =
    "usage: norix-repsound --out FOLDER\n"
    "\n"
    "Writes the shipped effect sounds into FOLDER: NAME.bin for the device's\n"
    "effect slots and NAME.mp3 for preview, for each generated sound.\n";

constexpr int kRateHz = 16000;
constexpr uint32_t kHeaderWord0 = 1;
constexpr uint32_t kHeaderWord1 = 0x1009000C;
constexpr int kMp3KbitPerS = 64;
constexpr double kPi = 3.14159265358979323846;

// The function gets the time in seconds and the random generator of the current rendering. Its own
// envelope length has to match seconds, or the sound is cut off or ends in silence.
struct Sound {
  const char* name;
  double seconds;
  std::function<double(double t, std::mt19937& noise)> at;  // -1..1
};

double envelope(double t, double attack, double release, double length) {
  if (t < attack) return t / attack;
  if (t > length - release) return std::max(0.0, (length - t) / release);
  return 1.0;
}

double white(std::mt19937& noise) { return std::uniform_real_distribution<double>(-1.0, 1.0)(noise); }

// Claps: short noise bursts at irregular times, many hands at once.
double applause(double t, std::mt19937& noise) {
  // The position within the current clap, from 0 up to 1, at about 11 claps a second; the sine
  // shifts their spacing.
  const double clap = std::fmod(t * 11.0 + 0.37 * std::sin(t * 5.0), 1.0);
  return 0.5 * white(noise) * std::exp(-clap * 18.0) * envelope(t, 0.2, 0.8, 3.0);
}

// A crowd's cheer: noise under a rising and falling voiced tone.
double cheer(double t, std::mt19937& noise) {
  const double pitch = 300.0 + 120.0 * std::sin(t * 2.1);
  // The two parts peak at 0.25 and 0.3, so their sum stays within 0.55 and is not clipped.
  return (0.25 * white(noise) + 0.3 * std::sin(2 * kPi * pitch * t) * (0.6 + 0.4 * std::sin(t * 31.0))) *
         envelope(t, 0.3, 0.7, 2.5);
}

// Laughter: "ha" syllables five times a second, falling in pitch.
double laughter(double t, std::mt19937&) {
  const double syllable = std::fmod(t * 5.0, 1.0);
  const double pitch = 420.0 - 60.0 * t;
  return 0.6 * std::sin(2 * kPi * pitch * t + 0.8 * std::sin(2 * kPi * 2 * pitch * t)) * std::exp(-syllable * 6.0) *
         envelope(t, 0.02, 0.3, 2.0);
}

// A drum roll ending in a hit.
double drums(double t, std::mt19937& noise) {
  // Restarts from 0 fourteen times a second, which makes the body decay anew for each stroke until
  // the hit replaces it after 1.2 s.
  const double stroke = std::fmod(t * 14.0, 1.0);
  const double body = std::sin(2 * kPi * 90.0 * t) * std::exp(-stroke * 5.0);
  const double hit = t > 1.2 ? std::sin(2 * kPi * 60.0 * t) * std::exp(-(t - 1.2) * 4.0) + 0.3 * white(noise) * std::exp(-(t - 1.2) * 12.0) : 0.0;
  return 0.5 * (t <= 1.2 ? body : hit) * envelope(t, 0.01, 0.2, 2.0);
}

std::vector<int16_t> render(const Sound& sound) {
  // The fixed seed repeats the same noise sequence on each run. Samples must be computed in order,
  // since each draw advances the generator.
  std::mt19937 noise(12345);
  std::vector<int16_t> samples(size_t(sound.seconds * kRateHz));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double v = std::clamp(sound.at(double(i) / kRateHz, noise), -1.0, 1.0);
    // After the clamp the result lies between -32767 and 32767, so it fits 16 bits.
    samples[i] = int16_t(std::lround(v * 32767.0));
  }
  return samples;
}

// Shifting fixes the byte order whatever the host's is: 0x1009000C is stored as 0C 00 09 10.
void putWord(std::vector<uint8_t>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(word >> (8 * i)));
}

bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered data may fail only then.
  return std::fclose(file) == 0 && ok;
}

bool writeBin(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  putWord(bytes, kHeaderWord0);
  putWord(bytes, kHeaderWord1);
  putWord(bytes, kRateHz);
  putWord(bytes, uint32_t(samples.size()));
  for (int16_t s : samples) {
    // The cast to unsigned gives the two's complement bits: -2 is 0xFFFE, stored as FE FF.
    bytes.push_back(uint8_t(uint16_t(s) & 0xFF));
    bytes.push_back(uint8_t(uint16_t(s) >> 8));
  }
  return writeFile(path, bytes);
}

bool writeMp3(const std::filesystem::path& path, std::vector<int16_t> samples) {
  lame_global_flags* lame = lame_init();
  if (lame == nullptr) return false;
  lame_set_in_samplerate(lame, kRateHz);
  lame_set_out_samplerate(lame, kRateHz);
  lame_set_num_channels(lame, 1);
  lame_set_mode(lame, MONO);
  lame_set_brate(lame, kMp3KbitPerS);
  bool ok = lame_init_params(lame) >= 0;
  // Room for LAME's worst case: 48000 samples give 60000 + 7200 = 67200 bytes.
  std::vector<unsigned char> mp3(samples.size() * 5 / 4 + 7200);
  int total = -1;
  if (ok) {
    const int n = lame_encode_buffer(lame, samples.data(), samples.data(), int(samples.size()), mp3.data(), int(mp3.size()));
    // The encoder holds back its last samples until the flush, which appends behind the n bytes
    // already written.
    const int tail = n >= 0 ? lame_encode_flush(lame, mp3.data() + n, int(mp3.size()) - n) : -1;
    total = tail >= 0 ? n + tail : -1;
  }
  // Reached after failures too, so the encoder is released before the result is examined.
  lame_close(lame);
  if (total < 0) return false;
  mp3.resize(size_t(total));
  return writeFile(path, std::vector<uint8_t>(mp3.begin(), mp3.end()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An --out with nothing after it falls through to the usage error.
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (out.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(out, error);
  if (error) {
    std::fprintf(stderr, "norix-repsound: cannot create %s: %s\n", out.c_str(), error.message().c_str());
    return 1;
  }
  const Sound sounds[] = {
      {"掌声", 3.0, applause},
      {"欢呼", 2.5, cheer},
      {"笑声", 2.0, laughter},
      {"鼓声", 2.0, drums},
  };
  for (const Sound& sound : sounds) {
    const std::vector<int16_t> samples = render(sound);
    const std::filesystem::path base = std::filesystem::path(out) / sound.name;
    if (!writeBin(base.string() + ".bin", samples) || !writeMp3(base.string() + ".mp3", samples)) {
      std::fprintf(stderr, "norix-repsound: cannot write %s\n", base.c_str());
      return 1;
    }
    std::printf("%s.bin\n", base.c_str());
  }
  return 0;
}
