// Playback effects on one 4 ms block at 48000 Hz (192 frames), the common USB transfer period.
// Target: voice cut of a block in at most 0.5 % of the period (20 us) on one core. The counter
// "pct_of_4ms" is the time per block as a percentage of the 4 ms period.
#include "driver/effects.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using norix::driver::PlaybackEffects;

constexpr uint32_t kFrames = 192;     // 4 ms at 48000 Hz
constexpr double kPeriodSeconds = 0.004;

// Wall time of the timed loop, for the share of the period (the library's own timer is not
// readable from the benchmark, and its inverted rate counters print as seconds).
class PeriodShare {
 public:
  PeriodShare() : start_(std::chrono::steady_clock::now()) {}

  // Call right after the timed loop.
  void report(benchmark::State& state) const {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    const double perBlock = elapsed.count() / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["pct_of_4ms"] = perBlock / kPeriodSeconds * 100.0;
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Stereo music block: bass and voice in the centre, a line panned left.
template <typename Sample>
std::vector<Sample> musicBlock(double scale) {
  std::vector<Sample> block(2 * kFrames);
  for (uint32_t n = 0; n < kFrames; ++n) {
    const double w = 2 * std::numbers::pi * n / 48000.0;
    const double centre = 7000 * std::sin(100 * w) + 6000 * std::sin(1000 * w);
    const double line = 4000 * std::sin(440 * w);
    block[2 * n] = Sample(std::lround((centre + 0.9 * line) * scale));
    block[2 * n + 1] = Sample(std::lround((centre + 0.3 * line) * scale));
  }
  return block;
}

template <typename Sample>
void BM_VoiceCut(benchmark::State& state) {
  constexpr bool kSixteen = sizeof(Sample) == 2;
  auto fx = std::make_unique<PlaybackEffects>();
  fx->setSampleMode(kSixteen);
  const auto source = musicBlock<Sample>(kSixteen ? 1.0 : 65536.0);
  auto block = source;
  const PeriodShare share;
  for (auto _ : state) {
    // Fresh music each block, as the render worker converts it; the copy is 0.8 or 1.5 KB.
    std::memcpy(block.data(), source.data(), source.size() * sizeof(Sample));
    fx->applyVoiceCut(block.data(), uint32_t(block.size() * sizeof(Sample)));
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  share.report(state);
  state.SetLabel("target <= 0.5 % of 4 ms");
}
BENCHMARK(BM_VoiceCut<int16_t>)->Name("VoiceCut/16bit/192frames");
BENCHMARK(BM_VoiceCut<int32_t>)->Name("VoiceCut/32bit/192frames");

template <typename Sample>
void BM_Dodge(benchmark::State& state) {
  constexpr bool kSixteen = sizeof(Sample) == 2;
  auto fx = std::make_unique<PlaybackEffects>();
  // A microphone at 1 % of full scale: gain 80, so every sample is scaled.
  std::vector<int16_t> mic(8 * kFrames, 0);
  for (uint32_t k = 0; k < kFrames; ++k) mic[8 * k] = 328;
  for (int i = 0; i < 128; ++i) fx->measureLevel(mic.data(), kFrames, 8);
  fx->setSampleMode(kSixteen);
  const auto source = musicBlock<Sample>(kSixteen ? 1.0 : 65536.0);
  auto block = source;
  const PeriodShare share;
  for (auto _ : state) {
    std::memcpy(block.data(), source.data(), source.size() * sizeof(Sample));
    fx->applyDodge(block.data(), uint32_t(block.size() * sizeof(Sample)));
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel("gain " + std::to_string(fx->dodgeGain()));
  share.report(state);
}
BENCHMARK(BM_Dodge<int16_t>)->Name("Dodge/16bit/192frames");
BENCHMARK(BM_Dodge<int32_t>)->Name("Dodge/32bit/192frames");

void BM_MeasureLevel(benchmark::State& state) {
  // One "DEVICE IN" block of 8-channel frames, as the mixer holds it.
  auto fx = std::make_unique<PlaybackEffects>();
  std::vector<int16_t> mic(8 * kFrames);
  for (uint32_t k = 0; k < kFrames; ++k)
    mic[8 * k] = int16_t(std::lround(3000 * std::sin(2 * std::numbers::pi * 220 * k / 48000.0)));
  const PeriodShare share;
  for (auto _ : state) {
    fx->measureLevel(mic.data(), kFrames, 8);
    benchmark::ClobberMemory();
  }
  share.report(state);
  benchmark::DoNotOptimize(fx->dodgeGain());
}
BENCHMARK(BM_MeasureLevel)->Name("MeasureLevel/16bit/192frames/8ch");

}  // namespace

BENCHMARK_MAIN();
