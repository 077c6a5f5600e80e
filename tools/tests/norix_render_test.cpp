// norix-render end to end: what the driver does to audio between files, and how the tool
// refuses what it cannot render.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "device/signal.h"
#include "device/wav.h"
#include "tools/norix-render/render_options.h"
#include "tools/norix-render/render_session.h"

namespace norix::render {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, deleted with everything in it when the object goes out of
// scope, also after a failed ASSERT.
class TempDir {
 public:
  // mkdtemp creates the folder and writes the final name over the X's in place, so the pattern has
  // to be a writable array.
  TempDir() {
    char pattern[] = "/tmp/norix-render-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from reporting failures by exception, which must
    // not leave a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Returns a string, so a path can be joined into a command line: / binds tighter than +, and no
  // parentheses are needed.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Counts the direct entries only, not those of subfolders.
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(path_), fs::directory_iterator())); }

 private:
  fs::path path_;
};

// Runs the renderer in-process with the given arguments.
int render(std::vector<std::string> args, std::string& error) {
  // Stands in for the program name, which the parser gets as argv[0].
  args.insert(args.begin(), "norix-render");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, so args must not change from here on.
  for (const std::string& a : args) argv.push_back(a.c_str());
  RenderOptions options;
  // Refused arguments and a failed run both come back as an exit code with the reason in error, as
  // the tests print it.
  if (!parseArguments(int(argv.size()), argv.data(), options, error)) return kExitBadInput;
  return runRender(options, error);
}

// Samples are interleaved and left-justified in 32 bits: a 16-bit value sits in the upper half.
// The ASSERTs leave only this helper, so the calling test goes on after a failure here.
void writeWav(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits,
              const std::vector<int32_t>& samples) {
  device::WavWriter writer;
  ASSERT_TRUE(writer.open(path, rate, channels, bits));
  ASSERT_TRUE(writer.write(samples.data(), samples.size()));
  ASSERT_TRUE(writer.close());
}

// Throws instead of using ASSERT, which needs a function returning void. GoogleTest reports the
// exception as a failure of the running test.
device::WavData readWav(const std::string& path) {
  std::string error;
  auto wav = device::readWav(path, &error);
  if (!wav) throw std::runtime_error(path + ": " + error);
  return *wav;
}

// Amplitude (full scale 1) of `hz` in one channel of left-justified samples, over frames [from, to).
double amplitude(const device::WavData& wav, uint16_t channel, double hz, size_t from, size_t to) {
  // Correlates the signal with a cosine and a sine of the wanted frequency, so the result does not
  // depend on the tone's phase. Other tones cancel out when the window holds whole cycles of them.
  // The window must not be empty.
  double re = 0, im = 0;
  for (size_t k = from; k < to; ++k) {
    // Dividing by 2^31 brings left-justified samples of either bit depth to the range -1 to 1.
    const double x = wav.samples[k * wav.channels + channel] / 2147483648.0;
    const double phase = 2 * std::numbers::pi * hz * double(k) / wav.rate;
    re += x * std::cos(phase);
    im += x * std::sin(phase);
  }
  // A sine of amplitude A correlates to A/2 on average, hence the factor 2.
  return 2 * std::hypot(re, im) / double(to - from);
}

// For amplitude ratios: 2 gives about 6 dB, 0.1 gives -20 dB.
double db(double ratio) { return 20 * std::log10(ratio); }

// Compares the capture file with a second run of the same generator. A frame lost, repeated or
// delayed on the way would shift everything after it and show as a large count of wrong samples.
TEST(NorixRender, SineOnDeviceInputOneComesOutOfCapturePairOneSampleExact) {
  struct Case {
    const char* model;
    uint32_t rate;
    int usbbuf;
    // Bytes one sample takes on the device side: 2 for the 16-bit models, 4 where 24 bits are
    // expected in the file.
    uint32_t containerBytes;
  } cases[] = {
      {"r700", 48000, 4, 2},
      {"r700-4ch", 44100, 1, 2},
      {"xmos6", 96000, 8, 4},
      {"xmos8", 44100, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    std::string error;
    ASSERT_EQ(render({"--model", c.model, "--rate", std::to_string(c.rate), "--usbbuf", std::to_string(c.usbbuf),
                      "--seconds", "1.5", "--device-in-sine", "997", "--capture1", dir / "c1.wav"},
                     error),
              kExitOk)
        << error;
    const device::WavData wav = readWav(dir / "c1.wav");
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.bits, c.containerBytes == 2 ? 16 : 24);
    // The length has to be exact, not rounded to whole transfers: 1.5 s at 44100 Hz is 66150
    // frames.
    ASSERT_EQ(wav.frames(), size_t(1.5 * c.rate));

    // The device's own generator gives the samples it captured, from its first frame on.
    device::ChannelGenerator sine;
    // Needs the level and rate the tool uses for --device-in-sine, or no sample would match.
    sine.set(device::Source::sine(997, kSineLevelDbfs), c.rate);
    size_t wrong = 0, loud = 0;
    for (size_t k = 0; k < wav.frames(); ++k) {
      // The generator keeps its position, so it must be advanced exactly once per frame.
      const int32_t container = sine.next(c.containerBytes, nullptr, 0);
      // A 2-byte sample moves to the upper half to match the file's samples: -2 becomes -131072.
      // The cast to unsigned keeps the shift of a negative value well defined. A 4-byte sample is
      // already left-justified.
      const int32_t expected = c.containerBytes == 2 ? int32_t(uint32_t(container) << 16) : container;
      // Adds 1 per mismatch, so a broken run gives one message with a count instead of thousands.
      wrong += wav.samples[2 * k] != expected;
      loud += wav.samples[2 * k + 1] != 0;
    }
    EXPECT_EQ(wrong, 0u) << "left channel differs from device input 1";
    EXPECT_EQ(loud, 0u) << "device input 2 is silent";
  }
}

// Renders the same music with and without the voice cut and compares the level of each tone
// between the two outputs.
TEST(NorixRender, VoiceCutRemovesTheCentreAboveTheLowPassBandFromTheDeviceOutput) {
  TempDir dir;
  constexpr uint32_t kRate = 48000;
  constexpr double kSeconds = 2;
  // Music: a centred voice at 1 kHz, a centred bass at 100 Hz, and a 3 kHz instrument panned
  // out of phase (left minus right), each at -20 dBFS.
  const double a = std::pow(10.0, -20 / 20.0);
  // Three tones of amplitude 0.1 add up to at most 0.3, so nothing clips and the tones can be
  // measured separately.
  std::vector<int32_t> music;
  for (size_t k = 0; k < size_t(kRate * kSeconds); ++k) {
    const double t = double(k) / kRate;
    const double centre = a * std::sin(2 * std::numbers::pi * 1000 * t) + a * std::sin(2 * std::numbers::pi * 100 * t);
    const double side = a * std::sin(2 * std::numbers::pi * 3000 * t);
    // Scaled to 16 bits and moved to the upper half, left sample first. The side part is added on
    // the left and subtracted on the right, so it vanishes from left plus right.
    music.push_back(int32_t(std::lround((centre + side) * 32767)) << 16);
    music.push_back(int32_t(std::lround((centre - side) * 32767)) << 16);
  }
  writeWav(dir / "music.wav", kRate, 2, 16, music);

  std::string error;
  const std::vector<std::string> base = {"--model", "r700", "--seconds", "2", "--render1", dir / "music.wav"};
  // Both runs start from the same arguments, so the voice cut is the only difference between them.
  std::vector<std::string> plain = base, cut = base;
  plain.insert(plain.end(), {"--device-out", dir / "plain.wav"});
  cut.insert(cut.end(), {"--voice-cut", "--device-out", dir / "cut.wav"});
  ASSERT_EQ(render(plain, error), kExitOk) << error;
  ASSERT_EQ(render(cut, error), kExitOk) << error;
  const device::WavData before = readWav(dir / "plain.wav"), after = readWav(dir / "cut.wav");

  // Measure from 0.5 s on: the filters have settled and the start-up silence is long past.
  const size_t from = kRate / 2, to = size_t(kRate * kSeconds);
  size_t unequal = 0;
  for (size_t k = from; k < to; ++k) unequal += after.samples[2 * k] != after.samples[2 * k + 1];
  EXPECT_EQ(unequal, 0u) << "voice cut writes one signal to both channels";

  // Limits for the change in level against the run without voice cut. Doubling an amplitude is
  // +6.02 dB, which the 3 kHz band allows with 1.5 dB on either side.
  struct Band {
    double hz;
    double minDb, maxDb;
    const char* why;
  } bands[] = {
      {1000, -200, -50, "the centred voice above the low-pass band is removed"},
      {100, -1.5, 1.5, "the centred bass stays (negated)"},
      {3000, 4.5, 7.5, "left minus right of an out-of-phase part is twice the part"},
  };
  for (const Band& band : bands) {
    SCOPED_TRACE(band.why);
    // The window of 1.5 s holds 1500, 150 and 4500 whole cycles of the three tones, so none leaks
    // into the measurement of another.
    const double reference = amplitude(before, 0, band.hz, from, to);
    ASSERT_NEAR(db(reference / a), 0, 0.5) << "without voice cut the device plays the music as it is";
    // A ratio of amplitudes carries no sign, so the negated bass still counts as unchanged.
    const double change = db(amplitude(after, 0, band.hz, from, to) / reference);
    EXPECT_GE(change, band.minDb);
    EXPECT_LE(change, band.maxDb);
  }
}

// The sine goes from device input 1 to ASIO input 3, is looped back to ASIO output 3 and from
// there reaches WIN IN 2, the right channel of the first capture pair. The two routes are spelled
// in different case, and both have to be accepted.
TEST(NorixRender, AsioLoopbackEchoesAsioInOneTransferLater) {
  TempDir dir;
  std::string error;
  ASSERT_EQ(render({"--model", "r700", "--seconds", "0.5", "--device-in-sine", "440", "--route", "DEVICE IN:1>ASIO IN:3",
                    "--route", "asio out:3>win in:2", "--asio-loopback", "--capture1", dir / "c1.wav", "--asio-in",
                    dir / "asio.wav"},
                   error),
            kExitOk)
      << error;
  const device::WavData capture = readWav(dir / "c1.wav"), asio = readWav(dir / "asio.wav");
  ASSERT_EQ(asio.channels, 8);
  // 4 ms transfers at 48000 Hz: the echo comes back 192 frames after the client read it.
  size_t wrong = 0, nonzero = 0;
  for (size_t k = 0; k < capture.frames(); ++k) {
    // Index 2 of the eight interleaved channels is ASIO input 3. The first 192 frames have no echo
    // yet and must be silent.
    const int32_t echoed = k < 192 ? 0 : asio.samples[(k - 192) * 8 + 2];
    wrong += capture.samples[2 * k + 1] != echoed;
    // Nothing is routed to WIN IN 1, so the left channel must stay silent.
    nonzero += capture.samples[2 * k] != 0;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(nonzero, 0u) << "the default routes are replaced by the given ones";
}

// A render file comes out of the device as it went in, only later: the same frames, one after
// another, from the first non-silent frame on. Output that starts, stops for a transfer of
// silence and goes on delayed is what this guards against, at every transfer length and on
// every render pair (routed alone to the device's first two outputs).
TEST(NorixRender, RenderFileReachesTheDeviceOutputWholeAfterAFixedDelay) {
  struct Pair {
    const char* model;
    int pair;
    // Must suit the model, since a render file of another bit depth is refused.
    uint16_t bits;
  } pairs[] = {
      {"r700", 1, 16}, {"r700", 2, 16}, {"xmos8", 1, 24}, {"xmos8", 2, 24}, {"xmos8", 3, 24}, {"xmos8", 4, 24},
  };
  constexpr uint32_t kRate = 48000;
  // 12000 frames, or 0.25 s, in a rendering of 0.5 s: this leaves room for the delay before the
  // file and for checking the silence after it.
  constexpr size_t kMusicFrames = kRate / 4;
  TempDir dir;
  // Every sample non-zero, so the first non-silent output frame is where the file begins.
  for (uint16_t bits : {uint16_t(16), uint16_t(24)}) {
    std::vector<int32_t> music;
    // A fixed seed gives the same samples in each run, so a failure can be repeated.
    uint32_t noise = 12345;
    for (size_t k = 0; k < 2 * kMusicFrames; ++k) {
      noise = noise * 1103515245u + 12345u;
      // From 256 to 30255, so the sample is never zero and stays within 16 bits with either sign.
      const int32_t magnitude = 256 + int32_t((noise >> 8) % 30000);
      const int32_t sample = (noise & 1) != 0 ? magnitude : -magnitude;
      // A 24-bit file also gets noise in its lowest byte, so a path that drops to 16 bits would be
      // noticed. The addition stays below one 16-bit step and cannot bring a sample to zero.
      music.push_back(int32_t(uint32_t(sample) << 16) + (bits == 24 ? int32_t((noise >> 4) & 0xff) << 8 : 0));
    }
    writeWav(dir / ("music" + std::to_string(bits) + ".wav"), kRate, 2, bits, music);
  }
  for (int ms = 1; ms <= 8; ++ms) {
    // Starts anew for each transfer length, as the delay may depend on it. Pair 1 of a model sets
    // it, so it has to stand before the model's other pairs in the list.
    long delayOfFirstPair = -1;
    for (const Pair& p : pairs) {
      SCOPED_TRACE(std::string(p.model) + " --render" + std::to_string(p.pair) + " --usbbuf " + std::to_string(ms));
      const std::string music = dir / ("music" + std::to_string(p.bits) + ".wav");
      const std::string out = dir / "out.wav";
      // Channels count from 1: pair 3 is WIN OUT 5 and 6.
      const std::string left = std::to_string(2 * p.pair - 1), right = std::to_string(2 * p.pair);
      std::string error;
      ASSERT_EQ(render({"--model", p.model, "--usbbuf", std::to_string(ms), "--seconds", "0.5",
                        "--render" + std::to_string(p.pair), music, "--route", "WIN OUT:" + left + ">DEVICE OUT:1",
                        "--route", "WIN OUT:" + right + ">DEVICE OUT:2", "--device-out", out},
                       error),
                kExitOk)
          << error;
      const device::WavData in = readWav(music), played = readWav(out);
      ASSERT_EQ(played.bits, p.bits);
      const size_t channels = played.channels;
      // Counts the leading frames in which both routed outputs are silent; the count is also the
      // index where the file begins.
      size_t delay = 0;
      while (delay < played.frames() && played.samples[delay * channels] == 0 &&
             played.samples[delay * channels + 1] == 0)
        ++delay;
      // Stops the test if the file starts too late to fit, or if the output is silent throughout.
      ASSERT_LE(delay + kMusicFrames, played.frames()) << "the whole file is played within the rendering";
      size_t wrong = 0, firstWrong = 0, loudAfter = 0, loudOther = 0;
      for (size_t k = 0; k < played.frames(); ++k) {
        const int32_t* frame = &played.samples[k * channels];
        const bool inFile = k >= delay && k < delay + kMusicFrames;
        for (size_t c = 0; c < 2; ++c) {
          const int32_t expected = inFile ? in.samples[(k - delay) * 2 + c] : 0;
          // The right side of && runs only on a mismatch, so the counter goes up there and the
          // first wrong frame is kept.
          if (frame[c] != expected && wrong++ == 0) firstWrong = k;
          if (!inFile && frame[c] != 0) ++loudAfter;
        }
        // Models with more than two outputs must leave the others silent.
        for (size_t c = 2; c < channels; ++c) loudOther += frame[c] != 0;
      }
      EXPECT_EQ(wrong, 0u) << "delay " << delay << " frames; first wrong frame " << firstWrong
                           << " (file frame " << long(firstWrong) - long(delay) << ")";
      EXPECT_EQ(loudAfter, 0u) << "silence after the file ends";
      EXPECT_EQ(loudOther, 0u) << "only the routed outputs play";
      // The delay is the driver's and the device's, not the pair's.
      if (p.pair == 1) delayOfFirstPair = long(delay);
      EXPECT_EQ(long(delay), delayOfFirstPair);
    }
  }
}

// --- the command line -----------------------------------------------------------------------

struct ToolRun {
  // The exit status, or -1 when the process did not end by exiting, for example on a signal.
  int status;
  std::string stdoutText, stderrText;
};

// Runs the built program through the shell, so args is shell text: anything with a space or > in
// it needs quotes, as the routes in the cases below have.
ToolRun runTool(const std::string& args, const TempDir& dir) {
  const std::string out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string command = std::string(NORIX_RENDER_PATH) + " " + args + " >" + out + " 2>" + err;
  const int raw = std::system(command.c_str());
  // A file that cannot be opened reads as an empty string.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  // Both files go before the caller looks at the folder, so that entries() counts only what the
  // tool left there.
  fs::remove(out);
  fs::remove(err);
  return run;
}

TEST(NorixRenderCli, HelpDocumentsEveryOption) {
  TempDir dir;
  const ToolRun run = runTool("--help", dir);
  EXPECT_EQ(run.status, 0);
  // The space after --device-in matters: without it, --device-in-sine alone would satisfy the
  // search.
  for (const char* option :
       {"--model", "--rate", "--usbbuf", "--seconds", "--device-in ", "--device-in-sine", "--render1", "--render2",
        "--render3", "--render4", "--routing", "--route", "--voice-cut", "--dodge", "--mic-volume", "--music-volume",
        "--rec-volume", "--asio-loopback", "--capture1", "--capture2", "--capture3", "--capture4", "--device-out",
        "--asio-in", "--help", "r700-4ch", "fullspeed", "xmos6", "\"DEVICE IN\"", "\"WIN OUT\"", "\"ASIO OUT\"",
        "\"WIN IN\"", "\"ASIO IN\"", "\"DEVICE OUT\""})
    EXPECT_NE(run.stdoutText.find(option), std::string::npos) << option;
}

// Each case is one faulty command line. It must end with status 2, one line on stderr, nothing on
// stdout and no new file.
TEST(NorixRenderCli, RefusesWithOneLineAndWritesNothing) {
  TempDir dir;
  std::vector<int32_t> stereo(2 * 4800, 1 << 16), mono(4800, 1 << 16);
  writeWav(dir / "s48.wav", 48000, 2, 16, stereo);
  writeWav(dir / "s44.wav", 44100, 2, 16, stereo);
  writeWav(dir / "s24.wav", 48000, 2, 24, stereo);
  writeWav(dir / "m48.wav", 48000, 1, 16, mono);
  {
    std::ofstream routing(dir / "short.bin", std::ios::binary);
    routing << std::string(2300, '\0');
  }
  // Each case also asks for two outputs that could be made, so a tool that opens its outputs
  // before checking its input would leave files behind.
  const std::string outs = " --capture1 " + dir / "out1.wav" + " --device-out " + dir / "out2.wav";
  struct Case {
    std::string args;
    const char* why;
  } cases[] = {
      {"--model r700 --seconds 1 --render1 " + dir / "m48.wav", "mono render file"},
      {"--model r700 --seconds 1 --render1 " + dir / "s44.wav", "render file at another rate"},
      {"--model r700 --seconds 1 --render1 " + dir / "s24.wav", "24-bit file on a 16-bit model"},
      {"--model xmos8 --seconds 1 --render2 " + dir / "s48.wav", "16-bit file on a 24-bit model"},
      {"--model r700 --seconds 1 --device-in " + dir / "m48.wav", "one channel for two device inputs"},
      {"--model r700 --seconds 1 --render1 " + dir / "missing.wav", "unreadable file"},
      {"--model r700 --seconds 1 --render3 " + dir / "s48.wav", "the stereo filter has two render pairs"},
      {"--model r700 --seconds 1 --capture2 " + dir / "out3.wav", "and one capture pair"},
      {"--model r700-4ch --rate 96000 --seconds 1", "a rate the model does not clock"},
      {"--model r700 --rate 32000 --seconds 1", "not a driver rate"},
      {"--model r800 --seconds 1", "unknown model"},
      {"--model r700", "no length"},
      {"--seconds 1", "no model"},
      {"--model r700 --seconds 1 --usbbuf 9", "transfer length out of range"},
      {"--model r700 --seconds 1 --mic-volume 101", "level out of range"},
      {"--model r700 --seconds 1 --route \"DEVICE IN:9>WIN IN:1\"", "channel out of range"},
      {"--model r700 --seconds 1 --route \"WIN IN:1>DEVICE OUT:1\"", "a destination as source"},
      {"--model r700 --seconds 1 --routing " + dir / "short.bin", "routing file of the wrong size"},
      {"--model r700 --seconds 1 --device-in-sine 1000 --device-in " + dir / "s48.wav", "two device inputs"},
      {"--model r700 --seconds 1 --bogus", "unknown option"},
      {"--model r700 --seconds 0.1 --asio-in " + dir / "no/such/folder.wav", "an output that cannot be made"},
  };
  // Taken after the input files are written, so that any later difference comes from the tool.
  const size_t before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ToolRun run = runTool(c.args + outs, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.stdoutText.empty());
    // Has to stop the case: on empty text, find gives npos and size() - 1 wraps to the same value,
    // so the next check would pass.
    ASSERT_FALSE(run.stderrText.empty());
    // The first line break is the last character, which means exactly one complete line.
    EXPECT_EQ(run.stderrText.find('\n'), run.stderrText.size() - 1) << run.stderrText;
    EXPECT_EQ(dir.entries(), before) << "nothing written";
  }
}

}  // namespace
}  // namespace norix::render
