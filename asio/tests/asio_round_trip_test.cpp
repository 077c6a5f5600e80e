// The ASIO round trip through norixd's virtual device, which loops its output back to its
// input: one minute of impulses from output 1, each found again on input 1. A path whose
// latency creeps (output that missed its transfer and stays queued, a device output that falls
// a transfer behind) shows as impulses that come back later and later.
//
// A loaded machine may hold up the buffer thread or norixd for longer than a transfer; the
// impulse in flight then may come back late once, and the path must win its latency back. The
// host notes when its callbacks stopped coming for longer than kStallMs (the scheduler's stall,
// seen from the buffer thread) and judges only the impulses whose flight had none: a path that
// creeps still moves the impulses after the stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_driver.h"
#include "asio/control_device_link.h"
#include "common/control_device.h"
#include "common/control_records.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "test_process.h"

namespace norix::asio {
namespace {

using testing::Norixd;
using testing::ScratchDir;

constexpr int32_t kBlockFrames = 64;
constexpr int32_t kTransferMs = 2;
constexpr int32_t kImpulse = 0x4000;
constexpr int32_t kImpulseSeconds = 60;
// Callbacks come in bursts of one transfer: a gap of two transfers is a stall.
constexpr int64_t kStallMs = 2 * kTransferMs;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The host's side, on the driver's buffer thread: an impulse on output 1 every 200 ms, looked
// for on input 1; each one found gives the frames between the block that sent it and the frame
// it came back in. Input block k and output block k are the same instant to the host.
struct ImpulseHost {
  int16_t* in[2] = {};
  int16_t* out[2] = {};
  uint64_t blocks = 0;
  uint64_t emittedAt = 0;
  uint64_t nextEmitAt = 0;
  bool waiting = false;
  uint32_t lost = 0;
  std::vector<uint32_t> roundTrips;  // reserved before the start: the callback does not allocate
  // Impulses whose flight saw a stall: not judged, only counted.
  uint32_t stalledImpulses = 0;
  uint32_t stalls = 0;
  int64_t longestGapUs = 0;
  int64_t lastCallUs = 0;
  bool stallInFlight = false;

  void onBlock(int half) {
    const int64_t now = nowUs();
    if (lastCallUs != 0) {
      const int64_t gap = now - lastCallUs;
      longestGapUs = std::max(longestGapUs, gap);
      if (gap > kStallMs * 1000) {
        ++stalls;
        stallInFlight = true;
      }
    }
    lastCallUs = now;
    const uint64_t start = blocks * kBlockFrames;
    if (waiting) {
      for (int32_t f = 0; f < kBlockFrames; ++f) {
        if (in[half][f] > kImpulse / 2 || in[half][f] < -kImpulse / 2) {
          if (stallInFlight)
            ++stalledImpulses;
          else if (roundTrips.size() < roundTrips.capacity())
            roundTrips.push_back(uint32_t(start + uint64_t(f) - emittedAt));
          waiting = false;
          nextEmitAt = start + kBlockFrames + 48000 / 5;
          break;
        }
      }
      // Half a second without it: the impulse was lost on the way.
      if (waiting && start + kBlockFrames - emittedAt > 24000) {
        if (stallInFlight)
          ++stalledImpulses;
        else
          ++lost;
        waiting = false;
        nextEmitAt = start + kBlockFrames;
      }
    }
    std::memset(out[half], 0, sizeof(int16_t) * kBlockFrames);
    if (!waiting && start >= nextEmitAt) {
      out[half][0] = int16_t(kImpulse);
      emittedAt = start;
      waiting = true;
      stallInFlight = false;
    }
    ++blocks;
  }
};

ImpulseHost* g_host = nullptr;
void bufferSwitch(int32_t half, ASIOBool) { g_host->onBlock(half); }
int32_t asioMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOCallbacks g_callbacks{&bufferSwitch, nullptr, &asioMessage, nullptr};

class AsioRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(norixd->ready());
    ASSERT_TRUE(control.open());
    ASSERT_EQ(formatSet(ITEM_USB_BUFFER, kTransferMs), 0);
    ASSERT_EQ(formatSet(ITEM_ASIO_BUFFER, kBlockFrames), 0);
    RoutingTable table;
    table.cells[RoutingTable::cellIndex(kDeviceOut, 0, kAsioOut, 0)] = 1;
    table.cells[RoutingTable::cellIndex(kAsioIn, 0, kDeviceIn, 0)] = 1;
    std::vector<uint8_t> request(kWireRequestBytes), reply(kWireRequestBytes);
    storeI32(request.data(), WIRE_SET_ROUTING);
    for (size_t i = 0; i < kRoutingCells; ++i) storeU32(request.data() + 4 + 4 * i, table.cells[i]);
    ASSERT_EQ(control.sendWireRequest(request.data(), reply.data()), 0);
    // The input transfers in flight keep the old length until they are resubmitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  int formatSet(int32_t item, int32_t value) {
    uint8_t request[128] = {};
    uint8_t reply[128] = {};
    storeI32(request, FORMAT_SET);
    storeI32(request + 4, item);
    storeI32(request + 8, value);
    return control.sendFormatRequest(request, reply);
  }

  ScratchDir dir;
  std::unique_ptr<Norixd> norixd = std::make_unique<Norixd>(dir, std::vector<std::string>{"--mic", "loopback"});
  ControlDevice control{ControlVariant::ControlPanel, dir.file("rt")};
};

TEST_F(AsioRoundTripTest, EveryImpulseOfAMinuteComesBackWithinOneBlockOfTheFirst) {
  AsioDriver driver(nullptr, std::make_unique<ControlDeviceLink>(norixd->runtimeDir()));
  ASSERT_EQ(driver.init(nullptr), ASIOTrue);
  int32_t mn = 0, mx = 0, preferred = 0, granularity = 0;
  driver.getBufferSize(&mn, &mx, &preferred, &granularity);
  ASSERT_EQ(preferred, kBlockFrames);

  ImpulseHost host;
  host.roundTrips.reserve(size_t(kImpulseSeconds) * 10);
  g_host = &host;
  ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
  ASSERT_EQ(driver.createBuffers(infos, 2, kBlockFrames, &g_callbacks), ASE_OK);
  for (int half = 0; half < 2; ++half) {
    host.in[half] = static_cast<int16_t*>(infos[0].buffers[half]);
    host.out[half] = static_cast<int16_t*>(infos[1].buffers[half]);
  }
  ASSERT_EQ(driver.start(), ASE_OK);
  std::this_thread::sleep_for(std::chrono::seconds(kImpulseSeconds));
  ASSERT_EQ(driver.stop(), ASE_OK);
  g_host = nullptr;

  // About five impulses a second go out. Those without a stall in their flight all come back,
  // each within one block of the first of them.
  const std::string scheduler = "stalls over " + std::to_string(kStallMs) + " ms: " + std::to_string(host.stalls) +
                                " (longest " + std::to_string(host.longestGapUs / 1000) + " ms), impulses not judged: " +
                                std::to_string(host.stalledImpulses);
  std::printf("%s; impulses judged: %zu, lost without a stall: %u\n", scheduler.c_str(), host.roundTrips.size(), host.lost);
  ASSERT_GE(host.roundTrips.size(), 10u) << "too few impulses came back without a stall; " << scheduler;
  const uint32_t first = host.roundTrips.front();
  // Under a sanitizer every exchange takes several times as long, and one may miss its transfer
  // without any stall: the impulse in flight then comes back a transfer late, or is trimmed away
  // with the late block. What stays judged there is the creep (the last impulses come back when
  // the first ones did) and that most come back.
  if (NORIX_SANITIZED) {
    EXPECT_LT(host.lost, host.roundTrips.size()) << "most impulses were lost; " << scheduler;
    const size_t quarter = host.roundTrips.size() / 4;
    auto median = [&](size_t from) {
      std::vector<uint32_t> part(host.roundTrips.begin() + long(from), host.roundTrips.begin() + long(from + quarter));
      std::nth_element(part.begin(), part.begin() + long(quarter / 2), part.end());
      return part[quarter / 2];
    };
    const uint32_t early = median(0), late = median(host.roundTrips.size() - quarter);
    EXPECT_LT(late > early ? late - early : early - late, uint32_t(kBlockFrames))
        << "the first quarter of the impulses came back after " << early << " frames, the last after " << late;
    return;
  }
  EXPECT_EQ(host.lost, 0u) << "impulses lost without a stall; " << scheduler;
  for (size_t i = 0; i < host.roundTrips.size(); ++i) {
    const uint32_t rt = host.roundTrips[i];
    EXPECT_LT(rt > first ? rt - first : first - rt, uint32_t(kBlockFrames))
        << "impulse " << i << " came back after " << rt << " frames, the first after " << first << "; " << scheduler;
  }
}

}  // namespace
}  // namespace norix::asio
