// The two layout tables place every page's controls: the rows the program
// documents hold their values, the choice between the tables follows pmode
// and the screen density, and in both tables the controls shown together
// neither overlap nor leave their page. The image table names every file
// once, with a size to render it at.
#include "control_panel/shell/layout.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "control_panel/shell/ui_images.h"

namespace norix::panel {
namespace {

using namespace layout;

// Values 1 and 2 of pmode settle the choice alone, which the 144 dpi rows show. For other values
// the density decides, and Small needs strictly more than 120.92.
TEST(Layout, ChoiceFollowsPmodeAndDensity) {
  const struct {
    int32_t pmode;
    double dpi;
    LayoutKind expected;
    const char* why;
  } cases[] = {
      {1, 96, LayoutKind::Small, "pmode missing reads as 1: small"},
      {1, 144, LayoutKind::Small, "pmode 1 is small on any screen"},
      {2, 144, LayoutKind::Normal, "pmode 2 is normal on any screen"},
      {3, 120, LayoutKind::Normal, "another pmode on a 120 dpi screen: normal"},
      {3, 144, LayoutKind::Small, "another pmode on a 144 dpi screen: small"},
      {0, 120.92, LayoutKind::Normal, "exactly 120.92 dpi is not above the threshold"},
      {0, 120.93, LayoutKind::Small, "just above it"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLayout(c.pmode, c.dpi), c.expected) << c.why;
}

// Pins values of both tables by number, so an entry inserted or lost near these rows shows up here
// instead of as a displaced control. The two tables agree in the panes' widths and differ in their
// heights, 580 against 800.
TEST(Layout, DocumentedRowsHoldTheirValues) {
  const struct {
    LayoutKind kind;
    std::vector<int32_t> head;  // entries 0..4
    LayoutRect leftPanel, library;
    const char* folder;
  } cases[] = {
      {LayoutKind::Small, {800, 580, 600, 28, 17}, {0, 0, 800, 580}, {800, 0, 300, 580}, "small/"},
      {LayoutKind::Normal, {800, 800, 600, 35, 19}, {0, 0, 800, 800}, {800, 0, 300, 800}, "normal/"},
  };
  for (const auto& c : cases) {
    const LayoutTable& t = layoutTableOf(c.kind);
    // A table is one flat run of integers; the first five are compared directly, while layoutRect
    // reads a rectangle starting from an entry's index.
    EXPECT_EQ(std::vector<int32_t>(t.begin(), t.begin() + 5), c.head);
    const LayoutRect left = layoutRect(t, kLeftPanel), pane = layoutRect(t, kEffectLibraryPane);
    EXPECT_EQ(std::vector<int>({left.x, left.y, left.width, left.height}),
              std::vector<int>({c.leftPanel.x, c.leftPanel.y, c.leftPanel.width, c.leftPanel.height}));
    EXPECT_EQ(std::vector<int>({pane.x, pane.y, pane.width, pane.height}),
              std::vector<int>({c.library.x, c.library.y, c.library.width, c.library.height}));
    EXPECT_STREQ(layoutFolderOf(c.kind), c.folder);
  }
}

// A page and the groups of its controls that are shown together.
struct Page {
  const char* name;
  // With an entry given, width and height below are not used: the size is looked up in the table
  // under test, so it can differ between the two layouts.
  int sizeEntry;  // the page's own rectangle (-1: fixed size below)
  // A height of 0 stands for the content height of the table under test.
  int width, height;
  // Rectangles are compared only within a group. Controls that replace each other, such as the
  // pages of the three modes, go into separate groups and may share a place.
  std::vector<std::vector<int>> shownTogether;
};

// Lists the indices of rectangles that follow one another in the table. The step is 4 because a
// rectangle takes four entries, so range(first, 3) gives first, first + 4 and first + 8.
std::vector<int> range(int first, int count) {
  std::vector<int> entries;
  for (int i = 0; i < count; ++i) entries.push_back(first + 4 * i);
  return entries;
}
// The first list is taken by value and extended, so shared lists such as hardCommon can be reused
// for several groups.
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Scene captions are sized by one entry and centred below each scene button.
std::vector<LayoutRect> sceneCaptions(const LayoutTable& t) {
  std::vector<LayoutRect> captions;
  const LayoutRect size = layoutRect(t, kSceneCaptionSize);
  for (int i = 0; i < 5; ++i) {
    // A caption wider than its button begins to the left of it: with 80 against 60 the offset is
    // (60 - 80) / 2 = -10. Its top is the button's bottom edge, so captions can collide with
    // whatever lies below the buttons.
    const LayoutRect b = layoutRect(t, kSceneButtons + 4 * i);
    captions.push_back({b.x + (b.width - size.width) / 2, b.bottom(), size.width, size.height});
  }
  return captions;
}

TEST(Layout, ControlsShownTogetherNeitherOverlapNorLeaveTheirPage) {
  // Present whichever mode is chosen. Each group adds one of the three mode pages, so the pages
  // are tested against these controls but not against each other.
  const std::vector<int> leftControls = {kHardwareModeButton, kSoftwareModeButton, kSoundEffectButton, kLevelControl1,
                                         kLevelControl2, kLevelControl3, kLevelControl4, kLevelControl5, kStatusLabel,
                                         kProjectionLabel, kBatteryLabel, kBatteryIcon, kRecorderPage};
  // Shared by both variants of the page; the groups differ in the toggles they add, one on the
  // first and two on the second.
  const std::vector<int> hardCommon = join(
      range(kSceneButtons, 5), {kReverbButton, kToneButton, kEqButton, kBassTrebleButton, kTexiaoButton,
                                kStereoMixToggle, kVocalRemovalToggle, kPromptToneToggle, kEarMonitorToggle,
                                kWetDryToggle, kBluetoothToggle, kChargeToggle, kNoiseReductionList, kDuckingList,
                                kCommonEffectButton});
  // Seven bands with a slider, a value label and a caption each, 21 rectangles that must fit
  // beside the buttons of each variant.
  const std::vector<int> eqBands =
      join(join(range(kEqBandSliders, 7), range(kEqBandValueLabels, 7)), range(kEqBandCaptions, 7));
  const std::vector<Page> pages = {
      {"left_panel, hardware", -1, 800, 0, {join(leftControls, {kHardwarePage})}},
      {"left_panel, software", -1, 800, 0, {join(leftControls, {kSoftwarePage})}},
      {"left_panel, sound pad", -1, 800, 0, {join(leftControls, {kSoundPadPage})}},
      {"record_panel", kRecorderPage, 0, 0, {{kRecordButton, kPauseButton, kPlayButton, kSaveButton, kThumbnails}}},
      {"hard_panel", kHardwarePage, 0, 0,
       {join(hardCommon, {kPhoneStandardToggle}), join(hardCommon, {kPhantomToggle, kPhoneStandardToggleR7S})}},
      {"soft_panel", kSoftwarePage, 0, 0, {{kModePanel, kEffectPanel, kFormatPanel}}},
      {"mode_panel", kModePanel, 0, 0, {{kLoopbackToggle, kVoiceFilterToggle, kEffectOutputToggle}}},
      {"effect_panel", kEffectPanel, 0, 0, {{kStartToggle, kEffectListButton, kEffectLabel, kAutoOpenToggle, kAutoOpenLabel}}},
      {"format_panel", kFormatPanel, 0, 0, {{kBufferLabel, kUsbBufferBox, kUnlockButton, kSampleRateBox, kAsioBufferBox}}},
      {"special_voice_panel", kSoundPadPage, 0, 0,
       {{kSoundGridViewport, kSoundVolumeSlider, kHotkeyLabel, kHotkeySwitch, kImportButton}}},
      {"norix_eq_set", -1, 960, 330,
       {join(eqBands, {kEqToggleOlderR700, kEqExtraKnob, kEqExtraKnobLabel}), join(eqBands, {kEqToggle, kEqResetButton}),
        join(eqBands, {kEqResetButton})}},
      {"norix_eq2_set", -1, 342, 204, {{kBassKnob, kTrebleKnob, kBassValueLabel, kTrebleValueLabel}}},
      {"norix_reb_set", -1, 648, 333,
       {join(join(range(kReverbSliders, 4), range(kReverbSliderLabels, 4)),
             {kReverbKnob1, kReverbKnob2, kReverbKnob1Label, kReverbKnob2Label})}},
      {"effect_list", -1, 300, 0, {{kCategoryList, kEffectList}}},
  };
  for (LayoutKind kind : {LayoutKind::Small, LayoutKind::Normal}) {
    const LayoutTable& t = layoutTableOf(kind);
    const char* layoutName = layoutFolderOf(kind);
    for (const Page& page : pages) {
      int w = page.width, h = page.height;
      if (page.sizeEntry >= 0) {
        w = layoutRect(t, page.sizeEntry).width;
        h = layoutRect(t, page.sizeEntry).height;
      }
      // Looked up inside the loop over the tables, because the content height belongs to the table
      // and not to the page.
      if (h == 0) h = contentHeight(t);  // top-level panes: what shows below the title bar
      for (const auto& group : page.shownTogether) {
        std::vector<std::pair<int, LayoutRect>> rects;
        for (int entry : group) rects.push_back({entry, layoutRect(t, entry)});
        // The captions' places are computed from the buttons, so they cannot be listed as entries.
        // All five carry the index of the shared size entry, which is what a failure message shows
        // for them.
        if (std::string(page.name) == "hard_panel")
          for (const LayoutRect& caption : sceneCaptions(t)) rects.push_back({kSceneCaptionSize, caption});
        // The pane's tabs and buttons have fixed places in its top 80 pixels.
        if (std::string(page.name) == "effect_list") rects.push_back({-1, LayoutRect{0, 0, 300, 80}});
        // Each pair is examined once, since j starts behind i: the 14 rectangles of a left panel
        // group give 91 pairs. The size and page checks run per rectangle in the outer loop.
        for (size_t i = 0; i < rects.size(); ++i) {
          const LayoutRect& r = rects[i].second;
          EXPECT_TRUE(r.width > 0 && r.height > 0) << layoutName << page.name << " entry " << rects[i].first;
          EXPECT_TRUE(r.inside(w, h)) << layoutName << page.name << " entry " << rects[i].first << " leaves its "
                                      << w << " x " << h << " page";
          for (size_t j = i + 1; j < rects.size(); ++j)
            EXPECT_FALSE(r.overlaps(rects[j].second))
                << layoutName << page.name << ": entries " << rects[i].first << " and " << rects[j].first;
        }
      }
    }
  }
}

// Two sets that resolve to the same file would be caught by the shared collection of paths, even
// when they have different names.
TEST(ImageTable, EveryFileOnceWithASize) {
  std::set<std::string> paths;
  for (const images::ImageSet* set : images::allSets()) {
    // Without this check a set with no files would skip the loop over its files and go unnoticed.
    EXPECT_GT(set->fileCount, 0) << set->id;
    // A render size is required in both layouts, while the paths below are built for "small/"
    // only.
    for (LayoutKind kind : {LayoutKind::Small, LayoutKind::Normal}) {
      const images::Size size = set->sizeIn(kind);
      EXPECT_TRUE(size.width > 0 && size.height > 0) << set->id;
    }
    for (int i = 0; i < set->fileCount; ++i) {
      // "/p" is just a root to build names on; the test compares paths and does not open the
      // files. Some sets lie outside the layout's folder, such as "/p/icon.png", so the folder
      // argument does not show in every path.
      const std::string path = images::imagePath("/p", "small/", *set, i);
      EXPECT_TRUE(paths.insert(path).second) << path << " appears twice";
    }
  }
  // Names the program documents, spot-checked against the table.
  for (const char* path : {"/p/ui/small/hard_button/效果/原声/1原声.png", "/p/ui/small/PANEL/mian332-765.jpg",
                           "/p/ui/small/my_toggle_v2/4鼠标点击后.png", "/p/ui/small/cait_ompt/5按到港标按钮.png",
                           "/p/img/按钮/按钮2.png", "/p/img/音量开关/80x87/指针80x87.png", "/p/icon.png",
                           "/p/ui/small/title/面板设置340_26.jpg", "/p/ui/small/left_button/电池/6.电池电量.png",
                           "/p/ui/small/hard_button/设置/常用效果设置/常用效果设置4.jpg", "/p/ui/small/texiao/left/del1.png"})
    EXPECT_TRUE(paths.count(path)) << path;
}

}  // namespace
}  // namespace norix::panel
