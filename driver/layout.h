#pragma once
// The four channel layouts a device runs in.
#include <cstdint>

namespace norix::driver {

// The numbers are the ones the identity table and clients use.
enum class Layout : uint8_t { TwoByTwo = 1, SixBySix = 2, EightByEight = 3, FourByTwo = 4 };

// Layouts 1 and 4 publish the same pins under different names.
enum class FilterFamily : uint8_t { Stereo = 0, Six = 1, Eight = 2 };
inline constexpr int kFilterFamilies = 3;

struct LayoutInfo {
  Layout layout;
  int32_t inputChannels;   // device input channels
  int32_t outputChannels;  // device output channels
  int32_t containerBits;   // 16, or 32 holding left-justified 24-bit audio
  FilterFamily family;
  int32_t streamingPairs;  // render pairs = capture pairs published (layouts 1 and 4: 2 render, 1 capture)
  const char* filterName;  // "2in 4out Audio Pro", ...
};

inline constexpr LayoutInfo kLayouts[] = {
    {Layout::TwoByTwo, 2, 2, 16, FilterFamily::Stereo, 2, "2in 4out Audio Pro"},
    {Layout::SixBySix, 6, 6, 32, FilterFamily::Six, 3, "6in 6out Audio Pro"},
    {Layout::EightByEight, 8, 8, 32, FilterFamily::Eight, 4, "8in 8out Audio Pro"},
    {Layout::FourByTwo, 4, 2, 16, FilterFamily::Stereo, 2, "4in 6out Audio Pro"},
};

constexpr const LayoutInfo& layoutInfo(Layout layout) { return kLayouts[int(layout) - 1]; }
static_assert(layoutInfo(Layout::FourByTwo).inputChannels == 4);

}  // namespace norix::driver
