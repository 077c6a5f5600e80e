// The mixing block: what one completed input transfer does to the FIFOs, the level ring and the
// device output, driven directly through processInput on a device context with no bus traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/context.h"
#include "host/ks_host.h"
#include "host/linux_kernel.h"

namespace norix::driver {
namespace {

constexpr char kServiceKey[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";

// A bus that takes nothing: the mixer never talks to the device itself.
class SilentBus final : public platform::UsbBus {
 public:
  // Fails each request on the spot, so no transfer is ever pending on this bus and cancel has
  // nothing to undo.
  NtStatus submit(platform::UsbRequest&) override { return STATUS_UNSUCCESSFUL; }
  void cancel(platform::UsbRequest&) override {}
};

// A copy of one OutPacket. The tests check this copy, so the packet itself can go back to the free
// list at once.
struct Output {
  uint32_t byteCount = 0;
  uint32_t packetCount = 0;
  // Holds every entry of the packet's length array, also those past packetCount, so that a test
  // can check that the unused ones are zero.
  std::array<uint32_t, kOutPacketMaxPackets> lengths{};
  // Capped by popOutput at kMixBufferBytes, so it can be shorter than byteCount says; the tests
  // therefore check byteCount separately.
  std::vector<uint8_t> data;
};

// Copies the samples in the byte order of the machine; samplesOf is the inverse. Two 16-bit
// samples give 4 bytes.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(T));
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for a
  // length of zero.
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

template <typename T>
std::vector<T> samplesOf(const std::vector<uint8_t>& bytes) {
  // The division rounds down, so bytes at the end that do not fill a whole sample are dropped: 7
  // bytes give three 16-bit samples.
  std::vector<T> samples(bytes.size() / sizeof(T));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
  return samples;
}

// One device context in a given layout, as start leaves it, with its streams never started.
class Device {
 public:
  explicit Device(Layout layout) : kernel_(nullptr), ks_(bus_, {"USB\\VID_0416&PID_129B"}, "0001") {
    // A constant counter, installed before entry and add run, so whatever they read from it is the
    // same in every run.
    kernel_.counterHook = [] { return uint64_t(0x5EED); };
    driver_.entry(kernel_, kServiceKey);
    if (DeviceContext::add(driver_, ks_, context_) != STATUS_SUCCESS) context_ = nullptr;
    setLayout(layout);
  }
  // Runs before the members are destroyed, so the context is torn down while the kernel, bus,
  // device and driver it was made with still exist.
  ~Device() { DeviceContext::destroy(context_); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  DeviceContext& operator*() { return *context_; }
  DeviceContext* operator->() { return context_; }
  platform::Kernel& kernel() { return kernel_; }

  // The container width is kept in three places, the context, the ASIO part and the effects, and
  // they must agree on the size of a sample. All are set here from one LayoutInfo; a test that
  // changed the layout field alone would leave them apart.
  void setLayout(Layout layout) {
    const LayoutInfo& info = layoutInfo(layout);
    context_->layout = layout;
    context_->inputChannels = info.inputChannels;
    context_->outputChannels = info.outputChannels;
    context_->containerBits = info.containerBits;
    context_->asio.bits = info.containerBits;
    context_->effects.setSampleMode(info.containerBits == 16);
  }

  // Drops the default routes that the context was added with, so that a test hears just the routes
  // it sets itself.
  void clearRoutes() { context_->routing = RoutingTable{}; }
  // Channels count from 0 here, while the Route tables count from 1 and runRouteCase subtracts the
  // 1. Any non-zero cell means the route is on, so the value 1 carries no gain.
  void route(int destination, int destinationChannel, int source, int sourceChannel) {
    context_->routing.cells[RoutingTable::cellIndex(destination, destinationChannel, source, sourceChannel)] = 1;
  }

  // ASIO connection: open, and started when asked.
  void openAsio(bool started) {
    uint8_t reply[64] = {};
    ASSERT_EQ(context_->asio.open(kernel_, 0, reply, sizeof reply), STATUS_SUCCESS);
    // The first four bytes of the reply to open are the token that start has to be given. They are
    // copied out because a byte buffer need not be aligned for a 32-bit read.
    uint32_t token;
    std::memcpy(&token, reply, 4);
    if (started) {
      ASSERT_EQ(context_->asio.start(token), STATUS_SUCCESS);
    }
  }

  // One input transfer of raw bytes in packets of `packetBytes` (the last one may be shorter).
  void transferBytes(const std::vector<uint8_t>& bytes, uint32_t packetBytes) {
    // Full size and zeroed, so the entries after the last packet are 0; PacketLengthsByTable
    // counts on that when it checks the unused output lengths.
    uint32_t lengths[kOutPacketMaxPackets] = {};
    uint32_t count = 0;
    // Cuts the bytes into packets, the last one taking the rest: 500 bytes in packets of 192 give
    // 192, 192 and 116. The loop stops when the array is full, but the call below still passes the
    // full byte count, so callers pick a packet size that covers the block within the limit.
    for (uint32_t at = 0; at < bytes.size() && count < uint32_t(kOutPacketMaxPackets); at += packetBytes)
      lengths[count++] = std::min<uint32_t>(packetBytes, uint32_t(bytes.size()) - at);
    // The block is handled within this call, so FIFOs, counters and output packets can be checked
    // as soon as it returns.
    context_->processInput(bytes.data(), uint32_t(bytes.size()), lengths, count);
  }
  template <typename T>
  void transfer(const std::vector<T>& samples, uint32_t packetBytes = 192) {
    transferBytes(bytesOf(samples), packetBytes);
  }

  // The oldest queued output packet, given back to the free list.
  std::optional<Output> popOutput() {
    // Taking the packet here stands in for the send that the silent bus does not do; without it
    // the free list runs dry, as NoFreePacketLosesTheOutputOnly shows.
    OutPacket* packet = context_->filledPackets.pop();
    if (packet == nullptr) return std::nullopt;
    Output out;
    out.byteCount = packet->byteCount;
    out.packetCount = packet->packetCount;
    std::copy(std::begin(packet->packetLengths), std::end(packet->packetLengths), out.lengths.begin());
    // The cap keeps the read inside the packet's buffer even if a faulty mixer stored too large a
    // byte count; the test then fails on byteCount instead of crashing.
    out.data.assign(packet->data, packet->data + std::min<uint32_t>(packet->byteCount, kMixBufferBytes));
    // Given back after the copy, because the next block may fill this packet again.
    context_->freePackets.push(packet);
    return out;
  }

  template <typename T>
  void queue(BlockFifo& fifo, const std::vector<T>& samples) {
    // Cases with no data for a FIFO come here with an empty vector, which has no bytes to append.
    if (samples.empty()) return;
    const std::vector<uint8_t> bytes = bytesOf(samples);
    // A failed assertion leaves this helper but not the test that called it, so the test goes on
    // with a FIFO that lacks the data.
    ASSERT_TRUE(fifo.append(bytes.data(), uint32_t(bytes.size())));
  }
  // Everything in the FIFO, which is then empty.
  template <typename T>
  std::vector<T> drain(BlockFifo& fifo) {
    std::vector<uint8_t> bytes(fifo.fill());
    // EXPECT rather than ASSERT, since an ASSERT returns without a value and cannot be used in a
    // function that returns one. An empty FIFO gives a take of 0 bytes, which is expected to
    // succeed.
    EXPECT_TRUE(fifo.take(bytes.data(), uint32_t(bytes.size())));
    return samplesOf<T>(bytes);
  }

 private:
  // Members are destroyed from the bottom up, so the driver goes before the device, bus and kernel
  // it worked with. Keep this order when adding members.
  host::LinuxKernel kernel_;
  SilentBus bus_;
  host::HostKsDevice ks_;
  Driver driver_;
  // Made by DeviceContext::add and given back through DeviceContext::destroy in the destructor.
  // Copying is deleted above because two owners would destroy it twice.
  DeviceContext* context_ = nullptr;
};

// n frames, each the same `frame`.
template <typename T>
std::vector<T> repeatFrame(const std::vector<int64_t>& frame, uint32_t n) {
  // Values are cast to T without a range check, so a case must use values that fit the layout's
  // container. The frame {1, 2} with n = 3 gives 1, 2, 1, 2, 1, 2.
  std::vector<T> samples;
  for (uint32_t k = 0; k < n; ++k)
    for (int64_t s : frame) samples.push_back(T(s));
  return samples;
}

// Every frame of `samples` (channels wide) equals `frame`.
template <typename T>
::testing::AssertionResult everyFrameIs(const std::vector<T>& samples, const std::vector<int64_t>& frame) {
  // The test for an empty frame comes first because the remainder by its size would divide by
  // zero. An empty sample vector passes, so callers that need data check the size on their own.
  if (frame.empty() || samples.size() % frame.size() != 0)
    return ::testing::AssertionFailure() << samples.size() << " samples are not frames of " << frame.size();
  // The message turns the flat index into a place: sample 5 of stereo data is frame 2, counted
  // from 0, and channel 2, counted from 1.
  for (size_t i = 0; i < samples.size(); ++i)
    if (int64_t(samples[i]) != frame[i % frame.size()])
      return ::testing::AssertionFailure() << "frame " << i / frame.size() << " channel " << i % frame.size() + 1
                                           << " is " << int64_t(samples[i]) << ", expected "
                                           << frame[i % frame.size()];
  return ::testing::AssertionSuccess();
}

// The limits are 64-bit so that the tables can negate and add them without overflow. Mixed sums
// are clamped to the range from -kMax to kMax, so the two kMin values can go in as samples but do
// not come out of a sum.
constexpr int64_t kMax16 = 32767;
constexpr int64_t kMin16 = -32768;
constexpr int64_t kMax32 = 2147483647;
constexpr int64_t kMin32 = -2147483647 - 1;

// --- routing and mixing by table -------------------------------------------------------------

struct Route {
  // Destinations are kWinIn, kDeviceOut and kAsioIn; sources are kDeviceIn, kWinOut and kAsioOut.
  // The two sets are numbered separately, each from 0 to 2, so a source constant must not be put
  // here.
  int destination;
  int destinationChannel;  // from 1
  int source;
  int sourceChannel;  // from 1
};

struct RouteCase {
  const char* why;
  Layout layout;
  bool defaultRoutes;         // the table a device is added with; else all zero plus `routes`
  std::vector<Route> routes;
  std::vector<int64_t> deviceIn;               // one input frame, repeated
  // May hold fewer than four entries: a pair without an entry gets nothing queued and plays as
  // silence.
  std::vector<std::vector<int64_t>> pairs;     // stereo frames queued for render pairs 1..
  std::vector<int64_t> asioOut;                // ASIO connected and started when not empty
  // Needs exactly four entries, since runRouteCase reads one for each capture pair without looking
  // at the size.
  std::vector<std::vector<int64_t>> capture;   // expected frames of capture pairs 1-4
  std::vector<int64_t> deviceOut;              // expected device output frame
  // Looked at when asioOut is not empty; otherwise the case leaves it empty and nothing compares
  // it.
  std::vector<int64_t> asioIn;                 // expected "ASIO IN" frame (when connected)
};

// Prepares routes and FIFOs, sends one block and compares everything that came out. T must have
// the container size of the case's layout, since samples are packed and unpacked as T.
template <typename T>
void runRouteCase(const RouteCase& c) {
  SCOPED_TRACE(c.why);
  // With 16-bit stereo input, 48 frames are 192 bytes, which is one packet of the default size.
  // With eight 32-bit channels they are 1536 bytes, or eight packets.
  constexpr uint32_t n = 48;
  Device device(c.layout);
  if (!c.defaultRoutes) device.clearRoutes();
  for (const Route& r : c.routes)
    device.route(r.destination, r.destinationChannel - 1, r.source, r.sourceChannel - 1);
  for (size_t p = 0; p < c.pairs.size(); ++p) device.queue(device->renderFifos[p], repeatFrame<T>(c.pairs[p], n));
  if (!c.asioOut.empty()) {
    device.openAsio(true);
    device.queue(device->asio.playbackFifo(), repeatFrame<T>(c.asioOut, n));
  }

  device.transfer(repeatFrame<T>(c.deviceIn, n));

  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("capture pair " + std::to_string(p + 1));
    const std::vector<T> captured = device.drain<T>(device->captureFifos[p]);
    // A silent pair is still expected to receive a full block of zeros. The size is checked
    // because everyFrameIs would accept an empty result.
    EXPECT_EQ(captured.size(), 2 * n);
    EXPECT_TRUE(everyFrameIs(captured, c.capture[size_t(p)]));
  }
  const std::optional<Output> out = device.popOutput();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->byteCount, n * c.deviceOut.size() * sizeof(T));
  EXPECT_TRUE(everyFrameIs(samplesOf<T>(out->data), c.deviceOut));
  if (!c.asioOut.empty()) {
    const std::vector<T> asioIn = device.drain<T>(device->asio.captureFifo());
    EXPECT_EQ(asioIn.size(), 8 * n);
    EXPECT_TRUE(everyFrameIs(asioIn, c.asioIn));
  }
  // A whole block is taken from a render pair whether or not a route uses it: the all-zero table
  // case queues two pairs, hears neither and still expects both to be empty.
  for (int p = 0; p < 4; ++p) EXPECT_EQ(device->renderFifos[p].fill(), 0u) << "render pair " << p + 1;
}

const std::vector<int64_t> kSilentPair = {0, 0};
const std::vector<std::vector<int64_t>> kSilentCapture = {kSilentPair, kSilentPair, kSilentPair, kSilentPair};

// The routes of the ordering cases are listed out of mixing order on purpose, as the table and not
// the list decides. For DI1 = 30000, WO1 = 30000 and DI2 = -30000 the sum clips at 32767 and ends
// at 2767; adding DI2 before WO1 would give 30000. The ASIO case works the same way, with -30000
// added last.
TEST(MixerRouting, SixteenBitCasesByTable) {
  const RouteCase cases[] = {
      {"default routes: device inputs 1-2 on capture pair 1, render pairs 1 and 2 summed onto the outputs",
       Layout::TwoByTwo, true, {}, {1000, -2000}, {{300, -400}, {20, 50}, {7, 7}, {9, 9}}, {},
       {{1000, -2000}, kSilentPair, kSilentPair, kSilentPair}, {320, -350}, {}},
      {"an all-zero table is silence everywhere, and the device still gets its packet", Layout::TwoByTwo, false, {},
       {1000, -2000}, {{300, -400}, {20, 50}}, {}, kSilentCapture, {0, 0}, {}},
      {"two full-scale positive sources saturate to 32767", Layout::TwoByTwo, false,
       {{kWinIn, 1, kDeviceIn, 1}, {kWinIn, 1, kDeviceIn, 2},
        {kDeviceOut, 2, kWinOut, 1}, {kDeviceOut, 2, kWinOut, 2}},
       {kMax16, kMax16}, {{kMax16, kMax16}}, {},
       {{kMax16, 0}, kSilentPair, kSilentPair, kSilentPair}, {0, kMax16}, {}},
      {"two full-scale negative sources saturate to -32767, never -32768", Layout::TwoByTwo, false,
       {{kWinIn, 1, kDeviceIn, 1}, {kWinIn, 1, kDeviceIn, 2},
        {kDeviceOut, 1, kWinOut, 1}, {kDeviceOut, 1, kWinOut, 2}},
       {kMin16, kMin16}, {{kMin16, kMin16}}, {},
       {{-kMax16, 0}, kSilentPair, kSilentPair, kSilentPair}, {-kMax16, 0}, {}},
      {"one routed source of -32768 arrives as -32767", Layout::TwoByTwo, false, {{kWinIn, 2, kDeviceIn, 1}},
       {kMin16, 5}, {}, {}, {{0, -kMax16}, kSilentPair, kSilentPair, kSilentPair}, {0, 0}, {}},
      {"the clamp follows every addition: 30000 + 30000 - 30000 is 2767, not 30000", Layout::FourByTwo, false,
       {{kWinIn, 1, kDeviceIn, 1}, {kWinIn, 1, kDeviceIn, 2}, {kWinIn, 1, kDeviceIn, 3}},
       {30000, 30000, -30000, 0}, {}, {}, {{2767, 0}, kSilentPair, kSilentPair, kSilentPair}, {0, 0}, {}},
      {"source channel 1 of every source before channel 2: DI1 + WO1 clip before DI2 is added", Layout::FourByTwo,
       false, {{kWinIn, 1, kDeviceIn, 2}, {kWinIn, 1, kWinOut, 1}, {kWinIn, 1, kDeviceIn, 1}},
       {30000, -30000, 0, 0}, {{30000, 0}}, {}, {{2767, 0}, kSilentPair, kSilentPair, kSilentPair}, {0, 0}, {}},
      {"within one source channel, ASIO OUT comes after DEVICE IN and WIN OUT", Layout::TwoByTwo, false,
       {{kWinIn, 3, kAsioOut, 1}, {kWinIn, 3, kWinOut, 1}, {kWinIn, 3, kDeviceIn, 1}}, {30000, 0}, {{30000, 0}},
       {-30000, 0, 0, 0, 0, 0, 0, 0}, {kSilentPair, {2767, 0}, kSilentPair, kSilentPair}, {0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"ASIO OUT feeds Windows capture and the device feeds ASIO IN while ASIO is started", Layout::FourByTwo, false,
       {{kWinIn, 8, kAsioOut, 3}, {kAsioIn, 1, kDeviceIn, 4}, {kAsioIn, 8, kDeviceIn, 1}, {kAsioIn, 8, kAsioOut, 8},
        {kDeviceOut, 1, kAsioOut, 1}},
       {11, 0, 0, 44}, {}, {100, 0, 300, 0, 0, 0, 0, 800},
       {kSilentPair, kSilentPair, kSilentPair, {0, 300}}, {100, 0}, {44, 0, 0, 0, 0, 0, 0, 811}},
      {"routes from device inputs the layout does not have add silence", Layout::TwoByTwo, false,
       {{kWinIn, 1, kDeviceIn, 1}, {kWinIn, 1, kDeviceIn, 5}, {kWinIn, 2, kDeviceIn, 8}}, {123, 456}, {}, {},
       {{123, 0}, kSilentPair, kSilentPair, kSilentPair}, {0, 0}, {}},
      {"render pairs 3 and 4 reach capture pairs 3 and 4", Layout::TwoByTwo, false,
       {{kWinIn, 5, kWinOut, 5}, {kWinIn, 6, kWinOut, 6}, {kWinIn, 7, kWinOut, 8}, {kWinIn, 8, kWinOut, 7}}, {1, 2},
       {{1, 1}, {2, 2}, {-5, 6}, {-7, 8}}, {}, {kSilentPair, kSilentPair, {-5, 6}, {8, -7}}, {0, 0}, {}},
  };
  // Each case builds its own Device, so no route, queued sample or counter carries over to the
  // next one.
  for (const RouteCase& c : cases) runRouteCase<int16_t>(c);
}

TEST(MixerRouting, ThirtyTwoBitCasesByTable) {
  // Every channel has a different value, so a swapped or shifted channel shows up as a wrong
  // number.
  const std::vector<int64_t> eight = {1 << 20, -(1 << 21), 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8};
  // In the clamp case 2000000000 + 2000000000 does not fit 32 bits. It must stop at 2147483647,
  // and subtracting 2000000000 then leaves 147483647; a sum that wrapped or was clamped once at
  // the end would give another value.
  const RouteCase cases[] = {
      {"default routes in the 8-channel layout: outputs 3-8 stay silent", Layout::EightByEight, true, {}, eight,
       {{1 << 24, -(1 << 24)}, {1 << 8, 1 << 9}, {5, 5}, {6, 6}}, {},
       {{1 << 20, -(1 << 21)}, kSilentPair, kSilentPair, kSilentPair},
       {(1 << 24) + (1 << 8), -(1 << 24) + (1 << 9), 0, 0, 0, 0, 0, 0}, {}},
      {"two full-scale positive 32-bit sources saturate to 2147483647", Layout::EightByEight, false,
       {{kDeviceOut, 8, kDeviceIn, 7}, {kDeviceOut, 8, kDeviceIn, 8}}, {0, 0, 0, 0, 0, 0, kMax32, kMax32}, {}, {},
       kSilentCapture, {0, 0, 0, 0, 0, 0, 0, kMax32}, {}},
      {"two full-scale negative 32-bit sources saturate to -2147483647", Layout::SixBySix, false,
       {{kWinIn, 2, kDeviceIn, 6}, {kWinIn, 2, kWinOut, 2}}, {0, 0, 0, 0, 0, kMin32}, {{0, kMin32}}, {},
       {{0, -kMax32}, kSilentPair, kSilentPair, kSilentPair}, {0, 0, 0, 0, 0, 0}, {}},
      {"the 32-bit clamp follows every addition too", Layout::SixBySix, false,
       {{kDeviceOut, 6, kDeviceIn, 1}, {kDeviceOut, 6, kDeviceIn, 2}, {kDeviceOut, 6, kDeviceIn, 3}},
       {2000000000, 2000000000, -2000000000, 0, 0, 0}, {}, {}, kSilentCapture, {0, 0, 0, 0, 0, 147483647}, {}},
      {"the 6-channel layout sends 6 outputs: a route to output 7 goes nowhere", Layout::SixBySix, false,
       {{kDeviceOut, 7, kDeviceIn, 1}, {kDeviceOut, 6, kDeviceIn, 1}}, {42, 0, 0, 0, 0, 0}, {}, {}, kSilentCapture,
       {0, 0, 0, 0, 0, 42}, {}},
      {"ASIO carries 32-bit containers unchanged", Layout::EightByEight, false,
       {{kAsioIn, 1, kDeviceIn, 1}, {kDeviceOut, 3, kAsioOut, 2}}, eight, {}, {0, -(1 << 30), 0, 0, 0, 0, 0, 0},
       kSilentCapture, {0, 0, -(1 << 30), 0, 0, 0, 0, 0}, {1 << 20, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const RouteCase& c : cases) runRouteCase<int32_t>(c);
}

// --- volumes and the level ring --------------------------------------------------------------

struct VolumeCase {
  const char* why;
  Layout layout;
  // Percentages. Below 100 the sample is scaled, while 100 skips the scaling and with it the clamp
  // that goes along.
  int32_t mic, music, rec;
  int64_t deviceIn1, deviceIn2, render1, render2;
  // Default routes plus device input 1 to capture channel 3 (unscaled by the rec volume) and
  // render pair 2 to capture channel 4.
  int64_t capture1, capture2, capture3, capture4;
  // Render pair 1 is scaled by the music volume before the sum, render pair 2 is not, and device
  // input is not part of it under the default routes.
  int64_t deviceOut1;  // render pair 1 left + render pair 2 left
};

// Keeps the default routes and adds two, so one block shows each volume next to a path that it
// must leave alone.
template <typename T>
void runVolumeCase(const VolumeCase& c) {
  SCOPED_TRACE(c.why);
  constexpr uint32_t n = 16;
  Device device(c.layout);
  device->micVolume = c.mic;
  device->musicVolume = c.music;
  device->recVolume = c.rec;
  // Channels count from 0 here: capture channel 3 takes device input 1 after the mic volume but
  // outside capture pair 1, which is what tells the mic volume from the rec volume.
  device.route(kWinIn, 2, kDeviceIn, 0);
  // Source channel 2, counted from 0, is the left channel of render pair 2.
  device.route(kWinIn, 3, kWinOut, 2);
  const uint32_t inputs = uint32_t(layoutInfo(c.layout).inputChannels);
  std::vector<int64_t> frame(inputs, 0);
  frame[0] = c.deviceIn1;
  frame[1] = c.deviceIn2;
  device.queue(device->renderFifos[0], repeatFrame<T>({c.render1, c.render1}, n));
  device.queue(device->renderFifos[1], repeatFrame<T>({c.render2, c.render2}, n));
  device.transfer(repeatFrame<T>(frame, n));
  EXPECT_TRUE(everyFrameIs(device.drain<T>(device->captureFifos[0]), {c.capture1, c.capture2}));
  EXPECT_TRUE(everyFrameIs(device.drain<T>(device->captureFifos[1]), {c.capture3, c.capture4}));
  const std::optional<Output> out = device.popOutput();
  ASSERT_TRUE(out.has_value());
  const std::vector<T> samples = samplesOf<T>(out->data);
  // Stops before samples[0] would read from an empty vector.
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(int64_t(samples[0]), c.deviceOut1);
}

TEST(MixerVolumes, CasesByTable) {
  // Scaling is sample times volume divided by 100, cut toward zero: -1001 * 50 / 100 is -500,
  // where rounding down would give -501. In the last case 20000 becomes 10000 by the mic volume,
  // which capture channel 3 shows, and then 5000 by the rec volume on channel 1. Render 3001
  // becomes 1500, and adding -3 gives 1497.
  const VolumeCase sixteen[] = {
      {"mic volume 50 halves 1001 to 500 and -1001 to -500", Layout::TwoByTwo, 50, 100, 100, 1001, -1001, 0, 0, 500,
       -500, 500, 0, 0},
      {"mic volume 0 silences device inputs 1 and 2", Layout::TwoByTwo, 0, 100, 100, 30000, -30000, 0, 0, 0, 0, 0, 0,
       0},
      {"mic volume 99 truncates toward zero", Layout::TwoByTwo, 99, 100, 100, -32768, 101, 0, 0, -32440, 99, -32440,
       0, 0},
      {"rec volume scales capture pair 1 only", Layout::TwoByTwo, 100, 100, 33, 1000, -1000, 0, 7, 330, -330, 1000, 7,
       7},
      {"music volume scales render pair 1 only", Layout::TwoByTwo, 100, 25, 100, 0, 0, 1003, 1000, 0, 0, 0, 1000,
       250 + 1000},
      {"all three at once in layout 4", Layout::FourByTwo, 50, 50, 50, 20000, 4000, 3001, -3, 5000, 1000, 10000, -3,
       1500 - 3},
  };
  for (const VolumeCase& c : sixteen) runVolumeCase<int16_t>(c);
  // All three volumes are 0, so if any of them were applied to 32-bit samples, a value expected
  // unchanged would turn to silence.
  const VolumeCase wide[] = {
      {"the 32-bit layouts apply no volume", Layout::EightByEight, 0, 0, 0, 1 << 28, -(1 << 28), 5 << 20, 7, 1 << 28,
       -(1 << 28), 1 << 28, 7, (5 << 20) + 7},
  };
  for (const VolumeCase& c : wide) runVolumeCase<int32_t>(c);
}

struct LevelCase {
  const char* why;
  Layout layout;
  bool dodge;
  int32_t mic;
  int64_t sample;          // every sample of device input channel 1
  // Without a value the ring must be untouched: the write index stays 0 and the first entry stays
  // 0.
  std::optional<int64_t> level;  // the ring entry written, or none
};

TEST(MixerLevels, CasesByTable) {
  // The values 1638 and 1639 lie on either side of 5 percent of 32768, which is 1638.4, and the
  // level steps from 80 to 100 between them. The first case gets its 1639 from 3278 * 50 / 100, so
  // measuring before the volume would give a higher level.
  const LevelCase cases[] = {
      {"the level is measured after the mic volume: 3278 at 50 % is a mean of 1639, level 100", Layout::TwoByTwo,
       true, 50, 3278, 100},
      {"mean 1638 gives level 80", Layout::FourByTwo, true, 100, -1638, 80},
      {"volume 100 skips scaling, so -32768 counts as full scale (level 2000)", Layout::TwoByTwo, true, 100, -32768,
       2000},
      {"dodge off measures nothing", Layout::TwoByTwo, false, 100, 20000, std::nullopt},
      {"a 32-bit layout never writes the ring", Layout::EightByEight, true, 100, 1 << 30, std::nullopt},
      {"the 6-channel layout neither", Layout::SixBySix, true, 100, -(1 << 30), std::nullopt},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.why);
    Device device(c.layout);
    device->dodge = c.dodge ? 1 : 0;
    device->micVolume = c.mic;
    const uint32_t inputs = uint32_t(layoutInfo(c.layout).inputChannels);
    std::vector<int64_t> frame(inputs, 0);
    frame[0] = c.sample;
    if (layoutInfo(c.layout).containerBits == 16)
      device.transfer(repeatFrame<int16_t>(frame, 192));
    else
      device.transfer(repeatFrame<int32_t>(frame, 192));
    const LevelRing& ring = device->effects.levelRing();
    // One transfer writes at most one entry, so the index is 1 after a measured block.
    EXPECT_EQ(ring.writeIndex, c.level ? 1u : 0u);
    EXPECT_EQ(ring.entries[0].load(), c.level.value_or(0));
  }
}

// --- FIFO shortages and marks ------------------------------------------------------------------

TEST(MixerShortages, RenderPairShortOfABlockStaysSilentAndKeepsItsData) {
  constexpr uint32_t n = 48;
  Device device(Layout::TwoByTwo);
  // Half a block on pair 1, one block and 4 bytes on pair 2.
  device.queue(device->renderFifos[0], repeatFrame<int16_t>({1000, 2000}, n / 2));
  // 49 frames of 4 bytes are 196 bytes. The block takes 192 and the last frame stays for later.
  device.queue(device->renderFifos[1], repeatFrame<int16_t>({30, 40}, n + 1));
  device.transfer(repeatFrame<int16_t>({0, 0}, n));
  // Half a block is 24 frames or 96 bytes. None of it is taken, since a pair gives either a whole
  // block or silence.
  EXPECT_EQ(device->renderFifos[0].fill(), n * 2);
  EXPECT_EQ(device->renderFifos[1].fill(), 4u);
  std::optional<Output> out = device.popOutput();
  ASSERT_TRUE(out.has_value());
  // Pair 1 adds nothing to the sum, so its waiting 1000 and 2000 must not show here.
  EXPECT_TRUE(everyFrameIs(samplesOf<int16_t>(out->data), {30, 40}));

  // With the other half queued, pair 1 plays its whole block next time; now pair 2 is short.
  device.queue(device->renderFifos[0], repeatFrame<int16_t>({1000, 2000}, n / 2));
  // The two halves of pair 1 now make exactly 192 bytes. Pair 2 has 4 bytes left, so it is silent
  // and keeps them.
  device.transfer(repeatFrame<int16_t>({0, 0}, n));
  EXPECT_EQ(device->renderFifos[0].fill(), 0u);
  EXPECT_EQ(device->renderFifos[1].fill(), 4u);
  out = device.popOutput();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->byteCount, n * 4);
  EXPECT_TRUE(everyFrameIs(samplesOf<int16_t>(out->data), {1000, 2000}));
}

struct AsioCase {
  const char* why;
  // The connection has two steps; started without open is not a state that openAsio can produce.
  bool open, started;
  uint32_t queuedFrames;         // queued on the playback FIFO before the block
  uint32_t playbackLeftFrames;   // still queued after the block
  bool captureAppended;
  int64_t capturedOnWinIn1;      // "ASIO OUT" channel 1 routed to capture channel 1
};

TEST(MixerAsio, MarksByTable) {
  constexpr uint32_t n = 48;
  const AsioCase cases[] = {
      {"no connection: the mixer neither takes nor produces ASIO data", false, false, n, n, false, 0},
      {"open but not started: ASIO OUT is silent and nothing is appended", true, false, n, n, false, 0},
      {"open and started: one block taken, one block appended", true, true, n + 3, 3, true, 777},
      {"started with less than a block queued: silence, the data stays, capture still appended", true, true, n - 1,
       n - 1, true, 0},
  };
  for (const AsioCase& c : cases) {
    SCOPED_TRACE(c.why);
    Device device(Layout::TwoByTwo);
    device.clearRoutes();
    // Three routes watch three paths in one block: ASIO playback to capture channel 1, device
    // input 1 to capture channel 2, and device input 2 to ASIO IN channel 5. The 5 on capture
    // channel 2 shows that the device path works whatever state ASIO is in.
    device.route(kWinIn, 0, kAsioOut, 0);
    device.route(kWinIn, 1, kDeviceIn, 0);
    device.route(kAsioIn, 4, kDeviceIn, 1);
    if (c.open) device.openAsio(c.started);
    // Filled directly, even with no connection, to show that the mixer leaves the data alone then.
    device.queue(device->asio.playbackFifo(), repeatFrame<int16_t>({777, 0, 0, 0, 0, 0, 0, 0}, c.queuedFrames));
    device.transfer(repeatFrame<int16_t>({5, 6}, n));
    // An ASIO frame is eight 16-bit channels, so 16 bytes.
    EXPECT_EQ(device->asio.playbackFifo().fill(), c.playbackLeftFrames * 16);
    const std::vector<int16_t> captured = device.drain<int16_t>(device->asio.captureFifo());
    if (c.captureAppended) {
      EXPECT_EQ(captured.size(), 8 * n);
      EXPECT_TRUE(everyFrameIs(captured, {0, 0, 0, 0, 6, 0, 0, 0}));
    } else {
      EXPECT_TRUE(captured.empty());
    }
    EXPECT_TRUE(everyFrameIs(device.drain<int16_t>(device->captureFifos[0]), {c.capturedOnWinIn1, 5}));
  }
}

TEST(MixerShortages, FullCaptureFifosLoseWholeBlocks) {
  constexpr uint32_t n = 48;
  Device device(Layout::TwoByTwo);
  device.openAsio(true);
  // Capture pair 2 and the ASIO capture FIFO are one byte short of room for a block.
  const std::vector<uint8_t> fillPair(kEndpointFifoBytes - n * 4 + 1, 0xAB);
  ASSERT_TRUE(device->captureFifos[1].append(fillPair.data(), uint32_t(fillPair.size())));
  const std::vector<uint8_t> fillAsio(kAsioFifoBytes - n * 16 + 1, 0xCD);
  ASSERT_TRUE(device->asio.captureFifo().append(fillAsio.data(), uint32_t(fillAsio.size())));
  device.transfer(repeatFrame<int16_t>({5, 6}, n));
  EXPECT_EQ(device->captureFifos[0].fill(), n * 4);
  // The fill is unchanged, so the block was dropped whole. A part of it would shift the channels
  // of everything read after it.
  EXPECT_EQ(device->captureFifos[1].fill(), fillPair.size());
  // Pairs 1 and 3 still get their blocks: a full FIFO does not hold up the others.
  EXPECT_EQ(device->captureFifos[2].fill(), n * 4);
  EXPECT_EQ(device->asio.captureFifo().fill(), fillAsio.size());
}

// --- device output packets -------------------------------------------------------------------

struct PacketCase {
  const char* why;
  Layout layout;
  uint32_t inputPacketBytes;
  uint32_t packets;
  uint32_t outputPacketBytes;
};

// Lengths are scaled by frame size: in layout 4 an input frame has 8 bytes and an output frame 4,
// so 384 bytes or 48 frames become 192. In layout 3 a frame has 32 bytes both ways, so 384 bytes
// are 12 frames and stay 384.
TEST(MixerOutput, PacketLengthsByTable) {
  const PacketCase cases[] = {
      {"layout 1: stereo in, stereo out, lengths unchanged", Layout::TwoByTwo, 192, 8, 192},
      {"layout 4: a 384-byte input packet becomes a 192-byte output packet", Layout::FourByTwo, 384, 8, 192},
      {"layout 2: lengths unchanged", Layout::SixBySix, 288, 4, 288},
      {"layout 3 at 96000 Hz and 8 ms: 64 packets of 12 frames", Layout::EightByEight, 384, 64, 384},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.why);
    Device device(c.layout);
    const uint32_t bytes = c.inputPacketBytes * c.packets;
    device.transferBytes(std::vector<uint8_t>(bytes, 0), c.inputPacketBytes);
    const std::optional<Output> out = device.popOutput();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->packetCount, c.packets);
    EXPECT_EQ(out->byteCount, c.outputPacketBytes * c.packets);
    for (uint32_t i = 0; i < uint32_t(kOutPacketMaxPackets); ++i)
      EXPECT_EQ(out->lengths[i], i < c.packets ? c.outputPacketBytes : 0u) << "packet " << i;
    // These are ordinary shapes, up to 64 packets in one block, and must not be counted as
    // malformed.
    EXPECT_EQ(device->malformedInputs.load(), 0u);
  }
}

TEST(MixerOutput, NoFreePacketLosesTheOutputOnly) {
  constexpr uint32_t n = 48;
  Device device(Layout::TwoByTwo);
  device.queue(device->renderFifos[0], repeatFrame<int16_t>({9, 9}, 3 * n));
  // Both packets of the free list are filled and nobody sends them.
  device.transfer(repeatFrame<int16_t>({1, 2}, n));
  device.transfer(repeatFrame<int16_t>({1, 2}, n));
  device.transfer(repeatFrame<int16_t>({1, 2}, n));
  // The first two blocks used up the free list, so the third finds no packet and its output is
  // lost.
  EXPECT_EQ(device->droppedBlocks.load(), 1u);
  EXPECT_EQ(device->inputTransfers.load(), 3u);
  EXPECT_EQ(device->filledPackets.count(), 2u);
  EXPECT_EQ(device->captureFifos[0].fill(), 3 * n * 4);  // capture goes on
  EXPECT_EQ(device->renderFifos[0].fill(), 0u);          // and so does playback
  // popOutput puts its packet back on the free list, so the next block can be sent: the drop count
  // stays at 1 and two packets are filled again.
  ASSERT_TRUE(device.popOutput().has_value());
  device.transfer(repeatFrame<int16_t>({1, 2}, n));
  EXPECT_EQ(device->droppedBlocks.load(), 1u);
  EXPECT_EQ(device->filledPackets.count(), 2u);
}

// --- transfers that do not make sense ----------------------------------------------------------

struct HostileCase {
  const char* why;
  Layout layout;
  uint32_t bytes;
  uint32_t packetCount;
  uint32_t packetLength;  // of the first packetCount entries (at most 128); the rest are 0
  // Whole frames in the transfer, limited to what a mixing buffer holds; captured, played and sent
  // amounts must all follow this one number.
  uint32_t expectedFrames;
  uint32_t expectedPacketCount;
};

TEST(MixerHostileInput, ClampedAndCountedByTable) {
  // A mixing buffer is eight channels wide in every layout, so the same 30720 bytes hold 960
  // frames of 32-bit or 1920 frames of 16-bit samples. The first case brings 40000 / 32 = 1250
  // frames and is cut to 960. In the partial case 100 / 32 gives 3 frames, and 4 bytes are left
  // over.
  const HostileCase cases[] = {
      {"more 32-bit frames than a mixing buffer holds: 960 frames", Layout::EightByEight, 40000, 64, 625, 960, 64},
      {"more 16-bit frames than a mixing buffer holds: 1920 frames", Layout::TwoByTwo, 1 << 16, 64, 1024, 1920, 64},
      {"a trailing partial frame is not sent", Layout::EightByEight, 100, 1, 96, 3, 1},
      {"more than 128 packets", Layout::TwoByTwo, 128 * 4, 1000, 4, 128, 128},
      {"packet lengths claiming more than the transfer holds", Layout::SixBySix, 240, 2, 4096, 10, 2},
      {"lengths that overflow 32 bits when scaled", Layout::FourByTwo, 64, 1, 0xFFFFFFF0u, 8, 1},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.why);
    Device device(c.layout);
    const LayoutInfo& info = layoutInfo(c.layout);
    const uint32_t sampleBytes = uint32_t(info.containerBits) / 8;
    const uint32_t outChannels = info.containerBits == 16 ? 2 : uint32_t(info.outputChannels);
    std::vector<uint8_t> data(c.bytes, 0x11);
    uint32_t lengths[kOutPacketMaxPackets] = {};
    // The count passed on may be 1000, but the array has just kOutPacketMaxPackets entries, so the
    // fill stops there.
    std::fill_n(lengths, std::min<uint32_t>(c.packetCount, kOutPacketMaxPackets), c.packetLength);
    // A full FIFO of silence makes sure that even the largest clamped block can be taken, so the
    // fill check below measures the clamped size.
    device.queue(device->renderFifos[0], std::vector<uint8_t>(kEndpointFifoBytes, 0));
    device->processInput(data.data(), c.bytes, lengths, c.packetCount);
    EXPECT_EQ(device->malformedInputs.load(), 1u);
    const std::optional<Output> out = device.popOutput();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->byteCount, c.expectedFrames * outChannels * sampleBytes);
    EXPECT_EQ(out->packetCount, c.expectedPacketCount);
    // Summed in 64 bits, since huge lengths that slipped through could wrap a 32-bit sum round to
    // a small, passing value.
    uint64_t sum = 0;
    for (uint32_t length : out->lengths) sum += length;
    // The packets may describe less than the block but not more, or the sender would read past the
    // data.
    EXPECT_LE(sum, out->byteCount);
    EXPECT_EQ(device->captureFifos[0].fill(), c.expectedFrames * 2 * sampleBytes);
    EXPECT_EQ(device->renderFifos[0].fill(), kEndpointFifoBytes - c.expectedFrames * 2 * sampleBytes);
  }
}

// --- against a direct reading of the algorithm -----------------------------------------------

// The block algorithm written the plain way, for this test alone: interleaved 8-channel frames
// in 64-bit arithmetic, the full 3 x 8 x 8 x 3 walk of the table, the clamp after each addition.
template <typename T>
struct ReferenceBlock {
  uint32_t n = 0, inputs = 2, outputs = 2;
  RoutingTable table;
  int32_t mic = 100, music = 100, rec = 100;
  std::vector<T> input;                          // n × inputs
  // Decided by the caller: a pair that had less than a whole block queued is left without a value
  // and stays silent.
  std::array<std::optional<std::vector<T>>, 4> pairs;  // taken blocks (n × 2), or silent
  bool asioActive = false;
  std::optional<std::vector<T>> asioOut;         // taken block (n × 8), or silent

  std::array<std::vector<T>, 4> capture;
  std::vector<T> asioIn;
  std::vector<T> deviceOut;

  // Volumes apply to 16-bit samples alone, and this flag also fixes the device output at two
  // channels.
  static constexpr bool kSixteen = sizeof(T) == 2;
  static int64_t clampSum(int64_t v) {
    // The range is symmetric, so a single source of -32768 comes out as -32767 once it has been
    // added to zero.
    const int64_t top = std::numeric_limits<T>::max();
    return std::clamp(v, -top, top);
  }
  static int64_t scale(int64_t s, int32_t volume) {
    // Used for 16-bit samples, where the largest product, 32768 * 100, fits easily in 32 bits.
    int32_t v = int32_t(s) * volume;
    if (v != 0) v /= 100;
    return std::clamp(v, -32767, 32767);
  }

  void run() {
    // All buffers are eight channels wide and start at zero, so a route from a device input the
    // layout lacks, or from a pair without a block, adds silence and needs no special case.
    std::vector<int64_t> src[3], dst[3];
    for (auto& s : src) s.assign(size_t(n) * 8, 0);
    for (auto& d : dst) d.assign(size_t(n) * 8, 0);
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t c = 0; c < inputs; ++c) {
        int64_t s = input[k * inputs + c];
        // Scaled on the way in, so every destination of device inputs 1 and 2 hears the mic
        // volume.
        if (kSixteen && c < 2 && mic < 100) s = scale(s, mic);
        src[kDeviceIn][k * 8 + c] = s;
      }
    if (asioActive && asioOut)
      for (uint32_t i = 0; i < n * 8; ++i) src[kAsioOut][i] = (*asioOut)[i];
    for (uint32_t p = 0; p < 4; ++p) {
      if (!pairs[p]) continue;
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < 2; ++c) {
          int64_t s = (*pairs[p])[k * 2 + c];
          if (kSixteen && p == 0 && music < 100) s = scale(s, music);
          // Pair p takes columns 2p and 2p + 1, so the left channel of the third pair lands in
          // column 4.
          src[kWinOut][k * 8 + 2 * p + c] = s;
        }
    }
    // The source loop is the innermost, so channel 1 of all three sources is added before channel
    // 2 of any. The order counts because each addition is clamped, and clamped sums depend on
    // their order.
    const int order[3] = {kDeviceIn, kWinOut, kAsioOut};
    for (int d = 0; d < 3; ++d)
      for (int dc = 0; dc < 8; ++dc)
        for (int sc = 0; sc < 8; ++sc)
          for (int s : order) {
            if (table.cells[RoutingTable::cellIndex(d, dc, s, sc)] == 0) continue;
            for (uint32_t k = 0; k < n; ++k) {
              int64_t& v = dst[d][k * 8 + uint32_t(dc)];
              // Clamped after each addition, not once at the end; this is the behaviour that
              // faster mixing loops must reproduce exactly.
              v = clampSum(v + src[s][k * 8 + uint32_t(sc)]);
            }
          }
    asioIn.clear();
    if (asioActive)
      for (int64_t v : dst[kAsioIn]) asioIn.push_back(T(v));
    for (uint32_t p = 0; p < 4; ++p) {
      capture[p].clear();
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < 2; ++c) {
          int64_t v = dst[kWinIn][k * 8 + 2 * p + c];
          // Applied after the mix to the value being captured, so the other capture pairs and
          // destinations are not affected.
          if (kSixteen && p == 0 && rec < 100) v = scale(v, rec);
          capture[p].push_back(T(v));
        }
    }
    deviceOut.clear();
    const uint32_t sent = kSixteen ? 2 : outputs;
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t c = 0; c < sent; ++c) deviceOut.push_back(T(dst[kDeviceOut][k * 8 + c]));
  }
};

// Samples that clip often: full scale, the lowest value, near full scale, and anything.
template <typename T>
T loudSample(std::mt19937& random) {
  constexpr int64_t top = std::numeric_limits<T>::max();
  switch (random() % 6) {
    case 0: return T(top);
    // One below the clamp range, so it checks that the negative limit is -top and not the lowest
    // value of the type.
    case 1: return std::numeric_limits<T>::min();
    case 2: return T(int64_t(random() % 1000) - 500);
    case 3: return T(top - int64_t(random() % (top / 2)));
    case 4: return T(-top + int64_t(random() % (top / 2)));
    // Spreads over -top to top. The modulus 2 * top + 1 is 65535 or 4294967295, so it still fits
    // 32 bits.
    default: return T(int64_t(random() % uint32_t(2 * top + 1)) - top);
  }
}

// Feeds the same random table, volumes and signals to a real device and to ReferenceBlock, then
// compares every output and what is left in the render FIFOs. The seed is in the trace, so a
// failing sequence can be run again.
template <typename T>
void compareWithReference(Layout layout, uint32_t seed) {
  SCOPED_TRACE("layout " + std::to_string(int(layout)) + ", seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Device device(layout);
  const LayoutInfo& info = layoutInfo(layout);
  constexpr uint32_t kMaxFrames = kMixBufferBytes / (8 * sizeof(T));
  // Includes an empty block, sizes next to 48 and 64 where a loop over several samples at a time
  // has to deal with a remainder, and the largest block, 1920 frames of 16-bit or 960 of 32-bit
  // samples.
  const uint32_t frameCounts[] = {0, 1, 5, 47, 48, 63, 64, 65, 192, 383, 768, kMaxFrames};
  const double densities[] = {0.0, 0.05, 0.3, 1.0};
  // 100 is listed twice so that the path without scaling comes up more often.
  const int32_t volumes[] = {100, 100, 99, 50, 1, 0, 73};

  // The same device runs a sequence of blocks, large and small: nothing of one block may
  // show in a later one.
  for (int block = 0; block < 32; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    ReferenceBlock<T> ref;
    ref.n = frameCounts[random() % std::size(frameCounts)];
    ref.inputs = uint32_t(info.inputChannels);
    ref.outputs = uint32_t(info.outputChannels);
    const double density = densities[random() % std::size(densities)];
    const auto cell = [&](double d) {
      // Setting the lowest bit makes the value non-zero but otherwise arbitrary, which checks that
      // a cell counts as on or off and not by its size.
      return std::uniform_real_distribution<double>(0, 1)(random) < d ? uint32_t(random() | 1) : 0u;
    };
    for (uint32_t& c : ref.table.cells) c = cell(density);
    // Often, runs of destination channels take the same sources (a mix bus copied to several
    // outputs): rows repeat the one before with their own non-zero values.
    if (random() % 2 == 0) {
      // One destination channel has 24 cells, eight channels of three sources.
      constexpr size_t kRow = 24;
      for (size_t row = 1; row < kRoutingCells / kRow; ++row) {
        if (random() % 4 == 0) continue;
        for (size_t i = 0; i < kRow; ++i) {
          // The row before may itself be a copy, so equal rows can form runs of several channels.
          // About one row in four is skipped and keeps its own pattern, which ends a run.
          const uint32_t before = ref.table.cells[(row - 1) * kRow + i];
          ref.table.cells[row * kRow + i] = before == 0 ? 0 : uint32_t(random() | 1);
        }
      }
    }
    ref.mic = volumes[random() % std::size(volumes)];
    ref.music = volumes[random() % std::size(volumes)];
    ref.rec = volumes[random() % std::size(volumes)];
    device->routing = ref.table;
    device->micVolume = ref.mic;
    device->musicVolume = ref.music;
    device->recVolume = ref.rec;

    const uint32_t n = ref.n;
    for (uint32_t i = 0; i < n * ref.inputs; ++i) ref.input.push_back(loudSample<T>(random));
    // Each render pair gets a whole block, a whole block and a bit, a part of one, or nothing.
    std::array<uint32_t, 4> leftBytes{};
    for (uint32_t p = 0; p < 4; ++p) {
      // The block before may have left part of its data here, which would spoil the amounts worked
      // out below.
      device->renderFifos[p].clear();
      const uint32_t kind = random() % 4;
      const uint32_t frames = kind == 0 ? n : kind == 1 ? n + 2 : kind == 2 ? n / 2 : 0;
      std::vector<T> queued;
      for (uint32_t i = 0; i < frames * 2; ++i) queued.push_back(loudSample<T>(random));
      if (!queued.empty()) device.queue(device->renderFifos[p], queued);
      // A block of zero frames takes nothing, so the pair counts as silent and all that was queued
      // must still be there.
      if (frames >= n && n > 0) {
        ref.pairs[p] = std::vector<T>(queued.begin(), queued.begin() + n * 2);
        leftBytes[p] = (frames - n) * 2 * sizeof(T);
      } else {
        leftBytes[p] = frames * 2 * sizeof(T);
      }
    }
    // Ends the connection of the block before, so that each block picks its own state: not
    // connected, started with a full block queued, or started with nothing queued and so silent.
    device->asio.reset();
    device->asio.playbackFifo().clear();
    const uint32_t asioKind = random() % 3;
    if (asioKind != 0) {
      device.openAsio(true);
      ref.asioActive = true;
      if (asioKind == 1) {
        std::vector<T> queued;
        for (uint32_t i = 0; i < n * 8; ++i) queued.push_back(loudSample<T>(random));
        device.queue(device->asio.playbackFifo(), queued);
        ref.asioOut = queued;
      }
    }
    for (BlockFifo& fifo : device->captureFifos) fifo.clear();
    device->asio.captureFifo().clear();

    ref.run();
    // Sixteen frames a packet keep the largest block, 1920 frames, at 120 packets. With the
    // default 192 bytes, 960 frames of eight 32-bit channels would need 160 packets, more than the
    // length array holds.
    device.transfer(ref.input, 16 * ref.inputs * sizeof(T));

    for (uint32_t p = 0; p < 4; ++p) {
      EXPECT_EQ(device.drain<T>(device->captureFifos[p]), ref.capture[p]) << "capture pair " << p + 1;
      EXPECT_EQ(device->renderFifos[p].fill(), leftBytes[p]) << "render pair " << p + 1;
    }
    EXPECT_EQ(device.drain<T>(device->asio.captureFifo()), ref.asioIn) << "ASIO IN";
    const std::optional<Output> out = device.popOutput();
    // Even an empty block sends a packet. Taking it here each time keeps the free list filled,
    // which the check for no dropped blocks after the loop needs.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(samplesOf<T>(out->data), ref.deviceOut) << "device output";
  }
  EXPECT_EQ(device->malformedInputs.load(), 0u);
  EXPECT_EQ(device->droppedBlocks.load(), 0u);
}

// Every build of the mixing loop this processor can run gives the same result.
TEST(MixerReference, RandomTablesAndClippingSignalsMatchThePlainAlgorithm) {
  // The choice of loop applies to the whole process, not to one device, so it is remembered here
  // and put back at the end for the tests that follow.
  const MixIsa chosen = selectedMixIsa();
  for (MixIsa isa : {MixIsa::Portable, MixIsa::Avx2, MixIsa::Avx512}) {
    // Refused when this processor cannot run that loop, which is then skipped and not failed.
    if (!selectMixIsa(isa)) continue;
    SCOPED_TRACE("instruction set " + std::to_string(int(isa)));
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      compareWithReference<int16_t>(Layout::TwoByTwo, seed);
      compareWithReference<int16_t>(Layout::FourByTwo, seed);
      compareWithReference<int32_t>(Layout::SixBySix, seed);
      compareWithReference<int32_t>(Layout::EightByEight, seed);
    }
  }
  selectMixIsa(chosen);
}

}  // namespace
}  // namespace norix::driver
