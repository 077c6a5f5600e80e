#include "control_panel/tests/tone_bursts.h"

#include <algorithm>
#include <cmath>

#include "device/wav.h"

namespace norix::panel::testing {

namespace {

// One tone's amplitude over samples [from, to) by the Goertzel recurrence.
double toneAmplitude(const std::vector<float>& x, size_t from, size_t to, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double s = double(x[i]) + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / double(to - from);
}

}  // namespace

float toneBurstSample(size_t f, double rate) {
  const size_t burst = size_t(kBurstSeconds * rate);
  if (f % (2 * burst) >= burst) return 0.0f;
  double v = 0;
  for (double hz : kBurstTones) v += kBurstToneLevel * std::sin(2 * M_PI * hz * double(f) / rate);
  return float(v);
}

bool writeToneBurstWav(const std::string& path, double rate, double seconds) {
  device::WavWriter writer;
  if (!writer.open(path, uint32_t(rate), 2, 16)) return false;
  const size_t frames = size_t(seconds * rate);
  std::vector<int32_t> samples(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    const int32_t v = int32_t(std::lrint(toneBurstSample(f, rate) * 32767.0)) << 16;
    samples[2 * f] = samples[2 * f + 1] = v;
  }
  return writer.write(samples.data(), samples.size()) && writer.close();
}

BurstFeatures analyseBursts(const std::vector<float>& x, double rate) {
  BurstFeatures result;
  const size_t burst = size_t(kBurstSeconds * rate);
  const size_t period = 2 * burst;
  const size_t periods = x.size() / period;
  if (periods < 2) return result;
  // Energy by phase in 1 ms bins, over every whole period.
  const size_t bin = size_t(rate / 1000);
  const size_t bins = period / bin;
  std::vector<double> energy(bins, 0.0);
  for (size_t p = 0; p < periods; ++p)
    for (size_t i = 0; i < bins * bin; ++i) energy[i / bin] += double(x[p * period + i]) * x[p * period + i];
  // The bursts start where the energy of the next burst-long stretch is greatest.
  size_t onset = 0;
  double best = -1;
  const size_t burstBins = burst / bin;
  for (size_t start = 0; start < bins; ++start) {
    double sum = 0;
    for (size_t k = 0; k < burstBins; ++k) sum += energy[(start + k) % bins];
    if (sum > best) {
      best = sum;
      onset = start * bin;
    }
  }
  if (best <= 0) return result;
  // Each whole burst and its gap inside the stretch is measured on its own, and the median of
  // each figure is the stretch's: a block the machine dropped spoils one burst, not the result.
  const size_t margin = size_t(0.02 * rate), settle = size_t(0.03 * rate);
  std::array<std::vector<double>, 3> tones;
  std::vector<double> bursts, gaps;
  for (size_t start = onset; start + period <= x.size(); start += period) {
    const size_t from = start + margin, to = start + burst - margin;
    for (size_t t = 0; t < kBurstTones.size(); ++t) tones[t].push_back(toneAmplitude(x, from, to, kBurstTones[t], rate));
    double squares = 0;
    for (size_t i = from; i < to; ++i) squares += double(x[i]) * x[i];
    bursts.push_back(std::sqrt(squares / double(to - from)));
    squares = 0;
    const size_t gapFrom = start + burst + settle, gapTo = start + period - margin;
    for (size_t i = gapFrom; i < gapTo; ++i) squares += double(x[i]) * x[i];
    gaps.push_back(std::sqrt(squares / double(gapTo - gapFrom)));
  }
  if (bursts.empty()) return result;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (size_t t = 0; t < kBurstTones.size(); ++t) result.tones[t] = median(tones[t]);
  result.burstRms = median(bursts);
  result.gapRms = median(gaps);
  result.found = true;
  return result;
}

}  // namespace norix::panel::testing
