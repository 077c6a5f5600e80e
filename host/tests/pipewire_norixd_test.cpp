// norixd as its own process with a private PipeWire session of the test's own (pipewire,
// wireplumber, pipewire-pulse on a session bus), reached by PipeWire's and PulseAudio's own
// clients: pw-play, pw-record, pactl, pw-link.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "device/wav.h"
#include "host/tests/pipewire_test_support.h"

namespace norix {
namespace {

using namespace std::chrono_literals;
using testing::measureTone;
using testing::PipewireSession;
using testing::waitFor;

constexpr char kPlayback1[] = "norix_output.vdev1.playback_1";
constexpr char kPlayback2[] = "norix_output.vdev1.playback_2";
constexpr char kCapture1[] = "norix_input.vdev1.capture_1";

// A stereo 16-bit WAV of `seconds`: a sine on each channel at `hz` and `level` (of full scale).
void writeTones(const std::string& path, double seconds, double leftHz, double leftLevel, double rightHz,
                double rightLevel) {
  device::WavWriter wav;
  ASSERT_TRUE(wav.open(path, 48000, 2, 16));
  std::vector<int32_t> samples;
  const size_t frames = size_t(seconds * 48000);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / 48000;
    samples.push_back(int32_t(std::lround(leftLevel * 32767 * std::sin(2 * M_PI * leftHz * t))) << 16);
    samples.push_back(int32_t(std::lround(rightLevel * 32767 * std::sin(2 * M_PI * rightHz * t))) << 16);
  }
  ASSERT_TRUE(wav.write(samples.data(), samples.size()));
  ASSERT_TRUE(wav.close());
}

// The shortest 1 ms window's peak within `samples` [from, from + count): a gap (a silent or
// dropped block) in a steady tone shows as a window far below the tone's peak.
// The peak of the quietest millisecond in [from, from + count); `where`, if given, gets its first
// frame.
double quietestMillisecond(const std::vector<float>& samples, size_t from, size_t count, uint32_t rate = 48000,
                           size_t* where = nullptr) {
  double quietest = 1e9;
  const size_t ms = rate / 1000;
  for (size_t at = from; at + ms <= from + count && at + ms <= samples.size(); at += ms) {
    double peak = 0;
    for (size_t i = at; i < at + ms; ++i) peak = std::max(peak, double(std::fabs(samples[i])));
    if (peak < quietest && where != nullptr) *where = at;
    quietest = std::min(quietest, peak);
  }
  return quietest;
}

class PipewireNorixdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.logs();
    root_ = session_.root() + "/norixd";
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    for (pid_t pid : clients_) testing::stopProcess(pid);
    stopNorixd();
  }

  void startNorixd(std::vector<std::string> extra) {
    std::vector<std::string> args = {NORIXD_PATH, "--runtime-dir", runDir(), "--registry", root_ + "/registry.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::spawnProcess(args, logPath());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return log().find("norixd: ready\n") != std::string::npos; }, 30s)) << log();
  }
  int stopNorixd() {
    const int status = pid_ > 0 ? testing::stopProcess(pid_) : -1;
    pid_ = -1;
    return status;
  }
  pid_t startClient(const std::vector<std::string>& args, const std::string& name) {
    const pid_t pid = testing::spawnProcess(args, root_ + "/" + name + ".log");
    if (pid > 0) clients_.push_back(pid);
    return pid;
  }
  // Waits (at most `limit`) for a client of ours to end; its exit status, or -1 when it did not.
  int waitClient(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    std::erase(clients_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string runDir() const { return root_ + "/run"; }
  std::string logPath() const { return root_ + "/norixd.log"; }
  std::string log() const { return testing::readFile(logPath()); }
  std::string pactl(const std::string& what) const {
    return session_.output({"/usr/bin/pactl", "list", "short", what});
  }
  bool listed(const std::string& what, const std::string& name) const {
    std::istringstream in(pactl(what));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string index, node;
      if (fields >> index >> node && node == name) return true;
    }
    return false;
  }
  bool noneListed() const {
    return pactl("sinks").find("norix_") == std::string::npos && pactl("sources").find("norix_") == std::string::npos;
  }
  std::map<std::string, std::string> counters() const {
    std::map<std::string, std::string> out;
    std::istringstream in(testing::adminCommand(runDir(), "counters"));
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
  }

  PipewireSession session_;
  std::string root_;
  pid_t pid_ = -1;
  std::vector<pid_t> clients_;
};

// What a sound settings dialog lists: every streaming pin by a node name that stays and a
// description a person recognises, at the device's rate; the nodes go when the device leaves
// (a stream playing into one ends or moves, norixd goes on) and come back under the same names.
TEST_F(PipewireNorixdTest, EachPinIsANodeListedByItsNamesThatGoesAndComesWithTheDevice) {
  startNorixd({"--no-jack"});
  struct Node {
    const char* kind;  // pactl's list
    const char* name;
    const char* description;
  } nodes[] = {
      {"sinks", kPlayback1, "norix R700 Playback 1"},
      {"sinks", kPlayback2, "norix R700 Playback 2"},
      {"sources", kCapture1, "norix R700 Recording 1"},
  };
  ASSERT_TRUE(waitFor([&] { return listed("sources", kCapture1); }, 10s)) << log() << pactl("sources");
  for (const Node& n : nodes) {
    SCOPED_TRACE(n.name);
    EXPECT_TRUE(listed(n.kind, n.name)) << pactl(n.kind);
    const std::string full = session_.output({"/usr/bin/pactl", "list", n.kind});
    const size_t at = full.find(std::string("Name: ") + n.name + "\n");
    ASSERT_NE(at, std::string::npos) << full;
    const std::string entry = full.substr(at, full.find("\n\n", at) - at);
    EXPECT_NE(entry.find(std::string("Description: ") + n.description + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Sample Specification: float32le 2ch 48000Hz"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Channel Map: front-left,front-right"), std::string::npos) << entry;
    EXPECT_NE(entry.find("node.nick = \"" + std::string(n.description) + "\""), std::string::npos) << entry;
  }
  EXPECT_EQ(pactl("sources").find("capture_2"), std::string::npos) << "layout 1 has one capture pair";

  writeTones(root_ + "/long.wav", 30, 1000, 0.5, 1000, 0.5);
  const pid_t play = startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/long.wav"}, "pw-play");
  ASSERT_TRUE(waitFor([&] { return log().find("\"" + std::string(kPlayback1) + "\": pin 0 running") != std::string::npos; }, 10s))
      << log();

  EXPECT_EQ(testing::adminCommand(runDir(), "unplug"), "ok");
  EXPECT_TRUE(waitFor([&] { return noneListed(); }, 10s)) << pactl("sinks") << pactl("sources");
  // pw-play either ends or goes on into another sink; norixd goes on either way.
  std::this_thread::sleep_for(500ms);
  const int played = waitClient(play, 0ms);
  EXPECT_TRUE(played == -1 || played == 0 || played == 1) << "pw-play ended with " << played;
  EXPECT_EQ(kill(pid_, 0), 0) << log();
  EXPECT_NE(log().find("pin 0 closed"), std::string::npos) << log();

  EXPECT_EQ(testing::adminCommand(runDir(), "plug"), "ok");
  EXPECT_TRUE(waitFor([&] { return listed("sinks", kPlayback1) && listed("sources", kCapture1); }, 10s))
      << "the same device again, under the same node names\n"
      << pactl("sinks") << log();
}

// A rate change replaces the audio filter: the nodes come again at the new rate under the same
// names, so that a stream WirePlumber put there finds them; a restart of norixd keeps them too.
TEST_F(PipewireNorixdTest, ARateChangeAndARestartKeepTheNodeNames) {
  startNorixd({"--no-jack"});
  ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1); }, 10s)) << log();
  const std::string ctlOut = session_.output({NORIXCTL_PATH, "--runtime-dir", runDir(), "set", "rate", "96000"});
  // The nodes' streams take the graph's rate (the edges resample), so the sample format
  // pactl shows stays the graph's 48000 Hz.
  EXPECT_TRUE(waitFor([&] { return log().find("PipeWire nodes at 96000 Hz") != std::string::npos; }, 10s))
      << ctlOut << log();
  EXPECT_TRUE(waitFor([&] { return listed("sinks", kPlayback1) && listed("sources", kCapture1); }, 10s))
      << pactl("sinks") << pactl("sources");

  EXPECT_EQ(stopNorixd(), 0);
  EXPECT_TRUE(waitFor([&] { return noneListed(); }, 10s)) << pactl("sinks");
  startNorixd({"--no-jack"});
  EXPECT_TRUE(waitFor([&] { return listed("sinks", kPlayback1) && listed("sources", kCapture1); }, 10s))
      << pactl("sinks") << log();
}

// A desktop's graph runs at 48000 Hz whatever the device runs at (its allowed rates are 48000
// alone): the nodes' streams take the graph's rate and the edges resample between it and the
// device's, so pw-play's tones reach the device's output and pw-record records the microphone.
// The edge's loop steers its ratio within 2000 ppm of the rates' own while it settles: the tones
// are judged by frequency within 2000 ppm and level within 3 %, and no millisecond of the tone
// may fall silent.
TEST_F(PipewireNorixdTest, AGraphAtAnotherRateThanTheDevicesPlaysAndRecordsThroughTheEdges) {
  struct Case {
    uint32_t rate;
    const char* why;
  } cases[] = {
      {44100, "the device slower than the graph (48000 to 44100 Hz, 147:160)"},
      {96000, "the device faster than the graph (48000 to 96000 Hz)"},
  };
  writeTones(root_ + "/tones.wav", 3, 1000, 0.5, 1500, 0.25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The rate is the device's setting: norixd starts with it the next time.
    startNorixd({"--no-jack"});
    const std::string rate = std::to_string(c.rate);
    session_.output({NORIXCTL_PATH, "--runtime-dir", runDir(), "set", "rate", rate});
    ASSERT_TRUE(waitFor([&] { return log().find("PipeWire nodes at " + rate + " Hz") != std::string::npos; }, 10s))
        << log();
    EXPECT_EQ(stopNorixd(), 0);
    std::filesystem::remove(logPath());
    const std::string recorded = root_ + "/played." + rate + ".wav";
    startNorixd({"--no-jack", "--mic", "sine:440:-6", "--record-output", recorded});
    ASSERT_TRUE(waitFor([&] { return log().find("PipeWire nodes at " + rate + " Hz") != std::string::npos; }, 10s))
        << log();
    ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1) && listed("sources", kCapture1); }, 10s))
        << pactl("sinks") << log();

    // One quantum throughout: a capture node going to a longer one plays once the silence it
    // has no audio for yet, which is not what this case is about.
    session_.output({"/usr/bin/pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"});
    const std::string captured = root_ + "/recorded." + rate + ".wav";
    const pid_t record = startClient({"/usr/bin/pw-record", "--target", kCapture1, captured}, "pw-record");
    const pid_t play = startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/tones.wav"}, "pw-play");
    EXPECT_EQ(waitClient(play, 20s), 0) << testing::readFile(root_ + "/pw-play.log");
    std::erase(clients_, record);
    testing::stopProcess(record);
    EXPECT_NE(log().find("\"" + std::string(kPlayback1) + "\": pin 0 running"), std::string::npos) << log();
    EXPECT_NE(log().find("the graph at 48000 Hz resampled to the device's " + rate + " Hz"), std::string::npos) << log();
    session_.output({"/usr/bin/pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"});
    auto seen = counters();
    const std::string edges = "capture silent " + seen["pw-capture1-silent"] + ", skipped " + seen["pw-capture1-skipped"] +
                              ", render dropped " + seen["pw-render1-dropped"];
    EXPECT_EQ(stopNorixd(), 0);

    // The device's output, at the device's rate.
    std::string error;
    const std::optional<device::WavData> wav = device::readWav(recorded, &error);
    ASSERT_TRUE(wav) << error;
    ASSERT_GE(wav->channels, 2);
    const std::vector<float> left = wav->channel(0), right = wav->channel(1);
    size_t start = 0;
    while (start < left.size() && std::fabs(left[start]) < 0.01f) ++start;
    const size_t settle = c.rate / 10, window = 2 * c.rate + c.rate / 2;
    const auto l = measureTone(left, c.rate, start + settle, window);
    const auto r = measureTone(right, c.rate, start + settle, window);
    ASSERT_TRUE(l.found && r.found) << wav->frames() << " frames played\n" << log();
    EXPECT_NEAR(l.hz, 1000, 2.0) << "WIN OUT 1 to DEVICE OUT 1";
    EXPECT_NEAR(l.peak, 0.5, 0.015);
    EXPECT_NEAR(r.hz, 1500, 3.0) << "WIN OUT 2 to DEVICE OUT 2";
    EXPECT_NEAR(r.peak, 0.25, 0.0075);
    EXPECT_GT(quietestMillisecond(left, start + settle, window, c.rate), 0.4) << "a gap in the played tone";

    // What pw-record took at the graph's rate.
    const std::optional<device::WavData> rec = device::readWav(captured, &error, device::WavSamples::IntegerOrFloat);
    ASSERT_TRUE(rec) << error;
    ASSERT_EQ(rec->channels, 2);
    ASSERT_EQ(rec->rate, 48000u);
    const std::vector<float> mic = rec->channel(0);
    // The tone starts once the capture pin runs, which a loaded machine may take a while to.
    size_t from = 0;
    while (from < mic.size() && std::fabs(mic[from]) < 0.01f) ++from;
    const auto tone = measureTone(mic, 48000, 4800, 48000);
    ASSERT_TRUE(tone.found) << rec->frames() << " frames recorded, the tone from " << from;
    EXPECT_NEAR(tone.hz, 440, 0.9) << "within the loop's 2000 ppm";
    EXPECT_NEAR(tone.peak, 0.501, 0.015) << "-6 dBFS";
    EXPECT_GT(quietestMillisecond(mic, from + 4800, 48000), 0.4) << "a gap in the recorded tone, which starts at " << from << "; " << edges;
    std::filesystem::remove(logPath());
  }
}

// The graph's quantum changes while pw-play and pw-record run (as a program asking for a lower
// latency makes it): the running pins take each new quantum without closing, so what reaches
// the device and what pw-record records go on without a gap, and the latency the nodes report
// follows. (Towards a longer quantum, PipeWire itself hands a sink one cycle of silence from a
// client like pw-play, its own null sink too: that direction is left out here.)
TEST_F(PipewireNorixdTest, ANewQuantumKeepsThePinsRunningWithoutAGap) {
  const std::string recorded = root_ + "/played.wav";
  startNorixd({"--no-jack", "--mic", "sine:440:-6", "--record-output", recorded});
  ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1) && listed("sources", kCapture1); }, 10s)) << log();
  const auto force = [&](const std::string& quantum) {
    session_.output({"/usr/bin/pw-metadata", "-n", "settings", "0", "clock.force-quantum", quantum});
  };
  force("1024");
  writeTones(root_ + "/tones.wav", 7, 1000, 0.5, 1500, 0.25);
  const std::string captured = root_ + "/recorded.wav";
  const pid_t record = startClient({"/usr/bin/pw-record", "--target", kCapture1, captured}, "pw-record");
  const pid_t play = startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/tones.wav"}, "pw-play");
  const auto playStarted = std::chrono::steady_clock::now();
  std::string changes;  // when each new quantum was asked for, for a failure's message
  ASSERT_TRUE(waitFor([&] { return counters()["pw-render1-quantum"] == "1024" && counters()["pw-capture1-quantum"] == "1024"; },
                      10s))
      << log();
  std::this_thread::sleep_for(1500ms);
  auto before = counters();
  std::map<std::string, std::map<std::string, std::string>> seen;
  for (const char* quantum : {"512", "256"}) {
    changes += " " + std::string(quantum) + " at " +
               std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - playStarted).count()) +
               " s;";
    force(quantum);
    EXPECT_TRUE(waitFor([&] { return counters()["pw-render1-quantum"] == quantum && counters()["pw-capture1-quantum"] == quantum; },
                        5s))
        << quantum;
    std::this_thread::sleep_for(1500ms);
    seen[quantum] = counters();
  }
  EXPECT_EQ(waitClient(play, 20s), 0) << testing::readFile(root_ + "/pw-play.log");
  std::erase(clients_, record);
  testing::stopProcess(record);
  force("0");
  auto after = counters();
  EXPECT_EQ(stopNorixd(), 0);

  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = log().find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("pin 0 running"), 1u) << "the render pin stays open\n" << log();
  EXPECT_EQ(count("pin 2 running"), 1u) << "the capture pin stays open\n" << log();
  EXPECT_EQ(after["pw-render1-dropped"], before["pw-render1-dropped"]);
  EXPECT_EQ(after["pw-render1-padded"], before["pw-render1-padded"]) << "no gap made up with silence";
  EXPECT_EQ(after["pw-capture1-skipped"], before["pw-capture1-skipped"]) << "nothing recorded is cut out";
  EXPECT_EQ(after["pw-capture1-silent"], before["pw-capture1-silent"]);
  const auto number = [](const std::string& text) { return text.empty() ? 0.0 : std::stod(text); };
  EXPECT_LT(number(seen["256"]["pw-render1-latency"]), number(seen["512"]["pw-render1-latency"]))
      << "the reported latency follows the quantum";
  EXPECT_LT(number(seen["512"]["pw-render1-latency"]), number(before["pw-render1-latency"]));

  std::string error;
  const std::optional<device::WavData> wav = device::readWav(recorded, &error);
  ASSERT_TRUE(wav) << error;
  const std::vector<float> left = wav->channel(0);
  size_t start = 0;
  while (start < left.size() && std::fabs(left[start]) < 0.01f) ++start;
  // From a tenth of a second in to a tenth before the tone ends: both changes lie within.
  const size_t played = 7 * 48000 - 9600;
  std::string changed;
  for (const auto& [name, value] : after)
    if (before[name] != value && name.find("latency") == std::string::npos && name.find("ratio") == std::string::npos &&
        name.find("fill") == std::string::npos)
      changed += " " + name + " " + before[name] + "->" + value;
  size_t gapAt = 0;
  const double quietest = quietestMillisecond(left, start + 4800, played, 48000, &gapAt);
  // How long the silence there lasts: a transfer's length is a block the device's mixer found
  // no audio for, a cycle's length a cycle the sink was handed silence.
  size_t silentFrom = gapAt, silentTo = gapAt;
  while (silentFrom > 0 && std::fabs(left[silentFrom - 1]) < 1e-4f) --silentFrom;
  while (silentTo < left.size() && std::fabs(left[silentTo]) < 1e-4f) ++silentTo;
  EXPECT_GT(quietest, 0.4)
      << "a gap in the played tone, " << double(gapAt - start) / 48000 << " s after its start, "
      << silentTo - silentFrom << " frames of silence (new quanta asked for"
      << changes << " after pw-play started); counters that moved:" << changed << "\n"
      << session_.logs() << "\n"
      << testing::readFile(root_ + "/pw-play.log") << log();
  const std::optional<device::WavData> rec = device::readWav(captured, &error, device::WavSamples::IntegerOrFloat);
  ASSERT_TRUE(rec) << error;
  const std::vector<float> mic = rec->channel(0);
  ASSERT_GT(mic.size(), 4 * 48000u);
  size_t micGapAt = 0;
  EXPECT_GT(quietestMillisecond(mic, 4800, mic.size() - 9600, 48000, &micGapAt), 0.4)
      << "a gap in the recorded tone, " << double(micGapAt) / 48000 << " s after pw-record's start\n" << log();
}

// pw-play into a sink reaches the device's output through the default routes (WIN OUT 1 and 2
// to DEVICE OUT 1 and 2), each channel where it belongs. The edge resamples, its loop steering
// the ratio within 2000 ppm of 1 while it settles, so the tones are judged by frequency within
// 2000 ppm and level within 3 %, and over the whole file no millisecond may fall silent.
TEST_F(PipewireNorixdTest, PwPlayIntoASinkReachesTheDeviceOutput) {
  const std::string recorded = root_ + "/played.wav";
  startNorixd({"--no-jack", "--record-output", recorded});
  ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1); }, 10s)) << log();
  writeTones(root_ + "/tones.wav", 3, 1000, 0.5, 1500, 0.25);
  const pid_t play = startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/tones.wav"}, "pw-play");
  EXPECT_EQ(waitClient(play, 20s), 0) << testing::readFile(root_ + "/pw-play.log");
  EXPECT_EQ(stopNorixd(), 0);

  std::string error;
  const std::optional<device::WavData> wav = device::readWav(recorded, &error);
  ASSERT_TRUE(wav) << error;
  ASSERT_GE(wav->channels, 2);
  const std::vector<float> left = wav->channel(0), right = wav->channel(1);
  // A tenth of a second past the start (the stream's own fade-in), two and a half seconds.
  const size_t settle = 4800, window = 2 * 48000 + 24000;
  const auto l = measureTone(left, 48000, settle, window);
  const auto r = measureTone(right, 48000, settle, window);
  ASSERT_TRUE(l.found && r.found) << wav->frames() << " frames played\n" << log();
  EXPECT_NEAR(l.hz, 1000, 2.0) << "WIN OUT 1 to DEVICE OUT 1";
  EXPECT_NEAR(l.peak, 0.5, 0.015);
  EXPECT_NEAR(r.hz, 1500, 3.0) << "WIN OUT 2 to DEVICE OUT 2";
  EXPECT_NEAR(r.peak, 0.25, 0.0075);
  size_t start = 0;
  while (start < left.size() && std::fabs(left[start]) < 0.01f) ++start;
  EXPECT_GT(quietestMillisecond(left, start + settle, window), 0.4) << "a gap in the played tone";
}

// pw-record from a source records the virtual microphone's tone.
TEST_F(PipewireNorixdTest, PwRecordFromASourceRecordsTheMicrophone) {
  startNorixd({"--no-jack", "--mic", "sine:440:-6"});
  ASSERT_TRUE(waitFor([&] { return listed("sources", kCapture1); }, 10s)) << log();
  const std::string path = root_ + "/recorded.wav";
  const pid_t record = startClient({"/usr/bin/pw-record", "--target", kCapture1, path}, "pw-record");
  ASSERT_TRUE(waitFor([&] { return log().find("\"" + std::string(kCapture1) + "\": pin 2 running") != std::string::npos; }, 10s))
      << log();
  std::this_thread::sleep_for(3s);
  std::erase(clients_, record);
  testing::stopProcess(record);

  std::string error;
  const std::optional<device::WavData> wav = device::readWav(path, &error, device::WavSamples::IntegerOrFloat);
  ASSERT_TRUE(wav) << error;
  ASSERT_EQ(wav->channels, 2);
  for (uint32_t channel : {0u, 1u}) {
    SCOPED_TRACE(channel == 0 ? "left" : "right");
    const std::vector<float> samples = wav->channel(channel);
    const auto tone = measureTone(samples, 48000, 4800, 48000);
    ASSERT_TRUE(tone.found) << wav->frames() << " frames recorded";
    EXPECT_NEAR(tone.hz, 440, 0.9) << "within the loop's 2000 ppm";
    EXPECT_NEAR(tone.peak, 0.501, 0.015) << "-6 dBFS";
  }
}

// A daemon that goes away mid-stream: norixd says so once, closes the pins and goes on serving;
// it finds the daemon again when it comes back (an attempt every 5 s) and publishes the nodes
// under the same names.
TEST_F(PipewireNorixdTest, ADaemonThatGoesAwayMidStreamIsFoundAgain) {
  startNorixd({"--no-jack"});
  ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1); }, 10s)) << log();
  writeTones(root_ + "/long.wav", 30, 1000, 0.5, 1000, 0.5);
  startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/long.wav"}, "pw-play");
  ASSERT_TRUE(waitFor([&] { return log().find("pin 0 running") != std::string::npos; }, 10s)) << log();

  session_.stopDaemon();
  EXPECT_TRUE(waitFor([&] { return log().find("PipeWire: the daemon went away") != std::string::npos; }, 10s))
      << log();
  EXPECT_TRUE(waitFor([&] { return log().find("pin 0 closed") != std::string::npos; }, 10s)) << log();
  EXPECT_NE(testing::adminCommand(runDir(), "list").rfind("ok", 0), std::string::npos) << "norixd goes on";

  ASSERT_TRUE(session_.startDaemon()) << session_.logs();
  const auto nodes = [&] { return session_.output({"/usr/bin/pw-cli", "ls", "Node"}); };
  EXPECT_TRUE(waitFor([&] { return nodes().find(std::string("node.name = \"") + kPlayback1 + "\"") != std::string::npos; },
                      15s))
      << nodes() << log();
  size_t connected = 0;
  for (size_t at = 0; (at = log().find("PipeWire: connected to the daemon", at)) != std::string::npos; ++at) ++connected;
  EXPECT_EQ(connected, 2u) << log();
}

// A PipeWire daemon stopped by SIGSTOP answers nothing. The publisher never waits for its
// answers: a replug while it is stopped takes no longer than the pins' close, the counters
// answer, and a SIGTERM stops norixd as ever; the daemon, resumed, finds its nodes gone.
TEST_F(PipewireNorixdTest, AStoppedDaemonHoldsUpNeitherAReplugNorTheStop) {
  using Clock = std::chrono::steady_clock;
  startNorixd({"--no-jack"});
  ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1); }, 10s)) << log();
  writeTones(root_ + "/long.wav", 30, 1000, 0.5, 1000, 0.5);
  startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/long.wav"}, "pw-play");
  ASSERT_TRUE(waitFor([&] { return log().find("pin 0 running") != std::string::npos; }, 10s)) << log();

  session_.pauseDaemon();
  auto before = Clock::now();
  EXPECT_EQ(testing::adminCommand(runDir(), "plug"), "ok") << log();
  EXPECT_LT(Clock::now() - before, 3s) << "the replug waited for the daemon: " << log();
  before = Clock::now();
  EXPECT_NE(testing::adminCommand(runDir(), "counters").find("blocks-mixed "), std::string::npos) << log();
  EXPECT_LT(Clock::now() - before, 3s) << "the counters waited for the daemon";
  before = Clock::now();
  EXPECT_EQ(testing::stopProcess(pid_, 12s), 0) << log();
  EXPECT_LT(Clock::now() - before, 5s) << "the stop waited for the daemon: " << log();
  pid_ = -1;
  EXPECT_NE(log().find("norixd: stopped"), std::string::npos) << log();
  session_.resumeDaemon();
  EXPECT_TRUE(waitFor([&] { return noneListed(); }, 10s)) << pactl("sinks");
}

// Which servers norixd publishes to. PipeWire's own JACK library reaches the same daemon: the
// endpoints are then published once, as nodes, and no JACK client of norixd's shows in the
// graph.
TEST_F(PipewireNorixdTest, TheEndpointsArePublishedOnceToEachServerChosen) {
  struct Case {
    std::vector<std::string> args;
    bool pipewireJack;  // norixd runs PipeWire's libjack
    const char* choice;  // what norixd says and norixctl devices shows
    const char* logged;
    bool nodes;
    const char* why;
  } cases[] = {
      {{"--no-jack"}, false, "PipeWire nodes", "audio endpoints: PipeWire nodes\n", true, "JACK turned off"},
      {{}, true, "PipeWire nodes",
       "audio endpoints: PipeWire nodes (the JACK library is PipeWire's: published once, as nodes)\n", true,
       "a JACK server provided by PipeWire counts as PipeWire"},
      {{"--no-pipewire"}, true, "JACK clients", "audio endpoints: JACK clients\n", false,
       "PipeWire turned off: its JACK server is the way in"},
      {{"--no-pipewire", "--no-jack"}, false, "none", "audio endpoints: none\n", false, "both off"},
  };
  const char* jackDir = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.pipewireJack) setenv("LD_LIBRARY_PATH", jackDir, 1);
    startNorixd(c.args);
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    const std::string devices = session_.output({NORIXCTL_PATH, "--runtime-dir", runDir(), "devices"});
    EXPECT_NE(devices.find(std::string("\t") + c.choice + "\n"), std::string::npos) << "the row's last column\n"
                                                                                  << devices;
    EXPECT_EQ(waitFor([&] { return listed("sinks", kPlayback1); }, c.nodes ? 10s : 2s), c.nodes) << log();
    const std::string ports = session_.output({"/usr/bin/pw-link", "-o"});
    const bool jackClient = ports.find("2in 4out Audio Pro capture:capture_1") != std::string::npos;
    EXPECT_EQ(jackClient, !c.nodes && c.pipewireJack) << ports;
    EXPECT_EQ(stopNorixd(), 0) << log();
    std::filesystem::remove(logPath());
    ASSERT_TRUE(waitFor([&] { return noneListed(); }, 10s));
  }
}

// The device's clock drifts against the graph's; the edges' loops follow it. 45 s each with a
// stream on the sink and one on the source: 30 s for the start and the loops to settle (within
// a few frames in about 20 s), then 15 s in which no render cycle may be dropped, no capture
// cycle silent and no captured frame skipped, and each second's mean fill must stay within one
// quantum of its target. Together the two cases show the ratios follow the device: the render
// ratios of +500 and -500 ppm differ by about 1000 ppm.
TEST_F(PipewireNorixdTest, TheLoopsHoldTheNodesPathsWhileTheDeviceClockDrifts) {
  struct Case {
    int32_t ppm;
    const char* why;
  } cases[] = {
      {+500, "the device runs 500 ppm fast"},
      {-500, "the device runs 500 ppm slow"},
  };
  writeTones(root_ + "/long.wav", 60, 1000, 0.5, 1000, 0.5);
  double settledRatio[2] = {0, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    startNorixd({"--no-jack", "--mic", "sine:440:-6", "--clock-ppm", std::to_string(c.ppm)});
    ASSERT_TRUE(waitFor([&] { return listed("sinks", kPlayback1) && listed("sources", kCapture1); }, 10s)) << log();
    const pid_t play = startClient({"/usr/bin/pw-play", "--target", kPlayback1, root_ + "/long.wav"}, "pw-play");
    const pid_t record =
        startClient({"/usr/bin/pw-record", "--target", kCapture1, root_ + "/drift.wav"}, "pw-record");
    ASSERT_TRUE(waitFor([&] { return counters()["pw-render1-latency"] != "0" && counters()["pw-capture1-latency"] != "0"; }, 10s))
        << log();
    const auto number = [](const std::string& text) { return text.empty() ? 0.0 : std::stod(text); };
    std::this_thread::sleep_for(30s);
    auto first = counters();
    const double quantum = number(first["pw-render1-quantum"]);
    ASSERT_GT(quantum, 0);
    double worstRender = 0, worstCapture = 0, renderSecond = 0, captureSecond = 0, ratioSum = 0;
    int inSecond = 0, samples = 0;
    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, std::string> now;
    while (std::chrono::steady_clock::now() - started < 15s) {
      std::this_thread::sleep_for(100ms);
      now = counters();
      renderSecond += number(now["pw-render1-fill"]) - number(now["pw-render1-target"]);
      captureSecond += number(now["pw-capture1-fill"]) - number(now["pw-capture1-target"]);
      ratioSum += number(now["pw-render1-ratio"]);
      ++samples;
      if (++inSecond == 10) {
        worstRender = std::max(worstRender, std::fabs(renderSecond / inSecond));
        worstCapture = std::max(worstCapture, std::fabs(captureSecond / inSecond));
        renderSecond = captureSecond = 0;
        inSecond = 0;
      }
    }
    EXPECT_EQ(now["pw-render1-dropped"], first["pw-render1-dropped"]) << log();
    EXPECT_EQ(now["pw-capture1-silent"], first["pw-capture1-silent"]) << log();
    EXPECT_EQ(now["pw-capture1-skipped"], first["pw-capture1-skipped"]) << log();
    EXPECT_EQ(now["pw-render1-quantum"], first["pw-render1-quantum"]) << "the quantum stayed the same";
    EXPECT_LT(worstRender, quantum) << "render fill from its target " << now["pw-render1-target"];
    EXPECT_LT(worstCapture, quantum) << "capture fill from its target " << now["pw-capture1-target"];
    settledRatio[i] = ratioSum / samples;
    for (pid_t pid : {play, record}) {
      std::erase(clients_, pid);
      testing::stopProcess(pid);
    }
    EXPECT_EQ(stopNorixd(), 0);
    std::filesystem::remove(logPath());
  }
  const double apart = (settledRatio[0] - settledRatio[1]) * 1e6;
  EXPECT_NEAR(apart, 1000, 300) << "render ratios of +500 and -500 ppm, " << settledRatio[0] << " and "
                                << settledRatio[1];
}

}  // namespace
}  // namespace norix
