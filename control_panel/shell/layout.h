#pragma once
// The two fixed screen layouts of the control panel: tables of 466 integers
// (window sizes, font heights, control rectangles) and the image folder that
// goes with each. One is chosen once at start and read by every page.
//
// Entries 0..5 are sizes; from 6 on, every four entries are one rectangle
// x, y, width, height in the coordinates of the page that holds the control.
// The names below say which page each rectangle belongs to. Rectangles of
// controls that are shown one at a time (the pages behind the mode buttons,
// the phone-standard toggle's two places) may share space; no two controls
// shown together overlap, and every control lies inside the visible part of
// its page.
//
// The small layout (800 x 580) is for high-density screens; the window's
// content is 552 pixels high below its 28-pixel title bar. The normal layout
// (800 x 800) has 765 pixels below its 35-pixel title bar.
#include <array>
#include <cstdint>
#include <string>

namespace norix::panel {

inline constexpr int kLayoutEntries = 466;
using LayoutTable = std::array<int32_t, kLayoutEntries>;

enum class LayoutKind { Small, Normal };

struct LayoutRect {
  int x, y, width, height;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool overlaps(const LayoutRect& o) const {
    return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
  }
  bool inside(int w, int h) const { return x >= 0 && y >= 0 && right() <= w && bottom() <= h; }
};

// Entry numbers. Sizes first.
namespace layout {
inline constexpr int kWindowWidth = 0;     // main window, title bar included
inline constexpr int kWindowHeight = 1;
inline constexpr int kSideWidth = 2;       // side area of main_panel right of the window
inline constexpr int kTitleBarHeight = 3;
inline constexpr int kLabelFontHeight = 4;
// Entry 5 is not used.

// main_panel
inline constexpr int kLeftPanel = 6;
inline constexpr int kEffectLibraryPane = 10;

// left_panel (its own coordinates)
inline constexpr int kHardwareModeButton = 14;
inline constexpr int kSoftwareModeButton = 18;
inline constexpr int kSoundEffectButton = 22;
inline constexpr int kLevelControl1 = 26;  // rotary knob; control n at 26 + 4 (n - 1)
inline constexpr int kLevelControl2 = 30;  // rotary knob
inline constexpr int kLevelControl3 = 34;  // vertical slider
inline constexpr int kLevelControl4 = 38;  // vertical slider
inline constexpr int kLevelControl5 = 42;  // vertical slider
inline constexpr int kStatusLabel = 46;
inline constexpr int kProjectionLabel = 50;
inline constexpr int kBatteryLabel = 54;
inline constexpr int kBatteryIcon = 58;
inline constexpr int kRecorderPage = 62;
inline constexpr int kHardwarePage = 66;
inline constexpr int kSoftwarePage = 70;
inline constexpr int kSoundPadPage = 74;

// record_panel
inline constexpr int kRecordButton = 78;
inline constexpr int kPauseButton = 82;
inline constexpr int kPlayButton = 86;
inline constexpr int kSaveButton = 90;
inline constexpr int kThumbnails = 94;

// hard_panel
inline constexpr int kSceneButtons = 98;  // five: 98, 102, 106, 110, 114 ("原声" .. "自定义")
inline constexpr int kSceneCaptionSize = 118;  // width and height only; centred below each scene button
inline constexpr int kReverbButton = 122;
inline constexpr int kToneButton = 126;
inline constexpr int kEqButton = 130;
inline constexpr int kBassTrebleButton = 134;
inline constexpr int kTexiaoButton = 138;
inline constexpr int kStereoMixToggle = 142;
inline constexpr int kVocalRemovalToggle = 146;
inline constexpr int kPromptToneToggle = 150;
inline constexpr int kEarMonitorToggle = 154;
inline constexpr int kWetDryToggle = 158;
inline constexpr int kBluetoothToggle = 162;
inline constexpr int kChargeToggle = 166;
inline constexpr int kPhoneStandardToggle = 170;
inline constexpr int kNoiseReductionList = 174;
inline constexpr int kDuckingList = 178;
inline constexpr int kCommonEffectButton = 182;
inline constexpr int kPhantomToggle = 458;             // "48V", R7S and R6S only
inline constexpr int kPhoneStandardToggleR7S = 462;    // where the phone standard goes on R7S and R6S

// soft_panel and its strips
inline constexpr int kModePanel = 186;
inline constexpr int kEffectPanel = 190;
inline constexpr int kFormatPanel = 194;
inline constexpr int kLoopbackToggle = 198;     // mode_panel
inline constexpr int kVoiceFilterToggle = 202;  // mode_panel
inline constexpr int kEffectOutputToggle = 206; // mode_panel
inline constexpr int kStartToggle = 210;        // effect_panel
inline constexpr int kEffectListButton = 214;   // effect_panel
inline constexpr int kEffectLabel = 218;        // effect_panel
// 222..225 are not used.
inline constexpr int kAutoOpenToggle = 226;     // effect_panel
inline constexpr int kAutoOpenLabel = 230;      // effect_panel
inline constexpr int kBufferLabel = 234;        // format_panel
inline constexpr int kUsbBufferBox = 238;       // format_panel
inline constexpr int kUnlockButton = 242;       // format_panel
inline constexpr int kSampleRateBox = 246;      // format_panel
inline constexpr int kAsioBufferBox = 250;      // format_panel

// special_voice_panel (sound pad)
inline constexpr int kSoundGridViewport = 254;
inline constexpr int kSoundVolumeSlider = 258;
inline constexpr int kHotkeyLabel = 262;
inline constexpr int kHotkeySwitch = 266;
inline constexpr int kImportButton = 270;

// norix_eq_set (960 x 330 or 340)
inline constexpr int kEqToggle = 274;           // all but the older R700
inline constexpr int kEqToggleOlderR700 = 278;
inline constexpr int kEqBandSliders = 282;      // seven: 282 + 4 i
inline constexpr int kEqBandValueLabels = 310;  // seven
inline constexpr int kEqBandCaptions = 338;     // seven
inline constexpr int kEqExtraKnob = 366;
inline constexpr int kEqExtraKnobLabel = 370;
inline constexpr int kEqResetButton = 390;

// norix_eq2_set (342 x 204)
inline constexpr int kBassKnob = 374;
inline constexpr int kTrebleKnob = 378;
inline constexpr int kBassValueLabel = 382;
inline constexpr int kTrebleValueLabel = 386;

// norix_reb_set (648 x 333)
inline constexpr int kReverbSliders = 394;       // four: 394 + 4 i
inline constexpr int kReverbSliderLabels = 410;  // four
inline constexpr int kReverbKnob1 = 426;
inline constexpr int kReverbKnob2 = 430;
inline constexpr int kReverbKnob1Label = 434;
inline constexpr int kReverbKnob2Label = 438;

// effect_list (the effect library pane)
inline constexpr int kCategoryList = 442;
inline constexpr int kEffectList = 446;
// 450..457 are not used.
}  // namespace layout

const LayoutTable& smallLayoutTable();
const LayoutTable& normalLayoutTable();
const LayoutTable& layoutTableOf(LayoutKind kind);
// "small/" or "normal/": the image subfolder under "ui/".
const char* layoutFolderOf(LayoutKind kind);

// The choice made once at start from [pset] pmode and the screen's horizontal
// density (dots per inch): small when pmode is 1, or when pmode is not 2 and
// the density is above 120.92 dpi; otherwise normal.
LayoutKind chooseLayout(int32_t pmode, double dpi);

// The process-wide choice: set once while the main window is built, read by
// every page. Before it is set, the small layout.
void selectLayout(LayoutKind kind);
LayoutKind selectedLayout();
const LayoutTable& layoutTable();
const char* layoutFolder();

inline LayoutRect layoutRect(const LayoutTable& table, int first) {
  return {table[size_t(first)], table[size_t(first) + 1], table[size_t(first) + 2], table[size_t(first) + 3]};
}
inline LayoutRect layoutRect(int first) { return layoutRect(layoutTable(), first); }

// Height of the window's content below its title bar.
inline int contentHeight(const LayoutTable& table) {
  return table[layout::kWindowHeight] - table[layout::kTitleBarHeight];
}

}  // namespace norix::panel
