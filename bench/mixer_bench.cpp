// One mixing block (processInput) per iteration, for every layout, at 48000 and 96000 Hz, with
// 1, 4 and 8 ms per USB transfer, with the default routes and with all 576 cells routed.
//
// "default": the device's six default routes, the layout's published render pairs fed, no
// ASIO client. "all": every cell routed, all four render pairs fed, ASIO open, started and fed.
// The FIFOs are fed before and drained after each block outside the timed part.
//
// Counters: us_per_block; pct_of_period, the block's share of the transfer period; x_memcpy,
// the block's time over that of one memcpy of as many bytes as the block reads and writes in
// all (input, render and ASIO blocks taken, capture and ASIO blocks appended, device output),
// measured in the same run on warm buffers; target_pct where a case has a target. Targets on
// one core: all routed, layout 3, 96000 Hz, 8 ms: at most 1.5 % of the period; default
// routes, layout 1, 48000 Hz, 4 ms: at most 0.05 % (2 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "driver/context.h"
#include "host/ks_host.h"
#include "host/linux_kernel.h"

namespace {

using namespace norix;
using namespace norix::driver;
using Clock = std::chrono::steady_clock;

constexpr char kServiceKey[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";
constexpr uint32_t kPacketsPerMs = 8;  // high-speed isochronous

class SilentBus final : public platform::UsbBus {
 public:
  NtStatus submit(platform::UsbRequest&) override { return STATUS_UNSUCCESSFUL; }
  void cancel(platform::UsbRequest&) override {}
};

enum class Routes { Default, All };

struct Case {
  Layout layout;
  int32_t rate;
  int32_t ms;
  Routes routes;
  bool chooseIsa;  // run on `isa` instead of the one chosen at load
  MixIsa isa;
  double targetPct;  // 0: none
};

// Median time of one memcpy of `bytes`, warm, in seconds.
double memcpySeconds(size_t bytes) {
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes, 0);
  const int perBatch = int(std::max<size_t>(1, (1u << 20) / std::max<size_t>(bytes, 1)));
  std::vector<double> batches;
  for (int b = 0; b < 101; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < perBatch; ++i) {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::ClobberMemory();
    }
    batches.push_back(std::chrono::duration<double>(Clock::now() - start).count() / perBatch);
  }
  std::nth_element(batches.begin(), batches.begin() + 50, batches.end());
  return batches[50];
}

template <typename T>
std::vector<uint8_t> signal(uint32_t frames, uint32_t channels, double amplitude) {
  std::vector<uint8_t> bytes(size_t(frames) * channels * sizeof(T));
  for (uint32_t k = 0; k < frames; ++k)
    for (uint32_t c = 0; c < channels; ++c) {
      const T s = T(amplitude * std::sin(2 * std::numbers::pi * (k * (c + 1)) / 97.0));
      std::memcpy(bytes.data() + (size_t(k) * channels + c) * sizeof(T), &s, sizeof s);
    }
  return bytes;
}

void runCase(benchmark::State& state, Case c) {
  host::LinuxKernel kernel(nullptr);
  SilentBus bus;
  host::HostKsDevice ks(bus, {"USB\\VID_0416&PID_0003"}, "0001");
  Driver driver;
  driver.entry(kernel, kServiceKey);
  DeviceContext* context = nullptr;
  if (DeviceContext::add(driver, ks, context) != STATUS_SUCCESS) {
    state.SkipWithError("no device context");
    return;
  }
  const MixIsa before = selectedMixIsa();
  if (c.chooseIsa && !selectMixIsa(c.isa)) {
    state.SkipWithError("instruction set not available");
    DeviceContext::destroy(context);
    return;
  }

  const LayoutInfo& info = layoutInfo(c.layout);
  context->layout = c.layout;
  context->inputChannels = info.inputChannels;
  context->outputChannels = info.outputChannels;
  context->containerBits = info.containerBits;
  context->asio.bits = info.containerBits;
  context->effects.setSampleMode(info.containerBits == 16);

  const uint32_t b = uint32_t(info.containerBits) / 8;
  const uint32_t ci = uint32_t(info.inputChannels);
  const uint32_t frames = uint32_t(c.rate / 1000 * c.ms);
  const uint32_t bytes = frames * ci * b;
  const uint32_t stereoBytes = frames * 2 * b;
  const uint32_t blockBytes = frames * 8 * b;
  const uint32_t outBytes = info.containerBits == 16 ? frames * 4 : frames * uint32_t(info.outputChannels) * b;
  const uint32_t packets = kPacketsPerMs * uint32_t(c.ms);
  uint32_t lengths[kOutPacketMaxPackets] = {};
  for (uint32_t i = 0; i < packets; ++i) lengths[i] = bytes / packets;

  const bool all = c.routes == Routes::All;
  if (all) context->routing.cells.fill(1);
  const uint32_t fedPairs = all ? 4 : uint32_t(info.streamingPairs);
  const bool asio = all;
  if (asio) {
    uint8_t reply[64] = {};
    context->asio.open(kernel, 0, reply, sizeof reply);
    uint32_t token;
    std::memcpy(&token, reply, 4);
    context->asio.start(token);
  }

  const double amplitude = b == 2 ? 12000.0 : 12000.0 * 65536.0;
  const auto block = [&](uint32_t channels) {
    return b == 2 ? signal<int16_t>(frames, channels, amplitude) : signal<int32_t>(frames, channels, amplitude);
  };
  const std::vector<uint8_t> input = block(ci);
  const std::vector<uint8_t> pair = block(2);
  const std::vector<uint8_t> asioBlock = block(8);

  const size_t moved = size_t(bytes) + size_t(fedPairs) * stereoBytes + (asio ? blockBytes : 0) +  // read
                       4 * size_t(stereoBytes) + (asio ? blockBytes : 0) + outBytes;              // written
  const double memcpyTime = memcpySeconds(moved);

  double total = 0;
  for (auto _ : state) {
    for (uint32_t p = 0; p < fedPairs; ++p) context->renderFifos[p].append(pair.data(), stereoBytes);
    if (asio) context->asio.playbackFifo().append(asioBlock.data(), blockBytes);
    const auto start = Clock::now();
    context->processInput(input.data(), bytes, lengths, packets);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    total += elapsed;
    for (BlockFifo& fifo : context->captureFifos) fifo.clear();
    context->asio.captureFifo().clear();
    if (OutPacket* packet = context->filledPackets.pop()) context->freePackets.push(packet);
  }

  const double perBlock = total / double(std::max<int64_t>(state.iterations(), 1));
  state.counters["us_per_block"] = perBlock * 1e6;
  state.counters["pct_of_period"] = perBlock / (c.ms / 1000.0) * 100.0;
  state.counters["x_memcpy"] = perBlock / memcpyTime;
  state.counters["memcpy_us"] = memcpyTime * 1e6;
  state.counters["bytes_moved"] = double(moved);
  if (c.targetPct > 0) state.counters["target_pct"] = c.targetPct;
  if (context->droppedBlocks.load() != 0 || context->malformedInputs.load() != 0)
    state.SkipWithError("the block was not mixed as a whole");

  selectMixIsa(before);
  DeviceContext::destroy(context);
}

const char* isaName(MixIsa isa) {
  switch (isa) {
    case MixIsa::Portable: return "portable";
    case MixIsa::Avx2: return "avx2";
    case MixIsa::Avx512: return "avx512";
  }
  return "?";
}

void registerCase(const Case& c) {
  std::string name = "mix/layout" + std::to_string(int(c.layout)) + "/" + std::to_string(c.rate) + "Hz/" +
                     std::to_string(c.ms) + "ms/" + (c.routes == Routes::All ? "all" : "default");
  if (c.chooseIsa) name += std::string("/") + isaName(c.isa);
  benchmark::RegisterBenchmark(name.c_str(), runCase, c)->UseManualTime();
}

double targetFor(Layout layout, int32_t rate, int32_t ms, Routes routes) {
  if (layout == Layout::EightByEight && rate == 96000 && ms == 8 && routes == Routes::All) return 1.5;
  if (layout == Layout::TwoByTwo && rate == 48000 && ms == 4 && routes == Routes::Default) return 0.05;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (Routes routes : {Routes::Default, Routes::All})
    for (Layout layout : {Layout::TwoByTwo, Layout::FourByTwo, Layout::SixBySix, Layout::EightByEight})
      for (int32_t rate : {48000, 96000})
        for (int32_t ms : {1, 4, 8})
          registerCase({layout, rate, ms, routes, false, MixIsa::Portable, targetFor(layout, rate, ms, routes)});
  // The two target cases on every build of the block this processor runs, for comparison (the
  // targets hold for the build chosen at load, above).
  for (MixIsa isa : {MixIsa::Portable, MixIsa::Avx2, MixIsa::Avx512}) {
    if (!mixIsaSupported(isa)) continue;
    registerCase({Layout::TwoByTwo, 48000, 4, Routes::Default, true, isa, 0});
    registerCase({Layout::EightByEight, 96000, 8, Routes::All, true, isa, 0});
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
