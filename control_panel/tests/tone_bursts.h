#pragma once
// The test signal of the software-mode tests and what an effect made of it: a
// repeating burst of three tones (40 Hz, 1 kHz and 12 kHz, each at 0.2 of
// full scale) followed by as long a silence, and, of a stretch of an effect's
// output, each tone's level inside the bursts and the sound left in the
// silences. So a low cut shows as the 40 Hz tone gone, a high cut as the
// 12 kHz tone gone, a reverb as the silences filled.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace norix::panel::testing {

inline constexpr double kBurstSeconds = 0.25;  // on, then as long off
inline constexpr std::array<double, 3> kBurstTones = {40.0, 1000.0, 12000.0};
inline constexpr double kBurstToneLevel = 0.2;

// Sample f of the signal at `rate`.
float toneBurstSample(size_t f, double rate);
// The signal as a stereo 16-bit WAV file of `seconds` (a whole number of periods).
bool writeToneBurstWav(const std::string& path, double rate, double seconds);

struct BurstFeatures {
  std::array<double, 3> tones{};  // each tone's amplitude inside the bursts (0.2 as played)
  double burstRms = 0;            // inside the bursts
  double gapRms = 0;              // in the silences, from 30 ms after a burst's end to 20 ms before the next
  bool found = false;             // bursts were there to measure
};

// The features of `samples` (one channel at `rate`): the bursts are found by
// folding the stretch over the signal's period, so any delay of the path does;
// each figure is the median over the whole bursts in the stretch.
BurstFeatures analyseBursts(const std::vector<float>& samples, double rate);

}  // namespace norix::panel::testing
