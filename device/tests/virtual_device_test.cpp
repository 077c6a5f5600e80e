// The virtual device on its own, driven by raw request blocks: its clock,
// rate requests, sources and sinks, output checks, faults, reports and the
// firmware-download state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "device/tests/raw_host.h"
#include "device/signal.h"
#include "device/virtual_device.h"
#include "device/virtual_device_impl.h"
#include "device/wav.h"

namespace norix::device {
namespace {

using testing::RawHost;
using testing::Request;

// --- the clock -----------------------------------------------------------------

struct PatternCase {
  const char* name;
  const char* model;
  uint32_t hz;
  uint32_t packets;      // in one transfer, one per tick
  uint32_t totalFrames;  // over the transfer
  // Bounds for a single packet. A rate that does not divide evenly over the ticks needs two
  // neighbouring sizes, and the total alone would not catch a burst in one packet.
  uint32_t minFrames, maxFrames;
};

// Adds nothing to the fixture; it ties the table to the test. The instantiated suite is named with
// the prefix Table, so the plain test of the same name below is separate.
class FramePattern : public ::testing::TestWithParam<PatternCase> {};

// Sets the rate with the request form the model understands, then lets one input transfer fill a
// packet per tick. Packet sizes are checked one by one and as a sum, so frames are neither lost
// nor bunched.
TEST_P(FramePattern, DistributesTheRateExactlyOverTicks) {
  const PatternCase& c = GetParam();
  const Model& model = *findModel(c.model);
  VirtualDevice device(model);
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  if (model.highSpeed()) {
    ASSERT_EQ(host.setRate20(c.hz), STATUS_SUCCESS);
  } else {
    // Models with shifted codes take 49000 for 48000 and 42000 for 44100. This expression knows
    // just those two rates; a table row with another rate on such a model would need a code of its
    // own.
    const uint32_t code = !model.shiftedInputRateCodes ? c.hz : c.hz == 48000 ? 49000 : 42000;
    ASSERT_EQ(host.setRate10(kInputEndpoint, code), STATUS_SUCCESS);
  }
  Request& r = host.iso(true, c.packets, model.inputMaxPacket);
  ASSERT_EQ(host.lastSubmit, STATUS_PENDING);
  // One tick short of the transfer's length, to show that a transfer is not completed early with
  // part of its packets.
  device.advance(c.packets - 1);
  EXPECT_EQ(r.completions, 0) << "complete only when its last packet is filled";
  device.advance(1);
  ASSERT_EQ(r.completions, 1);
  EXPECT_TRUE(r.raised) << "completions run in completion context";
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  uint32_t total = 0;
  for (uint32_t i = 0; i < c.packets; ++i) {
    const uint32_t frames = r.usb.urb.packets[i].length / model.inputFrameBytes();
    EXPECT_EQ(r.usb.urb.packets[i].length % model.inputFrameBytes(), 0u);
    EXPECT_GE(frames, c.minFrames) << c.name << " packet " << i;
    EXPECT_LE(frames, c.maxFrames) << c.name << " packet " << i;
    total += frames;
  }
  EXPECT_EQ(total, c.totalFrames) << c.name;
  // On completion the buffer length is the number of bytes received, no longer the room the host
  // offered.
  EXPECT_EQ(r.usb.urb.bufferLength, total * model.inputFrameBytes());
}

// The totals are rate times ticks over ticks per second. At full speed 44100 / 1000 is 44.1 frames
// a tick, so ten ticks give nine packets of 44 and one of 45. At high speed 44100 / 8000 is
// 5.5125, which first comes out whole after 80 ticks, at 441 frames.
INSTANTIATE_TEST_SUITE_P(
    Table, FramePattern,
    ::testing::Values(PatternCase{"fs_44100_441_per_10ms", "fullspeed", 44100, 10, 441, 44, 45},
                      PatternCase{"hs_44100_441_per_80_microframes", "r700", 44100, 80, 441, 5, 6},
                      PatternCase{"hs_48000_6_per_microframe", "r700", 48000, 16, 96, 6, 6},
                      PatternCase{"fs_48000_48_per_ms", "fullspeed", 48000, 8, 384, 48, 48},
                      PatternCase{"hs_96000_12_per_microframe", "r700", 96000, 8, 96, 12, 12},
                      PatternCase{"eight_channels_96000_fill_384_bytes", "xmos8", 96000, 8, 96, 12, 12},
                      PatternCase{"four_channels_full_speed", "r700-4ch", 48000, 4, 192, 48, 48}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramePattern, NeverBeyondTheHostsPacket) {
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  Request& r = host.iso(true, 4, 100);  // 25 frames of room, 48 due
  device.advance(4);
  ASSERT_EQ(r.completions, 1);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(r.usb.urb.packets[i].length, 100u);
  // Frames that do not fit are dropped and counted, not carried into the next packet: 23 in each
  // of four packets, 92 in total.
  EXPECT_EQ(device.counters().inputFramesTruncated, 4u * (48 - 25));
}

// --- rate requests -----------------------------------------------------------------

struct RateCase {
  const char* name;
  const char* model;
  uint8_t endpoint;  // 0: the USB Audio 2.0 clock
  uint32_t code;
  NtStatus expected;
  uint32_t inputRate;  // afterwards (starting at 48000)
};

class RateRequest : public ::testing::TestWithParam<RateCase> {};

// Sends the code in the form its endpoint field selects and checks the status, the clock and the
// log. A refused request must leave the clock at 48000 and still be logged with its status.
TEST_P(RateRequest, ChangesTheClockOrStalls) {
  const RateCase& c = GetParam();
  VirtualDevice device(*findModel(c.model));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  const NtStatus status = c.endpoint == 0 ? host.setRate20(c.code) : host.setRate10(c.endpoint, c.code);
  EXPECT_EQ(status, c.expected) << c.name;
  EXPECT_EQ(device.inputRate(), c.inputRate) << c.name;
  const ControlRecord last = device.controlRequests().back();
  EXPECT_EQ(last.status, c.expected);
  // The low bits name the recipient: 1 is an interface, 2 an endpoint. The clock form goes to the
  // former, the endpoint form to the latter.
  EXPECT_EQ(last.requestType, c.endpoint == 0 ? 0x21 : 0x22) << "class request, host to device";
}

TEST(ControlLog, KeepsTheLast4096RequestsOldestDroppedFirst) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // 5,000 rate requests after the configuration's: 44100 and 48000 by turns, the last 48000.
  constexpr int kRequests = 5000;
  // Odd numbers ask for 48000, so the last request, 4999, does too. The log keeps requests 904 to
  // 4999; the configuration's own requests are long gone.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(host.setRate20(i % 2 ? 48000 : 44100), STATUS_SUCCESS);
  const std::vector<ControlRecord> log = device.controlRequests();
  ASSERT_EQ(log.size(), 4096u);
  for (size_t k = 0; k < log.size(); ++k) {
    // Record k is request kRequests - 4096 + k: its rate tells it from its neighbours.
    const uint32_t hz = (kRequests - 4096 + k) % 2 ? 48000 : 44100;
    ASSERT_EQ(log[k].data, std::vector<uint8_t>({uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16), 0})) << k;
  }
}

// A refused code must leave the clock where it started. The row for 49000 also ends at 48000, the
// starting rate, so its status is what tells it from a refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, RateRequest,
    ::testing::Values(RateCase{"uac2_44100", "r700", 0, 44100, STATUS_SUCCESS, 44100},
                      RateCase{"uac2_88200_unsupported", "r700", 0, 88200, STATUS_DEVICE_DATA_ERROR, 48000},
                      RateCase{"uac1_input_96000_does_not_fit_full_speed", "fullspeed", kInputEndpoint, 96000,
                               STATUS_DEVICE_DATA_ERROR, 48000},
                      RateCase{"uac1_output_leaves_the_input_clock", "fullspeed", kOutputEndpoint, 44100,
                               STATUS_SUCCESS, 48000},
                      RateCase{"shifted_code_49000_is_48000", "r700-4ch", kInputEndpoint, 49000, STATUS_SUCCESS, 48000},
                      RateCase{"shifted_code_42000_is_44100", "r700-4ch", kInputEndpoint, 42000, STATUS_SUCCESS, 44100},
                      RateCase{"shifted_input_refuses_plain_44100", "r700-4ch", kInputEndpoint, 44100,
                               STATUS_DEVICE_DATA_ERROR, 48000},
                      RateCase{"uac2_request_to_a_full_speed_device_stalls", "fullspeed", 0, 44100,
                               STATUS_DEVICE_DATA_ERROR, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateRequest, CurrentRateReadsBack) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  ASSERT_EQ(host.setRate20(96000), STATUS_SUCCESS);
  ASSERT_EQ(host.classRequest(platform::URB_FUNCTION_CLASS_INTERFACE, true, 1, 0x0100, 0x2900, {}, 4), STATUS_SUCCESS);
  // 96000 is 0x00017700, read back as four bytes with the lowest first.
  EXPECT_EQ(host.answered, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}));
}

TEST(RateRequest, AFileSinkOpenedBeforeTheRateIsSetSaysTheRateTheDevicePlaysAt) {
  // norixd opens --record-output when the device arrives at 48 kHz; the driver then sets the
  // stored rate, before anything plays. Both request forms reach the sink.
  struct Case {
    const char* model;
    uint8_t endpoint;  // 0: the USB Audio 2.0 clock
    uint32_t rate;
  } cases[] = {{"r700", 0, 96000}, {"r700", 0, 44100}, {"fullspeed", kOutputEndpoint, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.rate));
    // The process id keeps test runs that overlap from sharing a file. The cases may share the
    // name because each removes its file before the next begins.
    const std::string path = "/tmp/norix-sink-rate-" + std::to_string(getpid()) + ".wav";
    VirtualDevice device(*findModel(c.model));
    auto sink = std::make_shared<WavFileSink>();
    // Opened at the rate the device has now, before any host configures it. The header must later
    // name the requested rate instead, so the sink has to learn of the change from the device.
    ASSERT_TRUE(sink->open(path, device.outputRate(), 2, 2));
    device.setSink(sink);
    RawHost host(device);
    ASSERT_EQ(host.configure(), STATUS_SUCCESS);
    ASSERT_EQ(c.endpoint == 0 ? host.setRate20(c.rate) : host.setRate10(c.endpoint, c.rate), STATUS_SUCCESS);
    const int32_t frame[2] = {1 << 16, -(1 << 16)};
    sink->write(frame, 1, 2);
    // The file has to be closed before it is read, since its header is completed then.
    ASSERT_TRUE(sink->close());
    const std::optional<WavData> wav = readWav(path);
    // Removed before the checks, so that a failing one leaves no file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->rate, c.rate);
    EXPECT_EQ(wav->frames(), 1u);
  }
}

TEST(FileSink, AWriteTheFileHoldsUpNeverHoldsUpTheDevicesClock) {
  // The file is a pipe whose reader waits two seconds before it reads: each write of the file
  // waits for it once the pipe is full, as a throttled disk makes a writer wait. The device's
  // clock thread hands its frames on at once all the same, and every frame reaches the file.
  const std::string path = "/tmp/norix-sink-pipe-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::vector<uint8_t> read;
  // Opening a pipe for reading blocks until a writer opens it, and the other way round, so the
  // reader needs a thread of its own.
  std::thread reader([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint8_t chunk[65536];
    // The loop ends when read() returns 0, which happens once the sink has closed its end. Until
    // the join below, the vector belongs to this thread.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) read.insert(read.end(), chunk, chunk + n);
    ::close(fd);
  });
  WavFileSink sink;
  ASSERT_TRUE(sink.open(path, 48000, 2, 2));
  std::vector<int32_t> block(2 * 192);
  std::vector<int16_t> expected;
  std::chrono::steady_clock::duration longest{};
  // The loop does not pace itself. It hands over 500 blocks of 768 bytes, 384,000 in all, far more
  // than a default pipe of 64 KiB holds while the reader sleeps.
  for (int b = 0; b < 500; ++b) {  // two seconds of 4 ms transfers, eight pipes full
    for (size_t i = 0; i < block.size(); ++i) {
      // The values move on by 7 from block to block, so a lost or swapped block would show. The
      // highest, 499 * 7 + 383 = 3876, fits in 16 bits.
      block[i] = int16_t(b * 7 + int(i));
      expected.push_back(int16_t(block[i]));
    }
    const auto from = std::chrono::steady_clock::now();
    sink.write(block.data(), 192, 2);
    // The longest single call is what matters: one blocked write would stop the clock, even if the
    // average stayed low. The 500 ms limit is well below the reader's two seconds.
    longest = std::max(longest, std::chrono::steady_clock::now() - from);
  }
  EXPECT_LT(longest, std::chrono::milliseconds(500)) << "a write waited for the file";
  sink.close();  // a pipe cannot take the sizes at the header's start: only the data is judged
  // Joining after the close is essential, because the reader waits for the end of the pipe. It
  // also makes the vector ready for this thread to read.
  reader.join();
  std::remove(path.c_str());
  EXPECT_EQ(sink.samplesDropped(), 0u);
  // A 44-byte header, then two bytes for each of the 192,000 samples.
  ASSERT_EQ(read.size(), 44 + expected.size() * 2);
  std::vector<int16_t> samples(expected.size());
  std::memcpy(samples.data(), read.data() + 44, samples.size() * 2);
  EXPECT_EQ(samples, expected);
}

// --- sources ------------------------------------------------------------------------

TEST(Sources, SineHasItsLevelAndFrequencyIn16AndLeftJustified24Bit) {
  for (const char* name : {"r700", "xmos8"}) {
    const Model& model = *findModel(name);
    VirtualDevice device(model);
    RawHost host(device);
    ASSERT_EQ(host.configure(), STATUS_SUCCESS);
    // The level is in decibels: 10 to the power of -6.0206 / 20 is 0.5.
    device.setSource(0, Source::sine(1000, -6.0206));  // half of full scale
    Request& r = host.iso(true, 80, model.inputMaxPacket);  // 10 ms
    device.advance(80);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::vector<int64_t> channel0;
    // Each packet is read at its own offset. The offsets are spaced by the largest packet, so
    // shorter packets leave gaps and the buffer cannot be read in one run.
    for (uint32_t i = 0; i < 80; ++i) {
      for (uint32_t f = 0; f < r.usb.urb.packets[i].length / model.inputFrameBytes(); ++f) {
        const uint8_t* at = r.buffer.data() + r.usb.urb.packets[i].offset + f * model.inputFrameBytes();
        // Samples are stored low byte first. The casts to signed types of the container's width
        // restore the sign, and the top byte is widened as unsigned so that its shift cannot
        // overflow.
        int64_t v = model.containerBytes == 2 ? int16_t(at[0] | at[1] << 8)
                                              : int32_t(uint32_t(at[0]) | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24);
        if (model.containerBytes == 4) {
          EXPECT_EQ(at[0], 0) << "24-bit audio, left-justified";
        }
        channel0.push_back(v);
      }
    }
    ASSERT_EQ(channel0.size(), 480u);
    // Full scale for 24 bits is 8388607, moved up by eight bits to match a left-justified sample.
    const int64_t full = model.containerBytes == 2 ? 32767 : int64_t(8388607) << 8;
    const int64_t peak = *std::max_element(channel0.begin(), channel0.end());
    EXPECT_NEAR(double(peak) / double(full), 0.5, 0.001) << name;
    int crossings = 0;
    // Counts changes of sign. Ten periods of 1 kHz have two each, about 20; the tolerance allows
    // for one falling on the edge of the window.
    for (size_t i = 1; i < channel0.size(); ++i) crossings += (channel0[i - 1] < 0) != (channel0[i] < 0);
    EXPECT_NEAR(crossings, 20, 1) << name << ": 1 kHz over 10 ms";
  }
}

TEST(Sources, WavFilePlaysInOrderConvertedToTheContainer) {
  auto wav = std::make_shared<WavData>();
  wav->rate = 48000;
  wav->channels = 2;
  wav->bits = 24;
  // Twenty samples in two channels are ten frames. The 24-bit values sit in the upper bits of 32,
  // as the source expects: sample 1 is 0x01020300.
  for (int i = 0; i < 20; ++i) wav->samples.push_back(int32_t(uint32_t(i * 0x010203) << 8));
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // Feeds the device's right channel from the file's second channel and does not repeat the file.
  device.setSource(1, Source::wavFile(wav, 1, false));
  Request& r = host.iso(true, 1, 192);
  device.advance(1);
  ASSERT_EQ(r.usb.urb.packets[0].length, 192u);
  for (int f = 0; f < 48; ++f) {
    const int16_t right = int16_t(r.buffer[f * 4 + 2] | r.buffer[f * 4 + 3] << 8);
    // The 16-bit container takes the upper half of the sample: 0x01020300 becomes 0x0102. After
    // the ten frames of the file, zeros are expected.
    const int16_t expected = f < 10 ? int16_t(wav->samples[f * 2 + 1] >> 16) : 0;
    EXPECT_EQ(right, expected) << "frame " << f << (f < 10 ? "" : ": silence after the file ends");
  }
}

TEST(Sources, LoopbackReturnsPlayedFramesAfterItsFixedDelay) {
  DeviceOptions options;
  options.loopbackDelayFrames = 10;
  VirtualDevice device(*findModel("fullspeed"), options);
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  device.setSource(0, Source::loopback(1));
  std::vector<uint8_t> ramp(192);
  for (int f = 0; f < 48; ++f) {
    ramp[f * 4 + 2] = uint8_t(f + 1);  // right channel: 1, 2, 3, ...
  }
  // The output is queued and played a tick before the input exists, so what the input hears has to
  // come from the loopback path's store.
  host.iso(false, 1, 192, ramp);
  device.advance(1);  // plays the ramp
  Request& in = host.iso(true, 1, 192);
  device.advance(1);
  ASSERT_EQ(in.status, STATUS_SUCCESS);
  for (int f = 0; f < 48; ++f) {
    const int16_t left = int16_t(in.buffer[f * 4] | in.buffer[f * 4 + 1] << 8);
    // With a delay of ten frames, input frame 10 carries the ramp's first value, 1, and frame 47
    // carries 38. The ramp's last ten values are still on their way.
    EXPECT_EQ(left, f < 10 ? 0 : f - 10 + 1) << "frame " << f;
  }
}

// While no input listens, the loopback path keeps its delay but not the frames played into it:
// an input that starts listening hears silence for everything played before, never frames the
// path held long ago, then the frames played since.
TEST(Sources, AnInputThatStartsListeningHearsSilenceThenWhatWasPlayedSince) {
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // Builds one packet of 48 frames with sound in the right channel alone, either a constant or a
  // ramp from 1 to 48. The constants used are recognizable if the store gives back old frames.
  auto packet = [](uint8_t right, bool ramp) {
    std::vector<uint8_t> bytes(192);
    for (int f = 0; f < 48; ++f) bytes[f * 4 + 2] = ramp ? uint8_t(f + 1) : right;
    return bytes;
  };
  // Listening, until the path has gone round its whole store with one constant.
  device.setSource(0, Source::loopback(1));
  // 400 ticks of 48 frames put 19,200 frames through the path, so that old sound fills the places
  // the later frames will pass.
  for (int i = 0; i < 400; ++i) {
    host.iso(false, 1, 192, packet(0x55, false));
    host.iso(true, 1, 192);
    device.advance(1);
  }
  device.setSource(0, Source::silence());
  // A different constant from the one before. Hearing 0x22 would mean that frames played while
  // nobody listened were kept; hearing 0x55 would mean that the store was not cleared.
  host.iso(false, 1, 192, packet(0x22, false));  // played while nobody listens
  device.advance(1);
  device.setSource(0, Source::loopback(1));
  host.iso(false, 1, 192, packet(0, true));
  Request& in = host.iso(true, 3, 192);
  device.advance(3);
  ASSERT_EQ(in.status, STATUS_SUCCESS);
  // The path held two packets when the input started listening; the ramp comes after them.
  for (int f = 0; f < 144; ++f) {
    const int16_t left = int16_t(in.buffer[f * 4] | in.buffer[f * 4 + 1] << 8);
    // Frames 0 to 95 are the two packets of delay and must be silent. Frame 96 carries the ramp's
    // 1 and frame 143 its 48.
    EXPECT_EQ(left, f < 96 ? 0 : f - 96 + 1) << "frame " << f;
  }
}

TEST(Sinks, RingAndWavFileGetEveryPlayedFrameInOrder) {
  const std::string path = "/tmp/norix-sink-" + std::to_string(::getpid()) + ".wav";
  VirtualDevice device(*findModel("xmos6"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // The device takes one sink, so this one passes the same call on to both. Ring and file thus see
  // identical blocks in the same order.
  struct Both final : OutputSink {
    RingSink ring{1024, 6};
    WavFileSink file;
    void write(const int32_t* samples, uint32_t frames, uint32_t channels) override {
      ring.write(samples, frames, channels);
      file.write(samples, frames, channels);
    }
  };
  auto sink = std::make_shared<Both>();
  ASSERT_TRUE(sink->file.open(path, 48000, 6, 4));
  device.setSink(sink);
  // Eight packets of 144 bytes: each holds six frames of six channels at four bytes a sample.
  std::vector<uint8_t> bytes(8 * 144);
  std::vector<int32_t> expected;
  // The product wraps in 32 bits, so the pattern reaches negative values as well; sample 128 is
  // 0x80808000. The unsigned arithmetic keeps that wrap well defined.
  for (size_t s = 0; s < bytes.size() / 4; ++s) {
    const int32_t v = int32_t(uint32_t(s * 0x01010100u));
    std::memcpy(&bytes[s * 4], &v, 4);
    expected.push_back(v);
  }
  host.iso(false, 8, 144, bytes);
  device.advance(8);
  EXPECT_EQ(sink->ring.readAll(), expected);
  ASSERT_TRUE(sink->file.close());
  const std::optional<WavData> wav = readWav(path);
  std::remove(path.c_str());
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->bits, 32);
  // At four bytes a sample the file must give back the values bit for bit, without scaling.
  EXPECT_EQ(wav->samples, expected);
}

// --- output checks ---------------------------------------------------------------------

struct OutputCase {
  const char* name;
  std::vector<uint32_t> outputBytes;  // per packet
  bool zero;
  // The counters expected after this one transfer. They exclude one another in the table: a
  // transfer is a mirror, filler silence or a mismatch counted by its packets.
  uint32_t mirrored, silence, mismatchedPackets;
};

class OutputCheck : public ::testing::TestWithParam<OutputCase> {};

// Completes an input transfer at 44100, whose packet sizes are uneven, and then submits an output
// with the sizes from the table. The counters are read without a tick in between, so the
// comparison has to happen when the output is submitted.
TEST_P(OutputCheck, ComparesEachTransferWithTheInputItMirrors) {
  const OutputCase& c = GetParam();
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  ASSERT_EQ(host.setRate10(kInputEndpoint, 44100), STATUS_SUCCESS);
  Request& in = host.iso(true, 10, 192);
  // Completes the transfer without the test advancing the clock, which leaves a known pattern for
  // the output to mirror.
  device.completeNextInput();  // 44 x 9, then 45
  ASSERT_EQ(in.status, STATUS_SUCCESS);

  // Filled in by hand because the table gives each packet its own size, while host.iso() takes one
  // size for the whole transfer.
  Request& out = host.transfers.emplace_back();
  uint32_t total = 0;
  for (uint32_t b : c.outputBytes) total += b;
  out.buffer.assign(total, c.zero ? 0 : 0x11);
  out.usb.urb.function = platform::URB_FUNCTION_ISOCH_TRANSFER;
  out.usb.urb.pipe = host.outputPipe;
  out.usb.urb.buffer = out.buffer.data();
  out.usb.urb.bufferLength = total;
  out.usb.urb.numberOfPackets = uint32_t(c.outputBytes.size());
  uint32_t offset = 0;
  for (size_t i = 0; i < c.outputBytes.size(); ++i) {
    // An output packet's length is not stated: it runs to the next packet's offset, and the last
    // one to the end of the buffer. The running sum is therefore what gives the packets their
    // sizes.
    out.usb.urb.packets[i].offset = offset;
    offset += c.outputBytes[i];
  }
  out.arm();
  ASSERT_EQ(device.submit(out.usb), STATUS_PENDING);
  const DeviceCounters n = device.counters();
  EXPECT_EQ(n.outputTransfersMirrored, c.mirrored) << c.name;
  EXPECT_EQ(n.silenceTransfersReceived, c.silence) << c.name;
  EXPECT_EQ(n.mismatchedOutputPackets, c.mismatchedPackets) << c.name;
}

// The sizes of ten ticks at 44100 on a full-speed device: nine packets of 44 frames and one of 45.
// At four bytes a frame that is 176 nine times, then 180.
std::vector<uint32_t> pattern(uint32_t frameBytes) {
  std::vector<uint32_t> v(9, 44 * frameBytes);
  v.push_back(45 * frameBytes);
  return v;
}

// The filler has ten packets of 192 bytes, which match no mirrored size, yet zeros make it silence
// and not ten mismatches. Moving four bytes from packet 9 to packet 3 keeps the total and spoils
// two packets, so comparing totals would miss it.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputCheck,
    ::testing::Values(OutputCase{"mirrored", pattern(4), false, 1, 0, 0},
                      OutputCase{"mirrored_silence_is_still_mirrored", pattern(4), true, 1, 0, 0},
                      OutputCase{"silence_filler", std::vector<uint32_t>(10, 192), true, 0, 1, 0},
                      OutputCase{"one_packet_off", [] { auto v = pattern(4); v[3] += 4; v[9] -= 4; return v; }(), false,
                                 0, 0, 2},
                      OutputCase{"a_packet_missing", [] { auto v = pattern(4); v.pop_back(); return v; }(), false, 0,
                                 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputCheck, StarvationCountsTicksWithoutAnOutputPacketWhileStreaming) {
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // Three transfers of four packets keep the input running for 12 ticks, longer than the ten this
  // test advances. Otherwise the input would run dry and the device would no longer be streaming.
  for (int i = 0; i < 3; ++i) host.iso(true, 4, 192);
  device.advance(4);
  EXPECT_EQ(device.counters().starvedPackets, 0u) << "no output yet: nothing to starve";
  host.iso(false, 2, 192);
  device.advance(6);  // two packets played, then four ticks with nothing queued
  EXPECT_EQ(device.counters().starvedPackets, 4u);
}

// --- faults ------------------------------------------------------------------------------

TEST(Faults, FailedTransfersCarryTheirStatusAndNoData) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  device.failNextInputTransfers(2, STATUS_IO_TIMEOUT);
  Request& a = host.iso(true, 8, 192);
  Request& b = host.iso(true, 8, 192);
  Request& c = host.iso(true, 8, 192);
  // Two ticks are enough for both failures although each transfer has eight packets: a failed
  // transfer does not wait to be filled. The third then takes its usual eight ticks.
  device.advance(2);
  EXPECT_EQ(a.status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(b.status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(a.usb.urb.bufferLength, 0u);
  device.advance(8);
  EXPECT_EQ(c.status, STATUS_SUCCESS);
}

// Injected failures are set for one appearance; the device's next appearance starts clean.
TEST(Faults, InjectedFailuresDoNotCarryOverToTheNextAppearance) {
  VirtualDevice device(*findModel("r700"));
  device.failNextInputTransfers(5, STATUS_IO_TIMEOUT);
  device.failNextOutputTransfers(5, STATUS_IO_TIMEOUT);
  // Plugging starts a new appearance without an explicit unplug. The host is made afterwards, so
  // its handles belong to the new one.
  device.plug(DeviceMode::Normal);
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  Request& in = host.iso(true, 8, 192);
  device.advance(8);
  EXPECT_EQ(in.status, STATUS_SUCCESS) << "the failure count went with the last appearance";
}

TEST(Faults, AStalledPipeFailsUntilItIsReset) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  device.stallEndpoint(kInputEndpoint);
  Request& stalled = host.iso(true, 8, 192);
  device.advance(1);
  EXPECT_EQ(stalled.status, STATUS_DEVICE_DATA_ERROR);
  // The reset is a request of its own that names the pipe. The transfer that failed is not
  // revived; the host has to submit another.
  Request reset;
  reset.usb.urb.function = platform::URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  reset.usb.urb.pipe = host.inputPipe;
  ASSERT_EQ(host.control(reset), STATUS_SUCCESS);
  Request& fine = host.iso(true, 8, 192);
  device.advance(8);
  EXPECT_EQ(fine.status, STATUS_SUCCESS);
}

// Clearing the faults of a plugged device: it then carries transfers as one without faults
// does, in the same appearance; it tells whether an endpoint was stalled.
TEST(Faults, ClearedFaultsAffectNoLaterTransfer) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // The result tells of a stall alone, which is why the second clear below returns false as well.
  EXPECT_FALSE(device.clearFaults()) << "nothing was stalled";
  device.failNextInputTransfers(5, STATUS_IO_TIMEOUT);
  device.failNextOutputTransfers(5, STATUS_IO_TIMEOUT);
  device.delayNextCompletions(VirtualDevice::LateTarget::Input, 3, 1000);
  device.stallEndpoint(kOutputEndpoint);
  // Failures, late completions and a stall are armed together, on both directions, so that one
  // clear has to remove them all.
  EXPECT_TRUE(device.clearFaults());
  EXPECT_FALSE(device.clearFaults()) << "the stall went with the first clear";
  Request& in = host.iso(true, 8, 192);
  Request& out = host.iso(false, 8, 192, std::vector<uint8_t>(192 * 8));
  device.advance(8);
  EXPECT_EQ(in.status, STATUS_SUCCESS);
  EXPECT_EQ(in.completions, 1) << "not held back by the late completions";
  EXPECT_EQ(out.status, STATUS_SUCCESS) << "neither the failures nor the stall are left";
}

TEST(Faults, LateCompletionsKeepTheirOrder) {
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // The first transfer is filled at tick 1 and held for five more, until tick 6. The second is
  // filled at tick 2 but may not overtake it, so both arrive within the 2 + 4 ticks below.
  device.delayNextCompletions(VirtualDevice::LateTarget::Input, 1, 5);
  Request& first = host.iso(true, 1, 192);
  Request& second = host.iso(true, 1, 192);
  device.advance(2);
  EXPECT_EQ(first.completions, 0);
  EXPECT_EQ(second.completions, 0) << "a later transfer waits behind the late one";
  device.advance(4);
  EXPECT_EQ(first.completions, 1);
  EXPECT_EQ(second.completions, 1);
}

TEST(Faults, ALateControlRequestCanBeCancelled) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  // The delay leaves the request pending, which gives the cancel something to act on; 1000 ticks
  // never pass in this test.
  device.delayNextCompletions(VirtualDevice::LateTarget::Control, 1, 1000);
  Request r;
  std::vector<uint8_t> buffer(18);
  r.usb.urb.function = platform::URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.usb.urb.descriptorType = 1;
  r.usb.urb.buffer = buffer.data();
  r.usb.urb.bufferLength = 18;
  EXPECT_EQ(host.control(r), STATUS_PENDING);
  device.cancel(r.usb);
  EXPECT_EQ(r.completions, 1);
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  // Cancelling a request that is already finished must do nothing, since a second completion would
  // reach an owner that may have reused it.
  device.cancel(r.usb);
  EXPECT_EQ(r.completions, 1) << "a request completes once";
}

TEST(Faults, UnplugEndsEverythingPendingAndRefusesWhatFollows) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  Request& in = host.iso(true, 8, 192);
  Request& read = host.interrupt(true, {}, 8);
  ASSERT_EQ(read.completions, 0) << "no report yet";
  std::vector<PlugEvent> events;
  // The listener is set after the device was made, so the arrival is not among the events and the
  // departure is the first.
  device.setPlugListener([&](const PlugEvent& e) { events.push_back(e); });
  device.unplug();
  EXPECT_EQ(in.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(in.raised);
  Request& refused = host.iso(true, 8, 192);
  EXPECT_EQ(host.lastSubmit, STATUS_DEVICE_NOT_CONNECTED);
  // A refused submit reports through its return value alone. Calling the completion as well would
  // make the host finish the same request twice.
  EXPECT_EQ(refused.completions, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PlugEvent::Kind::Left);
}

TEST(Faults, ACompletionMaySubmitAgainFromInsideItself) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // Keeps one request going round: its completion submits it again until three cycles are done.
  // The device must therefore accept a submit while it is delivering a completion, without
  // deadlock or a broken queue.
  struct Cycler {
    VirtualDevice* device;
    platform::UsbRequest request{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(8 * 192);
    int cycles = 0;
    static void done(platform::UsbRequest& r, void* context) {
      auto& self = *static_cast<Cycler*>(context);
      r.urb.bufferLength = uint32_t(self.buffer.size());  // the bus set it to the bytes received
      if (++self.cycles < 3) self.device->submit(r);
    }
  } cycler{&device};
  auto& u = cycler.request.urb;
  u.function = platform::URB_FUNCTION_ISOCH_TRANSFER;
  u.pipe = host.inputPipe;
  u.transferFlags = platform::USBD_TRANSFER_DIRECTION_IN;
  u.buffer = cycler.buffer.data();
  u.bufferLength = 8 * 192;
  u.numberOfPackets = 8;
  for (uint32_t i = 0; i < 8; ++i) u.packets[i].offset = i * 192;
  cycler.request.completion = &Cycler::done;
  cycler.request.completionContext = &cycler;
  ASSERT_EQ(device.submit(cycler.request), STATUS_PENDING);
  // Exactly three transfers of eight ticks. A tick lost between a completion and the transfer
  // submitted in it would leave the third unfinished.
  device.advance(24);
  EXPECT_EQ(cycler.cycles, 3);
}

// --- enumeration and the firmware-download state --------------------------------------------

TEST(Enumeration, DetachGoesToTheDownloadStateAsANewDevice) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  const platform::PipeHandle oldPipe = host.inputPipe;
  std::vector<PlugEvent> events;
  device.setPlugListener([&](const PlugEvent& e) { events.push_back(e); });
  // The request succeeds before the device leaves, so the host gets its answer from the old
  // appearance. The change itself waits for pump().
  ASSERT_EQ(host.classRequest(platform::URB_FUNCTION_CLASS_INTERFACE, false, 0, 1000, kFirmwareUpdateInterface, {}, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(device.mode(), DeviceMode::Normal) << "it leaves when the device gets to it";
  device.pump();
  EXPECT_EQ(device.mode(), DeviceMode::Firmware);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, PlugEvent::Kind::Left);
  EXPECT_EQ(events[1].kind, PlugEvent::Kind::Arrived);
  // The generation tells the new appearance from the old one, so events and handles of the two
  // cannot be confused.
  EXPECT_EQ(events[1].generation, events[0].generation + 1);
  EXPECT_EQ(events[1].mode, DeviceMode::Firmware);

  const DescriptorSet set = device.descriptors();
  // Byte 4 of a USB configuration descriptor is its number of interfaces.
  EXPECT_EQ(set.configuration[4], 1) << "one interface";
  host.iso(true, 8, 192);
  EXPECT_EQ(host.lastSubmit, STATUS_INVALID_PARAMETER) << "the old device's pipes are gone";
  EXPECT_NE(oldPipe, 0u);
  RawHost fresh(device);
  // A new host can configure the device in this state, but finds neither audio nor report pipes.
  // Their handles stay 0.
  EXPECT_EQ(fresh.configure(), STATUS_SUCCESS);
  EXPECT_EQ(fresh.inputPipe, 0u);
  EXPECT_EQ(fresh.reportIn, 0u);
}

TEST(Enumeration, ReplugComesBackInTheGivenStateWithItsDefaultRate) {
  VirtualDevice device(*findModel("r700"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  ASSERT_EQ(host.setRate20(96000), STATUS_SUCCESS);
  const uint32_t generation = device.generation();
  // Plugging a device that is still attached counts as a new appearance, so the rate the old one
  // was set to is forgotten.
  device.plug(DeviceMode::Normal);
  EXPECT_EQ(device.generation(), generation + 1);
  EXPECT_EQ(device.inputRate(), 48000u);
  EXPECT_TRUE(device.attached());
}

// --- reports ---------------------------------------------------------------------------------

TEST(Reports, WrittenReportsAreReadableAndQueuedReportsAnswerReads) {
  DeviceOptions options;
  options.echoReports = true;
  VirtualDevice device(*findModel("r700"), options);
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  // Queued before there is a report, so it has to wait. The echo of the write below completes it,
  // which also shows that a waiting read is served without a tick.
  Request& waiting = host.interrupt(true, {}, 8);
  EXPECT_EQ(waiting.completions, 0);
  Request& write = host.interrupt(false, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(device.writtenReports(), (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
  ASSERT_EQ(waiting.completions, 1) << "the echo answers the waiting read";
  EXPECT_EQ(waiting.buffer, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const std::vector<uint8_t> report{8, 7, 6, 5, 4, 3, 2, 1};
  // Here the report comes first and waits for its reader, the opposite order of the echo above.
  device.queueInputReport(report);
  Request& read = host.interrupt(true, {}, 8);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.buffer, report);
}

// --- clock modes -----------------------------------------------------------------------------

TEST(ClockModes, FastDeliversAsLongAsTheHostKeepsTransfersQueued) {
  DeviceOptions options;
  options.clock = ClockMode::Fast;
  VirtualDevice device(*findModel("r700"), options);
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  struct Cycler {
    VirtualDevice* device;
    platform::UsbRequest request{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 192);
    // Atomic because the device's own clock thread runs the completions while the test thread
    // watches the count.
    std::atomic<int> cycles{0};
    static void done(platform::UsbRequest& r, void* context) {
      auto& self = *static_cast<Cycler*>(context);
      r.urb.bufferLength = uint32_t(self.buffer.size());
      if (++self.cycles < 2000) self.device->submit(r);
    }
  } cycler{&device};
  auto& u = cycler.request.urb;
  u.function = platform::URB_FUNCTION_ISOCH_TRANSFER;
  u.pipe = host.inputPipe;
  u.transferFlags = platform::USBD_TRANSFER_DIRECTION_IN;
  u.buffer = cycler.buffer.data();
  u.bufferLength = 64 * 192;
  u.numberOfPackets = 64;
  for (uint32_t i = 0; i < 64; ++i) u.packets[i].offset = i * 192;
  cycler.request.completion = &Cycler::done;
  cycler.request.completionContext = &cycler;
  ASSERT_EQ(device.submit(cycler.request), STATUS_PENDING);
  // 2000 transfers of 8 ms are 16 s of device time.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The wait ends at the deadline too, so a stalled clock fails the check below and does not hang
  // the test.
  while (cycler.cycles < 2000 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cycler.cycles.load(), 2000);
  // 2000 transfers of 64 packets at one packet a tick need at least 128,000 ticks; the clock may
  // have made more.
  EXPECT_GE(device.counters().ticks, 2000u * 64);
  // The cycler is declared after the device and so is destroyed first. Unplugging before that ends
  // the device's hold on the request and buffer inside it.
  device.unplug();  // nothing of the cycler's stays with the device
}

TEST(ClockSkew, TicksRunFastOrSlowByTheGivenPartsPerMillion) {
  struct Case {
    uint64_t elapsedUs;
    uint32_t ticksPerSecond;
    int32_t ppm;
    uint64_t ticks;
    const char* why;
  } cases[] = {
      {1000000, 8000, 0, 8000, "no skew"},
      {1000000, 8000, +1000, 8008, "1000 ppm fast"},
      {1000000, 8000, -1000, 7992, "1000 ppm slow"},
      {1000000, 1000, +500, 1000, "half a tick is not a tick yet"},
      {2000000, 1000, +500, 2001, "two seconds make it whole"},
      {3600000000ull, 8000, +1000, 28828800, "an hour without overflow"},
      {1000000, 8000, +5000, 8008, "beyond the range: held at 1000 ppm"},
      {1000000, 8000, -5000, 7992, "and at -1000 ppm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(skewedTicks(c.elapsedUs, c.ticksPerSecond, c.ppm), c.ticks);
  }
  // The wake-up time of a tick is the first microsecond at which it is due.
  for (int32_t ppm : {-1000, -137, 0, 250, 1000})
    for (uint64_t tick : {1ull, 8ull, 7993ull, 8008ull, 123457ull}) {
      // The two functions must be inverses with the right rounding. At 1000 ppm slow, tick 1 is
      // due after 125.125 microseconds, so the answer is 126: one microsecond earlier the count is
      // still 0. Rounding down would wake the clock too early.
      const uint64_t us = skewedMicroseconds(tick, 8000, ppm);
      EXPECT_GE(skewedTicks(us, 8000, ppm), tick) << ppm << " ppm, tick " << tick;
      EXPECT_LT(skewedTicks(us - 1, 8000, ppm), tick) << ppm << " ppm, tick " << tick;
    }
}

TEST(ClockSkew, ARealTimeClockRunsAheadOfASlowOne) {
  // Two devices side by side, 1000 ppm fast and 1000 ppm slow: after 4 s the fast one has made
  // 64 ticks more at high speed (8000 a second). The clock thread ticks a millisecond (8 ticks)
  // at a time, so each reading may be a millisecond short.
  using Clock = std::chrono::steady_clock;
  // High speed has 8 ticks a millisecond, hence microseconds times 8 over 1000.
  const auto ticksIn = [](Clock::duration d) {
    return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) * 8 / 1000;
  };
  DeviceOptions fast, slow;
  fast.clock = slow.clock = ClockMode::RealTime;
  fast.clockPpm = kMaxClockPpm;
  slow.clockPpm = kMinClockPpm;
  const Model& model = *findModel("r700");
  // The fast device's clock starts first: whatever the machine takes to make the second device
  // is a head start of up to that many ticks.
  const auto madeFrom = Clock::now();
  VirtualDevice a(model, fast);
  VirtualDevice b(model, slow);
  // The fast device runs while the second is being made. That can only add to its lead, so this
  // value widens the upper bound and not the lower one.
  const int64_t headStart = ticksIn(Clock::now() - madeFrom);
  ASSERT_EQ(a.ticksPerSecond(), 8000u);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // An idle clock sleeps up to kMaxClockSleepMs and counts the ticks in between when it wakes;
  // arming no fault wakes both, so both counts are caught up to a moment inside the window
  // below. A window longer than the 5 ms slept is the scheduler's delay, and widens the bound
  // by the ticks it lasted.
  const auto caughtUpFrom = Clock::now();
  a.failNextInputTransfers(0, STATUS_SUCCESS);
  b.failNextInputTransfers(0, STATUS_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const DeviceCounters ca = a.counters(), cb = b.counters();
  // The 40 ticks are the 5 ms of intended sleep at 8 ticks each. What is left over is delay, and
  // it may move either count, so it widens both bounds.
  const int64_t lateness = std::max<int64_t>(0, ticksIn(Clock::now() - caughtUpFrom) - 40);
  if (ca.clockSlips != 0 || cb.clockSlips != 0) GTEST_SKIP() << "the machine held the clock threads back";
  const int64_t ahead = int64_t(ca.ticks) - int64_t(cb.ticks);
  // The expected lead is 4 s * 8000 * 2000 ppm = 64 ticks. The margin of 24 ticks is three
  // milliseconds, to cover the clock thread's coarse steps.
  EXPECT_GE(ahead, 64 - 24 - lateness);
  EXPECT_LE(ahead, 64 + 24 + headStart + lateness) << "head start " << headStart << ", lateness " << lateness;
}

// A device that plays after another one left may be given that device's loopback store:
// its input hears silence and then what it plays, nothing of the other's.
TEST(Sources, ADeviceMadeAfterOneThatPlayedHearsNothingOfIt) {
  auto play = [](VirtualDevice& device, RawHost& host, uint8_t right) {
    std::vector<uint8_t> bytes(192);
    for (int f = 0; f < 48; ++f) bytes[f * 4 + 2] = right;
    device.setSource(0, Source::loopback(1));
    for (int i = 0; i < 400; ++i) {
      host.iso(false, 1, 192, bytes);
      host.iso(true, 1, 192);
      device.advance(1);
    }
  };
  {
    // The inner scope destroys the first device before the second is made, which is what releases
    // its store for reuse.
    VirtualDevice before(*findModel("fullspeed"));
    RawHost host(before);
    ASSERT_EQ(host.configure(), STATUS_SUCCESS);
    play(before, host, 0x55);  // round the whole store
  }
  EXPECT_GE(detail::keptLoopbackRings(), 1u) << "the store is kept for the next device";
  VirtualDevice device(*findModel("fullspeed"));
  RawHost host(device);
  ASSERT_EQ(host.configure(), STATUS_SUCCESS);
  device.setSource(0, Source::loopback(1));
  std::vector<uint8_t> ramp(192);
  for (int f = 0; f < 48; ++f) ramp[f * 4 + 2] = uint8_t(f + 1);
  // The input's left channel hears the played right one: silence until the path brings the ramp back, then the ramp; never the other device's constant.
  int heard = 0;
  // The same ramp is played in ten consecutive packets, so the input hears it repeat without a gap
  // once the delay has passed.
  for (int i = 0; i < 10; ++i) {
    host.iso(false, 1, 192, ramp);
    Request& in = host.iso(true, 1, 192);
    device.advance(1);
    ASSERT_EQ(in.status, STATUS_SUCCESS);
    for (int f = 0; f < 48; ++f) {
      const int16_t left = int16_t(in.buffer[f * 4] | in.buffer[f * 4 + 1] << 8);
      EXPECT_NE(left, 0x5500) << "transfer " << i << " frame " << f << ": nothing of the device before";
      if (left == 0) {
        EXPECT_EQ(heard, 0) << "transfer " << i << " frame " << f << ": silence only before the ramp";
      } else {
        // The count of frames heard gives the place in the ramp across transfers: frame 48 heard
        // is a 1 again. A skipped or repeated frame, or a value outside 1 to 48, fails here.
        EXPECT_EQ(left, heard % 48 + 1) << "transfer " << i << " frame " << f;
        ++heard;
      }
    }
  }
  // Without this check an input that stayed silent throughout would pass the loop above.
  EXPECT_GT(heard, 0) << "the ramp comes back";
}

}  // namespace
}  // namespace norix::device
