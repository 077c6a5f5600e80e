/*
 * Holds the positions and sizes of the panel's controls for two window layouts and remembers which
 * layout is in use. Builder fills one flat table per layout during compilation, with sharedRects
 * adding the entries that are the same in both. chooseLayout only works out a layout from the mode
 * and the screen density; selectLayout must store it before layoutTable and layoutFolder follow. A
 * change moves nothing by itself: components have to read the table again.
 */
#include "control_panel/shell/layout.h"

#include <atomic>

namespace norix::panel {

namespace {

using namespace layout;

// A size takes one slot and a rectangle four in a row, in the order x, y, width, height, the index
// naming the first. Slots that are not written stay 0. Because the tables are constant
// expressions, an index past the end stops the build.
struct Builder {
  LayoutTable table{};
  constexpr void size(int index, int value) { table[size_t(index)] = value; }
  // Index constants of rectangles must lie at least 4 apart, or one rectangle overwrites part of
  // the next.
  constexpr void rect(int index, int x, int y, int w, int h) {
    table[size_t(index)] = x;
    table[size_t(index) + 1] = y;
    table[size_t(index) + 2] = w;
    table[size_t(index) + 3] = h;
  }
};

// Controls shared by both layouts: the recorder strip and the fixed-size settings windows.
constexpr void sharedRects(Builder& b) {
  // Recorder page, 468 x 243: four 117 x 50 buttons fill the bottom row.
  b.rect(kRecordButton, 0, 183, 117, 50);
  b.rect(kPauseButton, 117, 183, 117, 50);
  b.rect(kPlayButton, 234, 183, 117, 50);
  b.rect(kSaveButton, 351, 183, 117, 50);
  b.rect(kThumbnails, 14, 14, 440, 156);

  // EQ window, 960 x 330: the toggle left (or right beside the extra knob on
  // the older R700), seven bands with captions above and values below.
  b.rect(kEqToggle, 20, 20, 100, 30);
  b.rect(kEqToggleOlderR700, 830, 30, 110, 30);
  // Each group needs 7 x 4 = 28 consecutive slots from its first index. The slider is 40 wide at
  // 150 and its labels 60 wide at 140, so all three share the centre 170 + 90 * i. The last labels
  // end at x 740, clear of the controls at 830.
  for (int i = 0; i < 7; ++i) {
    b.rect(kEqBandSliders + 4 * i, 150 + 90 * i, 70, 40, 200);
    b.rect(kEqBandValueLabels + 4 * i, 140 + 90 * i, 276, 60, 20);
    b.rect(kEqBandCaptions + 4 * i, 140 + 90 * i, 44, 60, 20);
  }
  b.rect(kEqExtraKnob, 830, 90, 100, 100);
  b.rect(kEqExtraKnobLabel, 830, 196, 100, 20);
  b.rect(kEqResetButton, 830, 280, 100, 30);

  // Bass/treble window, 342 x 204.
  b.rect(kBassKnob, 50, 36, 100, 100);
  // Both knobs keep 50 pixels from their window edge: 192 + 100 + 50 = 342.
  b.rect(kTrebleKnob, 192, 36, 100, 100);
  // The value labels repeat their knob's x and width so that centred text sits under the knob;
  // move them together.
  b.rect(kBassValueLabel, 50, 146, 100, 24);
  b.rect(kTrebleValueLabel, 192, 146, 100, 24);

  // Reverb window, 648 x 333: four sliders left, two knobs right.
  for (int i = 0; i < 4; ++i) {
    // The last slider ends at 40 + 270 + 50 = 360, leaving 60 pixels before the first knob.
    b.rect(kReverbSliders + 4 * i, 40 + 90 * i, 50, 50, 220);
    b.rect(kReverbSliderLabels + 4 * i, 40 + 90 * i, 278, 50, 20);
  }
  b.rect(kReverbKnob1, 420, 70, 90, 90);
  b.rect(kReverbKnob2, 530, 70, 90, 90);
  b.rect(kReverbKnob1Label, 420, 168, 90, 20);
  b.rect(kReverbKnob2Label, 530, 168, 90, 20);
}

// Fills the table for the 800 x 580 window. Rectangles are relative to the component that holds
// the control, so the coordinates start again near 0 for each page and strip.
constexpr LayoutTable buildSmall() {
  Builder b;
  b.size(kWindowWidth, 800);
  b.size(kWindowHeight, 580);
  b.size(kSideWidth, 600);
  // The content height is what the title bar leaves: 580 - 28 = 552, which the pages (309) and the
  // recorder (243) use up exactly. A change to one of these numbers needs the others adjusted.
  b.size(kTitleBarHeight, 28);
  b.size(kLabelFontHeight, 17);
  b.rect(kLeftPanel, 0, 0, 800, 580);
  b.rect(kEffectLibraryPane, 800, 0, 300, 580);

  // left_panel: a 332-pixel column of controls, the pages to its right with
  // the recorder below them.
  b.rect(kHardwareModeButton, 14, 10, 83, 60);
  b.rect(kSoftwareModeButton, 105, 10, 94, 60);
  b.rect(kSoundEffectButton, 207, 10, 94, 60);
  b.rect(kStatusLabel, 14, 78, 304, 26);
  b.rect(kProjectionLabel, 14, 106, 110, 22);
  b.rect(kBatteryLabel, 190, 106, 50, 22);
  b.rect(kBatteryIcon, 244, 107, 60, 20);
  b.rect(kLevelControl1, 36, 136, 96, 96);
  b.rect(kLevelControl2, 200, 136, 96, 96);
  b.rect(kLevelControl3, 46, 262, 50, 260);
  b.rect(kLevelControl4, 141, 262, 50, 260);
  b.rect(kLevelControl5, 236, 262, 50, 260);
  b.rect(kRecorderPage, 332, 309, 468, 243);
  // The three pages share one rectangle, so they cover each other and are meant to be shown one at
  // a time.
  b.rect(kHardwarePage, 332, 0, 468, 309);
  b.rect(kSoftwarePage, 332, 0, 468, 309);
  b.rect(kSoundPadPage, 332, 0, 468, 309);

  // hard_panel, 468 x 309.
  for (int i = 0; i < 5; ++i) b.rect(kSceneButtons + 4 * i, 18 + 90 * i, 6, 72, 64);
  b.rect(kSceneCaptionSize, 0, 0, 80, 16);
  // An array gives the order from left to right, so the loop does not depend on how the index
  // constants are numbered. The last button ends at 14 + 370 + 70 = 454, in line with the toggles'
  // right edge below.
  const int buttons[6] = {kReverbButton, kToneButton, kEqButton, kBassTrebleButton, kTexiaoButton, kCommonEffectButton};
  for (int i = 0; i < 6; ++i) b.rect(buttons[i], 14 + 74 * i, 94, 70, 32);
  b.rect(kStereoMixToggle, 14, 134, 140, 28);
  b.rect(kVocalRemovalToggle, 164, 134, 140, 28);
  b.rect(kPromptToneToggle, 314, 134, 140, 28);
  b.rect(kEarMonitorToggle, 14, 166, 140, 28);
  b.rect(kWetDryToggle, 164, 166, 140, 28);
  b.rect(kBluetoothToggle, 314, 166, 140, 28);
  b.rect(kChargeToggle, 14, 198, 140, 28);
  b.rect(kPhoneStandardToggle, 314, 198, 140, 28);
  // Same place as kPhoneStandardToggle, so the two cannot be shown together.
  // kPhoneStandardToggleR7S uses the free middle cell of the row and leaves room for both.
  b.rect(kPhantomToggle, 314, 198, 140, 28);
  b.rect(kPhoneStandardToggleR7S, 164, 198, 140, 28);
  b.rect(kNoiseReductionList, 14, 238, 210, 28);
  b.rect(kDuckingList, 244, 238, 210, 28);

  // soft_panel, 468 x 309, and its three strips.
  b.rect(kModePanel, 0, 4, 468, 48);
  // The strips stack with 4 pixels between them: 4 + 48 = 52, 56 + 124 = 180, 184 + 120 = 304 of
  // the page's 309. The controls that follow are placed relative to their strip.
  b.rect(kEffectPanel, 0, 56, 468, 124);
  b.rect(kFormatPanel, 0, 184, 468, 120);
  b.rect(kLoopbackToggle, 14, 6, 140, 36);
  b.rect(kVoiceFilterToggle, 164, 6, 140, 36);
  b.rect(kEffectOutputToggle, 314, 6, 140, 36);
  b.rect(kStartToggle, 20, 8, 80, 36);
  b.rect(kEffectListButton, 338, 10, 110, 30);
  b.rect(kEffectLabel, 20, 50, 428, 26);
  b.rect(kAutoOpenToggle, 20, 82, 36, 36);
  b.rect(kAutoOpenLabel, 62, 82, 100, 36);
  // Coordinates start again here for the format strip; its last box ends at 92 + 26 = 118 of 120.
  b.rect(kBufferLabel, 20, 4, 140, 24);
  b.rect(kUsbBufferBox, 20, 32, 220, 26);
  b.rect(kUnlockButton, 256, 32, 80, 26);
  b.rect(kSampleRateBox, 20, 62, 220, 26);
  b.rect(kAsioBufferBox, 20, 92, 220, 26);

  // Sound pad page, 468 x 309.
  b.rect(kImportButton, 10, 6, 100, 28);
  b.rect(kSoundGridViewport, 10, 40, 453, 220);
  b.rect(kSoundVolumeSlider, 10, 266, 240, 36);
  b.rect(kHotkeyLabel, 256, 270, 110, 28);
  b.rect(kHotkeySwitch, 372, 270, 60, 28);

  // Effect library pane, 300 x 552 visible; its tabs and buttons take the top 80 pixels.
  b.rect(kCategoryList, 10, 88, 280, 180);
  // Ends at 276 + 266 = 542, 10 pixels above the bottom of the visible 552.
  b.rect(kEffectList, 10, 276, 280, 266);

  // Needed in each builder: without it the recorder and settings-window entries would stay
  // zero-sized.
  sharedRects(b);
  return b.table;
}

// Fills the table for the 800 x 800 window. An entry added to buildSmall must be added here too,
// since a forgotten one compiles and leaves a control of zero size.
constexpr LayoutTable buildNormal() {
  Builder b;
  b.size(kWindowWidth, 800);
  b.size(kWindowHeight, 800);
  b.size(kSideWidth, 600);
  // 800 - 35 = 765 pixels of content, split into 522 for the pages and 243 for the recorder.
  b.size(kTitleBarHeight, 35);
  b.size(kLabelFontHeight, 19);
  b.rect(kLeftPanel, 0, 0, 800, 800);
  b.rect(kEffectLibraryPane, 800, 0, 300, 800);

  // left_panel: the 332 x 765 control column, the 468 x 522 pages and the
  // 468 x 243 recorder below them.
  b.rect(kHardwareModeButton, 20, 20, 83, 60);
  b.rect(kSoftwareModeButton, 113, 20, 94, 60);
  b.rect(kSoundEffectButton, 217, 20, 94, 60);
  b.rect(kStatusLabel, 20, 95, 292, 30);
  b.rect(kProjectionLabel, 20, 132, 120, 24);
  b.rect(kBatteryLabel, 190, 132, 50, 24);
  b.rect(kBatteryIcon, 244, 134, 60, 20);
  b.rect(kLevelControl1, 40, 180, 110, 110);
  b.rect(kLevelControl2, 182, 180, 110, 110);
  b.rect(kLevelControl3, 46, 330, 60, 330);
  b.rect(kLevelControl4, 136, 330, 60, 330);
  b.rect(kLevelControl5, 226, 330, 60, 330);
  b.rect(kRecorderPage, 332, 522, 468, 243);
  b.rect(kHardwarePage, 332, 0, 468, 522);
  b.rect(kSoftwarePage, 332, 0, 468, 522);
  b.rect(kSoundPadPage, 332, 0, 468, 522);

  // hard_panel, 468 x 522.
  for (int i = 0; i < 5; ++i) b.rect(kSceneButtons + 4 * i, 14 + 90 * i, 20, 80, 80);
  b.rect(kSceneCaptionSize, 0, 0, 80, 20);
  // The taller page has room for two rows of three buttons, on the same columns (14, 164, 314) as
  // the toggles.
  b.rect(kReverbButton, 14, 136, 140, 44);
  b.rect(kToneButton, 164, 136, 140, 44);
  b.rect(kEqButton, 314, 136, 140, 44);
  b.rect(kBassTrebleButton, 14, 190, 140, 44);
  b.rect(kTexiaoButton, 164, 190, 140, 44);
  b.rect(kCommonEffectButton, 314, 190, 140, 44);
  b.rect(kStereoMixToggle, 14, 252, 140, 36);
  b.rect(kVocalRemovalToggle, 164, 252, 140, 36);
  b.rect(kPromptToneToggle, 314, 252, 140, 36);
  b.rect(kEarMonitorToggle, 14, 298, 140, 36);
  b.rect(kWetDryToggle, 164, 298, 140, 36);
  b.rect(kBluetoothToggle, 314, 298, 140, 36);
  b.rect(kChargeToggle, 14, 344, 140, 36);
  b.rect(kPhoneStandardToggle, 314, 344, 140, 36);
  b.rect(kPhantomToggle, 314, 344, 140, 36);
  b.rect(kPhoneStandardToggleR7S, 164, 344, 140, 36);
  b.rect(kNoiseReductionList, 14, 400, 210, 30);
  b.rect(kDuckingList, 244, 400, 210, 30);

  // soft_panel, 468 x 522, and its three strips.
  b.rect(kModePanel, 0, 20, 468, 80);
  // The strips lie 10 pixels apart here: 20 + 80 = 100, 110 + 200 = 310, 320 + 190 = 510 of 522.
  b.rect(kEffectPanel, 0, 110, 468, 200);
  b.rect(kFormatPanel, 0, 320, 468, 190);
  b.rect(kLoopbackToggle, 14, 22, 140, 36);
  b.rect(kVoiceFilterToggle, 164, 22, 140, 36);
  b.rect(kEffectOutputToggle, 314, 22, 140, 36);
  b.rect(kStartToggle, 20, 20, 80, 36);
  b.rect(kEffectListButton, 338, 22, 110, 32);
  b.rect(kEffectLabel, 20, 74, 428, 30);
  b.rect(kAutoOpenToggle, 20, 124, 36, 36);
  b.rect(kAutoOpenLabel, 62, 124, 100, 36);
  b.rect(kBufferLabel, 20, 10, 140, 26);
  b.rect(kUsbBufferBox, 20, 44, 220, 28);
  b.rect(kUnlockButton, 256, 44, 80, 28);
  b.rect(kSampleRateBox, 20, 84, 220, 28);
  b.rect(kAsioBufferBox, 20, 124, 220, 28);

  // Sound pad page, 468 x 522.
  b.rect(kImportButton, 10, 14, 100, 32);
  b.rect(kSoundGridViewport, 10, 56, 453, 400);
  b.rect(kSoundVolumeSlider, 10, 466, 240, 40);
  b.rect(kHotkeyLabel, 256, 471, 110, 30);
  b.rect(kHotkeySwitch, 372, 471, 60, 30);

  // Effect library pane, 300 x 765 visible; its tabs and buttons take the top 80 pixels.
  b.rect(kCategoryList, 10, 90, 280, 270);
  // Ends at 370 + 385 = 755, 10 pixels above the visible bottom.
  b.rect(kEffectList, 10, 370, 280, 385);

  sharedRects(b);
  return b.table;
}

// Constants with static lifetime, so references to them stay valid for the whole run and can be
// used during static initialisation.
constexpr LayoutTable kSmall = buildSmall();
constexpr LayoutTable kNormal = buildNormal();

// Small applies until selectLayout is first called.
std::atomic<LayoutKind> gSelected{LayoutKind::Small};

}  // namespace

const LayoutTable& smallLayoutTable() { return kSmall; }
const LayoutTable& normalLayoutTable() { return kNormal; }
// A kind other than Small counts as normal. layoutFolderOf uses the same test, so positions and
// images agree.
const LayoutTable& layoutTableOf(LayoutKind kind) { return kind == LayoutKind::Small ? kSmall : kNormal; }
const char* layoutFolderOf(LayoutKind kind) { return kind == LayoutKind::Small ? "small/" : "normal/"; }

// A `pmode` of 1 forces small and 2 forces normal; with other values the density decides. 120 dpi
// gives 12000 and so normal, 144 dpi gives 14400 and so small. The cast drops the fraction, and
// exactly 12092 is still normal.
LayoutKind chooseLayout(int32_t pmode, double dpi) {
  if (pmode == 1) return LayoutKind::Small;
  // The threshold is compared in hundredths of a dot per inch, as the density was read.
  if (pmode != 2 && int64_t(dpi * 100) > 12092) return LayoutKind::Small;
  return LayoutKind::Normal;
}

void selectLayout(LayoutKind kind) { gSelected.store(kind); }
LayoutKind selectedLayout() { return gSelected.load(); }
// The table and the folder each read the selection separately, so it should not change while a
// component is being laid out or painted.
const LayoutTable& layoutTable() { return layoutTableOf(selectedLayout()); }
const char* layoutFolder() { return layoutFolderOf(selectedLayout()); }

}  // namespace norix::panel
