/*
 * Defines the background sets and the tray icon, gathers them with the header's sets into one
 * list, and turns a set and a file index into a path. Small constexpr helpers build the captions
 * and pack them into a set. The generator walks the list, while code that loads an image goes
 * through imagePath, so both read file names from the same objects. The list is written by hand: a
 * new set has to be entered there as well as defined.
 */
#include "control_panel/shell/ui_images.h"

namespace norix::panel::images {

namespace {

// Anchors a caption to a layout entry. Because layoutIndex is set, x and y are offsets (0 and gap)
// and width 0 means the entry's own width; the caption therefore follows the entry in both
// layouts.
constexpr Caption below(const char* text, int layoutIndex, int gap = 2, int height = 20, int fontHeight = 15) {
  return Caption{text, layoutIndex, 0, gap, 0, height, fontHeight};
}
// Places a caption in page coordinates, which layoutIndex -1 selects. at("投屏", 64, 51, 70, 36)
// centres its text in x 64 to 134, y 51 to 87, at font height 14.
constexpr Caption at(const char* text, int x, int y, int w, int h, int fontHeight = 14) {
  return Caption{text, -1, x, y, w, h, fontHeight};
}

// One file with the default role Only. The final -1 makes sizeIn return {w, h} for either layout
// kind instead of reading a layout rectangle.
constexpr ImageSet background(const char* id, const char* file, int w, int h) {
  return ImageSet{id, Root::Layout, "PANEL/", Style::Background, nullptr, {File{file}}, 1, {w, h}, -1};
}

// Adds captions to the plain form above. The inner call passes none, so overload resolution picks
// the non-template function and there is no recursion. At most kMaxCaptions (8) captions fit in
// the array; the reverb pages use six.
template <typename... Captions>
constexpr ImageSet background(const char* id, const char* file, int w, int h, Captions... captions) {
  ImageSet set = background(id, file, w, h);
  const Caption list[] = {captions...};
  // captionCount is both the next free slot and the final count: three captions fill slots 0 to 2
  // and leave it at 3.
  for (const Caption& c : list) set.captions[size_t(set.captionCount++)] = c;
  return set;
}

}  // namespace

using namespace layout;

// The level controls' names are on the page background, as on the device's own panel.
const ImageSet kMainBackground =
    background("left_panel", "mian332-765.jpg", 332, 765, below("麦克风", kLevelControl1), below("伴奏", kLevelControl2),
               below("耳机", kLevelControl3), below("录音", kLevelControl4), below("主音量", kLevelControl5));
// A const at namespace scope has internal linkage by default; the extern declarations in the
// header are what let other sources link to these sets.
const ImageSet kHardwareBackground = background("hard_panel", "hardware468-522.jpg", 468, 522);
const ImageSet kHardwareBackgroundR7S = background("hard_panel R7S", "hardware468-522-R7S.jpg", 468, 522);
const ImageSet kHardwareBackgroundR6S = background("hard_panel R6S", "hardware468-522-R6S.jpg", 468, 522);
const ImageSet kSoftwareBackground = background("soft_panel", "software468-522.jpg", 468, 522);
const ImageSet kSoundPadBackground = background("special_voice_panel", "texiao468-522.jpg", 468, 522);
const ImageSet kRecorderBackground = background("record_panel", "recoder468-243.jpg", 468, 243);
// The caption runs from x 10 to 290 on a page 300 wide, so its text is centred on the page.
const ImageSet kLibraryBackground = background("effect_list", "list300-765.jpg", 300, 765, at("音效库", 10, 14, 280, 32, 18));
const ImageSet kPanelSettingsBackground =
    background("norix_panel_set", "面板设置340_204.jpg", 340, 204, at("标准界面", 3, 96, 96, 22, 15),
               at("小界面", 154, 96, 96, 22, 15), at("选择面板大小，重启面板后生效", 10, 150, 320, 24, 14));
// Only the R7S has the smart and sampling pages; elsewhere the projection tab stands alone, lower.
const ImageSet kAdvancedBackground = background("norix_highmode_set", "高级模式486_230.jpg", 486, 230,
                                                at("投屏", 64, 51, 70, 36));
// The three captions are 36 high and start at y 22, 75 and 129, so they leave gaps of 17 and 18
// between them.
const ImageSet kAdvancedBackgroundR7S = background("norix_highmode_set R7S", "高级模式486_230_R7S.jpg", 486, 230,
                                                   at("投屏", 64, 22, 70, 36), at("智能", 64, 75, 70, 36),
                                                   at("采样", 64, 129, 70, 36));
// The caption column ends at x 140. The three tone page images below are 339 wide, 146 less than
// this window, so the column fits in the difference.
const ImageSet kToneBackground = background("norix_tone_set", "电音变声BG485-233.jpg", 485, 233, at("不使用", 70, 48, 70, 36),
                                            at("电音", 70, 101, 70, 36), at("变声", 70, 153, 70, 36));
const ImageSet kToneOffBackground = background("norix_tone_set off", "不使用339-233.jpg", 339, 233, at("不使用电音和变声", 20, 100, 300, 30, 16));
const ImageSet kToneElectricBackground =
    background("norix_tone_set electric", "339-233电音背景.jpg", 339, 233, at("音准", 8, 176, 40, 20));
// A grid of two columns (x 92 and 223) and two rows (y 65 and 140).
const ImageSet kToneChangeBackground =
    background("norix_tone_set change", "变声339-233.jpg", 339, 233, at("男变女", 92, 65, 100, 36),
               at("女变男", 223, 65, 100, 36), at("童声", 92, 140, 100, 36), at("魔音", 223, 140, 100, 36));
const ImageSet kTexiaoBackground = background("norix_texiao_set", "特效设置335-423.jpg", 335, 423);
// The R7S and R6S windows are wider and lower than the file names say: the images fill them.
const ImageSet kTexiaoBackgroundR7S = background("norix_texiao_set R7S", "特效设置335-423-R7S.jpg", 422, 354);
// The widths 556 here and 422 above must match kTitleTexiaoR6S and kTitleTexiaoR7S, the title
// strips of the same windows.
const ImageSet kTexiaoBackgroundR6S = background("norix_texiao_set R6S", "特效设置335-423-R6S.jpg", 556, 283);
const ImageSet kCommonEffectBackground = background("norix_normal_effect_set", "常用效果背景260-170.jpg", 260, 170);
const ImageSet kEffectNameBackground =
    background("add_name", "保存效果背景300-200.jpg", 300, 200, at("效果名字:", 20, 80, 86, 30, 15));
const ImageSet kTexiaoReplaceBackground = background("norix_normal_texiao_set", "遥控特效替换322-200.jpg", 322, 200);
// The slider captions are anchored four layout entries apart: 混响3 uses kReverbSliders + 8.
// Reordering those entries in the layout would move the captions. They take a gap of 30, the knob
// captions 2.
const ImageSet kReverbBackground =
    background("norix_reb_set", "648-333背景.jpg", 648, 333, below("混响1", kReverbSliders + 0, 30),
               below("混响2", kReverbSliders + 4, 30), below("混响3", kReverbSliders + 8, 30),
               below("混响4", kReverbSliders + 12, 30), below("延时", kReverbKnob1Label, 2),
               below("回声", kReverbKnob2Label, 2));
// Same size and captions as kReverbBackground with another image file; a caption moved in one has
// to be moved in the other.
const ImageSet kReverbBackgroundNew =
    background("norix_reb_set new", "648-333背景_new.jpg", 648, 333, below("混响1", kReverbSliders + 0, 30),
               below("混响2", kReverbSliders + 4, 30), below("混响3", kReverbSliders + 8, 30),
               below("混响4", kReverbSliders + 12, 30), below("延时", kReverbKnob1Label, 2),
               below("回声", kReverbKnob2Label, 2));
const ImageSet kEqBackground = background("norix_eq_set older", "EQ背景面板960-330.jpg", 960, 330);
const ImageSet kEqBackgroundNew = background("norix_eq_set newer", "EQ背景面板960-330_new.jpg", 960, 330);
const ImageSet kEqBackgroundR7S = background("norix_eq_set R7S", "EQ背景面板960-330_R7S.jpg", 960, 330);
// Both captions use the defaults of below: gap 2, height 20, font height 15.
const ImageSet kBassTrebleBackground = background("norix_eq2_set", "高低音342_204.jpg", 342, 204,
                                                  below("低音", kBassValueLabel), below("高音", kTrebleValueLabel));
const ImageSet kProjectionPageBackground = background("advanced projection", "投屏背景.jpg", 340, 204,
                                                      at("关闭投屏", 35, 95, 100, 24), at("开启投屏", 165, 95, 100, 24));
// Shares its two caption rectangles with the projection page.
const ImageSet kSmartPageBackground = background("advanced smart", "智能背景.jpg", 340, 204,
                                                 at("智能模式", 35, 95, 100, 24), at("标准模式", 165, 95, 100, 24));
const ImageSet kSamplingPageBackground =
    background("advanced sampling", "采样背景.jpg", 340, 204, at("模式一", 86, 32, 80, 24), at("模式二", 217, 32, 80, 24),
               at("模式三", 86, 81, 80, 24));

// Root::Program and the empty folder reduce the relative path to "icon.png", so the layout folder
// has no effect on it.
const ImageSet kTrayIcon = {"tray icon", Root::Program, "", Style::AppIcon, "V", {File{"icon.png"}}, 1, {64, 64}, -1};

// The array is static, so the returned span stays valid after the call. It holds addresses, not
// copies, so a set keeps its identity when compared by pointer.
std::span<const ImageSet* const> allSets() {
  static const ImageSet* const sets[] = {
      &kSceneOriginal, &kScenePop, &kSceneProfessional, &kSceneLive, &kSceneCustom,
      &kReverbSettings, &kToneSettings, &kEqSettings, &kBassTrebleSettings, &kTexiaoSettings, &kCommonEffectSettings,
      &kHardwareMode, &kSoftwareMode, &kSoundEffectMode,
      &kBatteryLevels[0], &kBatteryLevels[1], &kBatteryLevels[2], &kBatteryLevels[3], &kBatteryLevels[4],
      &kBatteryLevels[5],
      &kToggle, &kToggleV2, &kToggleV3, &kToggleV4, &kToggleV5,
      &kRotaryDial, &kRotaryPointer, &kRotaryV2Knob, &kRotaryV2Scale, &kRotaryV3Halo, &kRotaryV3Knob,
      &kLinearTrack, &kLinearThumb, &kLinearBar, &kLinearV2Track, &kLinearV2Thumb, &kLinearV2Bar,
      &kTexiaoButton, &kCloseButton,
      &kTitleReverb, &kTitleTone, &kTitleEq, &kTitleBassTreble, &kTitleTexiao, &kTitleTexiaoR7S, &kTitleTexiaoR6S,
      &kTitleCommonEffect, &kTitleAdvanced, &kTitleDeviceInfo, &kTitleUpdate, &kTitlePanelSettings, &kTitleEffectName,
      &kTitleTexiaoReplace,
      &kPreviewButton, &kStopPreviewButton, &kReplaceButton, &kConfirmButton, &kSavePresetButton, &kDeletePresetButton,
      &kTryPresetButton, &kReplaceCustomButton, &kRecordStartButton, &kRecordStopButton, &kPauseButton,
      &kResumeButton, &kPlayButton, &kSaveTakeButton, &kUpgradeButton, &kCancelButton,
      &kSoundMain, &kSoundHotkey, &kSoundDelete, &kSoundDeleteDisabled, &kSoundHotkeyMenu,
      &kMainBackground, &kHardwareBackground, &kHardwareBackgroundR7S, &kHardwareBackgroundR6S, &kSoftwareBackground,
      &kSoundPadBackground, &kRecorderBackground, &kLibraryBackground, &kPanelSettingsBackground, &kAdvancedBackground,
      &kAdvancedBackgroundR7S, &kToneBackground, &kToneOffBackground, &kToneElectricBackground, &kToneChangeBackground,
      &kTexiaoBackground, &kTexiaoBackgroundR7S, &kTexiaoBackgroundR6S, &kCommonEffectBackground,
      &kEffectNameBackground, &kTexiaoReplaceBackground, &kReverbBackground, &kReverbBackgroundNew, &kEqBackground,
      &kEqBackgroundNew, &kEqBackgroundR7S, &kBassTrebleBackground, &kProjectionPageBackground,
      &kSmartPageBackground, &kSamplingPageBackground,
      &kTrayIcon,
  };
  return sets;
}

// For "/opt/panel", "small/" and kMainBackground at index 0 the result is
// "/opt/panel/ui/small/PANEL/mian332-765.jpg". The layout folder name must bring its own trailing
// slash, as none is added after it. The index is not checked and must be below fileCount, since
// later slots hold a null name. Whether the file exists is not tested.
std::string imagePath(const std::string& programFolder, const char* layoutFolderName, const ImageSet& set, int index) {
  std::string path = programFolder;
  // An empty folder stays empty, which gives a path relative to the working directory; adding the
  // slash would point at the file system root.
  if (!path.empty() && path.back() != '/') path += '/';
  switch (set.root) {
    case Root::Layout:
      path += "ui/";
      path += layoutFolderName;
      break;
    case Root::Img:
      path += "img/";
      break;
    case Root::Program:
      break;
  }
  return path + set.relativePath(index);
}

}  // namespace norix::panel::images
