// The encoder library as the panel uses it: loaded by path, driven through its
// seven exports, its MP3 decoded again with libmpg123.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/code_page.h"
#include "outside/mp3/mpge.h"
#include "outside/mp3/tests/mp3_decode.h"

namespace norix {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order of declaration, so handle must stay first: each lookup
// below reads it.
struct Library {
  void* handle = dlopen(MP3_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  MpgeInitializeWorkFunction initializeWork = symbol<MpgeInitializeWorkFunction>("MPGE_initializeWork");
  MpgeSetConfigureFunction setConfigure = symbol<MpgeSetConfigureFunction>("MPGE_setConfigure");
  MpgeDetectConfigureFunction detectConfigure = symbol<MpgeDetectConfigureFunction>("MPGE_detectConfigure");
  MpgeGetConfigureFunction getConfigure = symbol<MpgeGetConfigureFunction>("MPGE_getConfigure");
  MpgeProcessFrameFunction processFrame = symbol<MpgeProcessFrameFunction>("MPGE_processFrame");
  MpgeCloseCoderFunction closeCoder = symbol<MpgeCloseCoderFunction>("MPGE_closeCoder");
  MpgeEndCoderFunction endCoder = symbol<MpgeEndCoderFunction>("MPGE_endCoder");

  // Without a library every pointer becomes null, and complete() reports it instead of a call
  // through a bad pointer.
  template <typename F>
  F symbol(const char* name) {
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
  bool complete() const {
    return initializeWork && setConfigure && detectConfigure && getConfigure && processFrame && closeCoder && endCoder;
  }
  ~Library() {
    if (handle) dlclose(handle);
  }

  // The panel's call order. Paths are UTF-8 and go in as the panel sends them (ANSI code page).
  struct Result {
    // If detection fails, the fields after this one keep their zeros, because no later step runs.
    int detect = 0;
    uint64_t frames = 0;
    int lastProcess = 0;
    int processCalls = 0;
    int close = 0;
  };
  // Results of setConfigure are not looked at: a path that was refused shows as an error from
  // detectConfigure. closeCoder runs even after a failed part, and endCoder runs in each case, so
  // the next conversion starts fresh.
  Result convert(const std::string& in, const std::string& out) {
    Result r;
    initializeWork();
    // Named strings, because setConfigure receives bare pointers into them; they must live through
    // both calls.
    const std::string ansiIn = codepage::utf8ToAnsi(in), ansiOut = codepage::utf8ToAnsi(out);
    setConfigure(kMpgeInputFile, 0, reinterpret_cast<uintptr_t>(ansiIn.c_str()));
    setConfigure(kMpgeOutputFile, 0, reinterpret_cast<uintptr_t>(ansiOut.c_str()));
    r.detect = detectConfigure();
    if (r.detect == 0) {
      getConfigure(kMpgeFrameCount, &r.frames);
      while ((r.lastProcess = processFrame()) == 0) ++r.processCalls;
      r.close = closeCoder();
    }
    endCoder();
    return r;
  }
};

// A WAV file of one tone per channel.
struct WavSpec {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;
  bool isFloat = false;
  bool extensible = false;
  bool junkChunk = false;  // an unrelated chunk before "fmt "
  double seconds = 2.0;
  // One frequency per channel, so channels may be at most 2. Different tones reveal swapped or
  // mixed channels.
  double hz[2] = {440.0, 1000.0};
  double amplitude = 0.5;  // of full scale
};

// WAV fields are little-endian: the low byte goes first, whatever the byte order of the machine.
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Builds the file in memory. Without the junk chunk the fields have fixed offsets, which the
// detection test patches: channels at 22, sample rate at 24, bits per sample at 34.
std::string wavBytes(const WavSpec& w) {
  const uint32_t frames = uint32_t(w.seconds * w.rate);
  const uint16_t bytesPerSample = w.bits / 8;
  std::string data;
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < w.channels; ++c) {
      const double v = w.amplitude * std::sin(2 * M_PI * w.hz[c] * i / w.rate);
      if (w.isFloat) {
        const float f = float(v);
        uint32_t bits;
        // Copies the bit pattern; reading the float through an integer pointer would break the
        // aliasing rules.
        std::memcpy(&bits, &f, 4);
        put32(data, bits);
      } else {
        // Full scale is 32767 for 16 bits and 8388607 for 24. The low bytes of the 64-bit value
        // are then the sample in two's complement.
        const int64_t full = (int64_t(1) << (w.bits - 1)) - 1;
        const int64_t q = std::llround(v * double(full));
        for (int b = 0; b < bytesPerSample; ++b) data.push_back(char((uint64_t(q) >> (8 * b)) & 0xFF));
      }
    }
  }
  std::string fmt;
  // The format tag: 1 is integer PCM, 3 is float, and 0xFFFE says that the real tag is in the
  // extension below.
  put16(fmt, w.extensible ? 0xFFFE : (w.isFloat ? 3 : 1));
  put16(fmt, w.channels);
  put32(fmt, w.rate);
  put32(fmt, w.rate * w.channels * bytesPerSample);
  put16(fmt, uint16_t(w.channels * bytesPerSample));
  put16(fmt, w.bits);
  if (w.extensible) {
    // Size of the extension: 2 bytes of valid bits, 4 of channel mask and 16 of GUID make 22.
    put16(fmt, 22);
    put16(fmt, w.bits);
    // Speaker mask: 3 is front left and right, 4 is front centre.
    put32(fmt, w.channels == 2 ? 3 : 4);
    put16(fmt, w.isFloat ? 3 : 1);  // sub-format GUID, its first two bytes the plain tag
    // The explicit length is needed because the text contains zero bytes, the first of which would
    // end it.
    fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  if (w.junkChunk) {
    body += "JUNK";
    // An odd size on purpose: the field says 27, and the padding byte is not counted, so a reader
    // must skip 28.
    put32(body, 27);
    body.append(27, '\0');
    body.push_back('\0');  // padding to an even size
  }
  body += "fmt ";
  put32(body, uint32_t(fmt.size()));
  body += fmt;
  body += "data";
  put32(body, uint32_t(data.size()));
  body += data;
  std::string file = "RIFF";
  // The RIFF size counts all that follows it, including "WAVE", but not the 8 bytes of tag and
  // size.
  put32(file, uint32_t(body.size()));
  return file + body;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Frequency by rising zero crossings and RMS level in dBFS of the middle half of a channel.
struct Tone {
  // These defaults stand for nothing measured: 0 Hz without two crossings, -200 dB for pure
  // silence.
  double hz = 0;
  double rmsDb = -200;
};
// Leaves out the first and last quarter, where the edges of the encoded tone could disturb the
// result.
Tone measure(const std::vector<float>& x, double rate) {
  Tone t;
  const size_t from = x.size() / 4, to = x.size() * 3 / 4;
  double first = -1, last = -1, sum = 0;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    sum += double(x[i]) * x[i];
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Interpolates the crossing between two samples: from -0.1 to 0.3 it lies a quarter of the
      // way, at i - 1 + 0.25. This gives a finer frequency than whole samples would.
      const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods, so at least two are needed.
  if (crossings > 1) t.hz = rate * (crossings - 1) / (last - first);
  if (to > from && sum > 0) t.rmsDb = 10 * std::log10(sum / double(to - from));
  return t;
}

// Gives each test a folder and a loaded library of its own. Loading is checked in SetUp, so the
// tests can call the pointers directly.
class Mp3LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mp3-library-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    ASSERT_TRUE(library_.complete()) << dlerror();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  Library library_;
};

// Checks the whole conversion for the sample formats the encoder takes, by comparing the decoded
// MP3 with the tone that went in.
TEST_F(Mp3LibraryTest, ToneComesBackWithItsLengthFrequencyAndLevel) {
  const struct {
    const char* why;
    WavSpec spec;
  } cases[] = {
      {"16-bit stereo at 48 kHz, as the recorder writes", {}},
      {"16-bit mono at 44.1 kHz", {.rate = 44100, .channels = 1, .hz = {1000.0, 0}}},
      {"24-bit extensible stereo", {.bits = 24, .extensible = true}},
      {"32-bit float after an unrelated chunk", {.bits = 32, .isFloat = true, .junkChunk = true, .amplitude = 0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string in = dir_ + "/tone.wav", out = dir_ + "/tone.mp3";
    writeFile(in, wavBytes(c.spec));
    const uint64_t frames = uint64_t(c.spec.seconds * c.spec.rate);
    const Library::Result r = library_.convert(in, out);
    ASSERT_EQ(r.detect, 0);
    EXPECT_EQ(r.frames, frames) << "item 15 is the input's length in frames";
    EXPECT_EQ(r.lastProcess, kMpgeDone);
    // Two seconds at 48 kHz are 96000 frames; in parts of 9216 that makes about 11 calls.
    EXPECT_GT(r.processCalls, 1) << "the work comes in parts";
    EXPECT_EQ(r.close, 0);

    const testing::DecodedMp3 mp3 = testing::decodeMp3(out);
    ASSERT_TRUE(mp3.ok);
    EXPECT_EQ(mp3.rate, long(c.spec.rate));
    EXPECT_EQ(mp3.channels, c.spec.channels);
    // The Info frame gives the decoder the delay and padding; allow one MP3 frame.
    EXPECT_NEAR(double(mp3.frames()), double(frames), 1152.0);
    // The RMS of a sine is its peak over the square root of 2: 0.5 gives 0.354, or -9.03 dB.
    const double expectedDb = 20 * std::log10(c.spec.amplitude / std::sqrt(2.0));
    for (int ch = 0; ch < c.spec.channels; ++ch) {
      const Tone t = measure(mp3.channel(ch), double(mp3.rate));
      EXPECT_NEAR(t.hz, c.spec.hz[ch], c.spec.hz[ch] * 0.002) << "channel " << ch;
      EXPECT_NEAR(t.rmsDb, expectedDb, 0.5) << "channel " << ch;
    }
  }
}

// The files have UTF-8 names while the library receives ANSI bytes. If it opened those bytes
// unconverted, it would not find the input, and decoding the output by its UTF-8 name checks the
// other path.
TEST_F(Mp3LibraryTest, PathsInTheAnsiCodePage) {
  const std::string in = dir_ + "/录音.wav", out = dir_ + "/我的歌.mp3";
  writeFile(in, wavBytes({.seconds = 0.5}));
  const Library::Result r = library_.convert(in, out);
  EXPECT_EQ(r.detect, 0);
  EXPECT_EQ(r.close, 0);
  EXPECT_TRUE(testing::decodeMp3(out).ok) << "the GBK path names the UTF-8 file";
}

// Separates two kinds of refusal: kMpgeErrorInput for what is not a readable WAV file,
// kMpgeErrorFormat for a well-formed one with settings the encoder does not take.
TEST_F(Mp3LibraryTest, DetectionFailsForWhatItCannotRead) {
  // Byte 30 lies inside the "fmt " chunk, whose contents run from 20 to 36.
  std::string truncatedHeader = wavBytes({.seconds = 0.1}).substr(0, 30);
  std::string threeChannels = wavBytes({.seconds = 0.1});
  threeChannels[22] = 3;
  std::string twelveBits = wavBytes({.seconds = 0.1});
  twelveBits[34] = 12;
  std::string noRate = wavBytes({.seconds = 0.1});
  noRate.replace(24, 4, std::string(4, '\0'));
  const std::string text = "hello, this is not a WAV file at all";
  const struct {
    const char* why;
    const char* bytes;  // nullptr: no input file
    size_t size;
    int expected;
  } cases[] = {
      {"no input file", nullptr, 0, kMpgeErrorInput},
      {"a text file", text.data(), text.size(), kMpgeErrorInput},
      {"a header cut short", truncatedHeader.data(), truncatedHeader.size(), kMpgeErrorInput},
      {"three channels", threeChannels.data(), threeChannels.size(), kMpgeErrorFormat},
      {"12-bit samples", twelveBits.data(), twelveBits.size(), kMpgeErrorFormat},
      {"no sample rate", noRate.data(), noRate.size(), kMpgeErrorFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string in = dir_ + "/in.wav", out = dir_ + "/out.mp3";
    // The cases share one path, so the file of the case before has to go.
    fs::remove(in);
    // Built with its size because the headers contain zero bytes.
    if (c.bytes) writeFile(in, std::string(c.bytes, c.size));
    EXPECT_EQ(library_.convert(in, out).detect, c.expected);
    EXPECT_FALSE(fs::exists(out)) << "nothing is created for an input it cannot read";
  }
  writeFile(dir_ + "/in.wav", wavBytes({.seconds = 0.1}));
  // The input is good here, and only the missing folder stops the output from being created.
  EXPECT_EQ(library_.convert(dir_ + "/in.wav", dir_ + "/missing/out.mp3").detect, kMpgeErrorOutput);
}

// /dev/full opens like a file but refuses each write for lack of space. Output is buffered, so the
// error may show in a part or only at closing, and the check accepts either.
TEST_F(Mp3LibraryTest, AFullDiskIsAFailureNotDone) {
  writeFile(dir_ + "/in.wav", wavBytes({.seconds = 3}));
  const Library::Result r = library_.convert(dir_ + "/in.wav", "/dev/full");
  ASSERT_EQ(r.detect, 0);
  EXPECT_FALSE(r.lastProcess == kMpgeDone && r.close == 0) << "a write that fails shows in processFrame or closeCoder";
}

// Calls the exports directly, since convert() would put them in the right order. The first four
// calls run with no conversion begun; after MPGE_initializeWork the complaint changes from the
// order to the missing files.
TEST_F(Mp3LibraryTest, CallsOutOfOrderFailAndChangeNothing) {
  EXPECT_EQ(library_.processFrame(), kMpgeErrorOrder) << "nothing detected yet";
  EXPECT_EQ(library_.closeCoder(), kMpgeErrorOrder);
  uint64_t frames = 0;
  EXPECT_EQ(library_.getConfigure(kMpgeFrameCount, &frames), kMpgeErrorOrder);
  EXPECT_EQ(library_.detectConfigure(), kMpgeErrorOrder) << "before MPGE_initializeWork";
  library_.initializeWork();
  EXPECT_EQ(library_.detectConfigure(), kMpgeErrorItem) << "no files named";
  EXPECT_EQ(library_.setConfigure(7, 0, reinterpret_cast<uintptr_t>("x")), kMpgeErrorItem);
  EXPECT_EQ(library_.setConfigure(kMpgeInputFile, 0, 0), kMpgeErrorItem);
  library_.endCoder();
}

}  // namespace
}  // namespace norix
