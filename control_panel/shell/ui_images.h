#pragma once
// Every image file the control panel loads, in one table. The image looks and
// pages name the sets defined here, and the UI image generator (tools/)
// renders exactly these files for both layout folders, so a file a look asks
// for cannot be missing from a built program folder. A file missing at run
// time still draws nothing.
//
// A set is one control's images (its states), one background, one title strip
// or one icon. Paths are relative to the set's root, "/" separated:
//   Layout   program folder + "ui/" + layoutFolder  (the usual place)
//   Img      program folder + "img/"                (a few older controls)
//   Program  program folder
// Sizes come from the set (names carrying a size give it) or from the layout
// rectangle of the control that shows the images.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "control_panel/shell/layout.h"

namespace norix::panel::images {

enum class Root : uint8_t { Layout, Img, Program };

// How the generator draws a set; the looks draw the files whatever they show.
enum class Style : uint8_t {
  Background,   // JPEG page or window background, with captions
  TitleStrip,   // JPEG strip across a settings window's title bar
  CloseIcon,    // close button of a title strip
  Button,       // push button with its caption
  ModeButton,   // left_panel mode button with its caption (on = selected)
  Chip,         // toggle that the look fills with the image and writes its text over
  Check,        // 36 x 36 radio or check toggle
  Segment,      // two-position switch ("国" / "港")
  Switch,       // small on/off switch
  KnobBody,     // knob with a pointer at twelve o'clock; the look turns it
  Scale,        // ring of ticks around a knob
  Halo,         // ring shown around a knob under the mouse
  Dial,         // fixed knob face
  DialPointer,  // pointer drawn over the dial, turned by the look
  TrackV,       // vertical slider: track with scale
  ThumbV,       // vertical slider: thumb
  BarV,         // vertical slider: filled part below the thumb
  TrackH,       // horizontal slider: track
  ThumbH,       // horizontal slider: thumb
  BarH,         // horizontal slider: filled part left of the thumb
  Battery,      // battery icon; `level` 1..6
  AppIcon,      // the tray icon
};

// What state an image stands for.
enum class Role : uint8_t { Only, Disabled, Normal, Over, Pressed, On, OnPressed, Highlight };

struct Size {
  int width = 0;
  int height = 0;
};

struct File {
  const char* name = nullptr;
  Role role = Role::Only;
};

// Text a background carries, placed in the coordinates of its page: centred
// in a rectangle given directly or taken from a layout entry (moved by dx, dy).
struct Caption {
  const char* text = nullptr;
  int layoutIndex = -1;
  int x = 0, y = 0, width = 0, height = 0;  // when layoutIndex < 0; else dx, dy, width, height (0: the entry's)
  int fontHeight = 14;
};

inline constexpr int kMaxFiles = 6;
inline constexpr int kMaxCaptions = 8;

struct ImageSet {
  const char* id;
  Root root;
  const char* folder;  // "" or ending with "/"
  Style style;
  const char* caption;  // drawn into every file of the set, or nullptr
  std::array<File, kMaxFiles> files;
  int fileCount;
  Size size;        // when sizeFromLayout < 0
  int sizeFromLayout;  // layout entry whose rectangle size the files take
  std::array<Caption, kMaxCaptions> captions{};
  int captionCount = 0;
  int level = 0;  // Battery: 1..6

  std::span<const File> fileList() const { return {files.data(), size_t(fileCount)}; }
  // The file's path relative to the set's root.
  std::string relativePath(int index) const { return std::string(folder) + files[size_t(index)].name; }
  // The file of a role, or nullptr.
  const char* fileFor(Role role) const {
    for (int i = 0; i < fileCount; ++i)
      if (files[size_t(i)].role == role) return files[size_t(i)].name;
    return nullptr;
  }
  Size sizeIn(LayoutKind kind) const {
    if (sizeFromLayout < 0) return size;
    const LayoutRect r = layoutRect(layoutTableOf(kind), sizeFromLayout);
    return {r.width, r.height};
  }
};

// --- the sets the looks and pages use -----------------------------------------------

// Four state images 1..4 named "<n><base>.png" in `folder`.
#define NORIX_FOUR_STATES(base, ext)                                                                   \
  {File{"1" base ext, Role::Disabled}, File{"2" base ext, Role::Normal}, File{"3" base ext, Role::Over}, \
   File{"4" base ext, Role::Pressed}}

// Scenes of hard_mode_look ("hard_button/效果/").
inline constexpr ImageSet kSceneOriginal = {"scene 原声", Root::Layout, "hard_button/效果/原声/", Style::Button, "原声",
                                            NORIX_FOUR_STATES("原声", ".png"), 4, {}, layout::kSceneButtons};
inline constexpr ImageSet kScenePop = {"scene 流行", Root::Layout, "hard_button/效果/流行/", Style::Button, "流行",
                                       NORIX_FOUR_STATES("流行", ".png"), 4, {}, layout::kSceneButtons};
inline constexpr ImageSet kSceneProfessional = {"scene 专业", Root::Layout, "hard_button/效果/专业/", Style::Button,
                                                "专业", NORIX_FOUR_STATES("专业", ".png"), 4, {}, layout::kSceneButtons};
inline constexpr ImageSet kSceneLive = {"scene 直播", Root::Layout, "hard_button/效果/直播/", Style::Button, "直播",
                                        NORIX_FOUR_STATES("直播", ".png"), 4, {}, layout::kSceneButtons};
inline constexpr ImageSet kSceneCustom = {"scene 自定义", Root::Layout, "hard_button/效果/自定义/", Style::Button,
                                          "自定义", NORIX_FOUR_STATES("自定义", ".png"), 4, {}, layout::kSceneButtons};

// Settings buttons of hard_set_look ("hard_button/设置/").
inline constexpr ImageSet kReverbSettings = {"混响设置", Root::Layout, "hard_button/设置/混响设置/", Style::Button,
                                             "混响设置", NORIX_FOUR_STATES("混响设置", ".png"), 4, {}, layout::kReverbButton};
inline constexpr ImageSet kToneSettings = {"电音变声", Root::Layout, "hard_button/设置/电音变声/", Style::Button,
                                           "电音变声", NORIX_FOUR_STATES("电音变声", ".png"), 4, {}, layout::kToneButton};
inline constexpr ImageSet kEqSettings = {"EQ设置", Root::Layout, "hard_button/设置/EQ设置/", Style::Button, "EQ设置",
                                         NORIX_FOUR_STATES("EQ设置", ".png"), 4, {}, layout::kEqButton};
inline constexpr ImageSet kBassTrebleSettings = {"高低音", Root::Layout, "hard_button/设置/高低音/", Style::Button,
                                                 "高低音", NORIX_FOUR_STATES("高低音", ".png"), 4, {},
                                                 layout::kBassTrebleButton};
inline constexpr ImageSet kTexiaoSettings = {"特效设置", Root::Layout, "hard_button/设置/特效设置/", Style::Button,
                                             "特效设置", NORIX_FOUR_STATES("特效设置", ".png"), 4, {}, layout::kTexiaoButton};
inline constexpr ImageSet kCommonEffectSettings = {
    "常用效果设置", Root::Layout, "hard_button/设置/常用效果设置/", Style::Button, "常用效果",
    {File{"常用效果设置1.jpg", Role::Disabled}, File{"常用效果设置2.jpg", Role::Normal},
     File{"常用效果设置3.jpg", Role::Over}, File{"常用效果设置4.jpg", Role::Pressed}},
    4, {}, layout::kCommonEffectButton};

// Mode buttons and battery of mode_btn_lookfeel ("left_button/"); state 4 is "selected".
#define NORIX_MODE_STATES                                                                             \
  {File{"新按钮模式1.png", Role::Disabled}, File{"新按钮模式2.png", Role::Normal}, File{"新按钮模式3.png", Role::Over}, \
   File{"新按钮模式4.png", Role::On}}
inline constexpr ImageSet kHardwareMode = {"硬件", Root::Layout, "left_button/硬件83-60/", Style::ModeButton, "硬件",
                                           NORIX_MODE_STATES, 4, {83, 60}, -1};
inline constexpr ImageSet kSoftwareMode = {"软件", Root::Layout, "left_button/软件94-60/", Style::ModeButton, "软件",
                                           NORIX_MODE_STATES, 4, {94, 60}, -1};
inline constexpr ImageSet kSoundEffectMode = {"特效声音", Root::Layout, "left_button/特效声音94-60/",
                                              Style::ModeButton, "特效声音", NORIX_MODE_STATES, 4, {94, 60}, -1};
#undef NORIX_MODE_STATES
#define NORIX_BATTERY(n) \
  ImageSet { "battery " #n, Root::Layout, "left_button/电池/", Style::Battery, nullptr, {File{#n ".电池电量.png"}}, 1, {}, layout::kBatteryIcon, {}, 0, n }
inline constexpr ImageSet kBatteryLevels[6] = {NORIX_BATTERY(1), NORIX_BATTERY(2), NORIX_BATTERY(3),
                                               NORIX_BATTERY(4), NORIX_BATTERY(5), NORIX_BATTERY(6)};
#undef NORIX_BATTERY

// Toggle looks.
inline constexpr ImageSet kToggle = {"my_toggle_lookfeel", Root::Img, "按钮/", Style::Switch, nullptr,
                                     {File{"按钮.png", Role::Normal}, File{"按钮2.png", Role::On}}, 2, {60, 30}, -1};
inline constexpr ImageSet kToggleV2 = {"my_toggle_lookfeel_v2", Root::Layout, "my_toggle_v2/", Style::Chip, nullptr,
                                       {File{"1灰色状态.png", Role::Disabled}, File{"2默认状态.png", Role::Normal},
                                        File{"3鼠标经过.png", Role::Over}, File{"4鼠标点击后.png", Role::On}},
                                       4, {}, layout::kStereoMixToggle};
inline constexpr ImageSet kToggleV3 = {"my_toggle_lookfeel_v3", Root::Layout, "my_toggle_v3/", Style::Check, nullptr,
                                       {File{"1灰色禁止36-36.png", Role::Disabled}, File{"2默认样式36-36.png", Role::Normal},
                                        File{"3鼠标经过36-36.png", Role::Over}, File{"4鼠标选中后36-36.png", Role::On}},
                                       4, {36, 36}, -1};
inline constexpr ImageSet kToggleV4 = {"my_toggle_lookfeel_v4", Root::Layout, "my_toggle_v4/", Style::Check, nullptr,
                                       {File{"1禁止状态36-36.png", Role::Disabled}, File{"2默认样式36-36.png", Role::Normal},
                                        File{"3鼠标经过36-36.png", Role::Over}, File{"电音变声打勾36-36.png", Role::On}},
                                       4, {36, 36}, -1};
inline constexpr ImageSet kToggleV5 = {"my_toggle_lookfeel_v5", Root::Layout, "cait_ompt/", Style::Segment, nullptr,
                                       {File{"1灰色禁止国港标按钮.png", Role::Disabled}, File{"2默认国标按钮.png", Role::Normal},
                                        File{"3按到国标按钮.png", Role::Pressed}, File{"4默认港标按钮.png", Role::On},
                                        File{"5按到港标按钮.png", Role::OnPressed}},
                                       5, {}, layout::kPhoneStandardToggle};

// Knob looks.
inline constexpr ImageSet kRotaryDial = {"rotate_slider_look dial", Root::Img, "音量开关/80x87/", Style::Dial, nullptr,
                                         {File{"11音量开关80X87.png"}}, 1, {80, 87}, -1};
inline constexpr ImageSet kRotaryPointer = {"rotate_slider_look pointer", Root::Img, "音量开关/80x87/",
                                            Style::DialPointer, nullptr, {File{"指针80x87.png"}}, 1, {80, 87}, -1};
inline constexpr ImageSet kRotaryV2Knob = {"rotate_slider_look_v2 knob", Root::Layout, "rotate_slider_v2/",
                                           Style::KnobBody, nullptr, {File{"混响音量.png", Role::Normal}}, 1, {},
                                           layout::kReverbKnob1};
inline constexpr ImageSet kRotaryV2Scale = {"rotate_slider_look_v2 scale", Root::Layout, "rotate_slider_v2/",
                                            Style::Scale, nullptr,
                                            {File{"刻度.png", Role::Normal}, File{"刻度高亮.png", Role::Highlight},
                                             File{"刻度禁止.png", Role::Disabled}},
                                            3, {}, layout::kReverbKnob1};
inline constexpr ImageSet kRotaryV3Halo = {"rotate_slider_look_v3 halo", Root::Layout, "rotate_slider_v3/", Style::Halo,
                                           nullptr, {File{"3鼠标选择.png", Role::Over}}, 1, {}, layout::kLevelControl1};
inline constexpr ImageSet kRotaryV3Knob = {"rotate_slider_look_v3 knob", Root::Layout, "rotate_slider_v3/",
                                           Style::KnobBody, nullptr,
                                           {File{"4鼠标旋转指针.png", Role::Normal}, File{"4鼠标旋转指针高亮.png", Role::Highlight},
                                            File{"4鼠标旋转指针禁止.png", Role::Disabled}},
                                           3, {}, layout::kLevelControl1};

// Linear slider looks: track, thumb and filled bar.
inline constexpr ImageSet kLinearTrack = {"Linear_slider_look track", Root::Layout, "Linear_slider/", Style::TrackV,
                                          nullptr, {File{"3音量刻度背景.png", Role::Normal}}, 1, {},
                                          layout::kLevelControl3};
inline constexpr ImageSet kLinearThumb = {"Linear_slider_look thumb", Root::Layout, "Linear_slider/", Style::ThumbV,
                                          nullptr,
                                          {File{"2音量推子.png", Role::Normal}, File{"1禁止音量推子.png", Role::Disabled},
                                           File{"3音量推子.png", Role::Over}},
                                          3, {48, 28}, -1};
inline constexpr ImageSet kLinearBar = {"Linear_slider_look bar", Root::Layout, "Linear_slider/", Style::BarV, nullptr,
                                        {File{"4音量进度条.png", Role::Normal}, File{"1禁止音量进度条.png", Role::Disabled}}, 2,
                                        {}, layout::kLevelControl3};
inline constexpr ImageSet kLinearV2Track = {"Linear_slider_look_v2 track", Root::Layout, "Linear_slider_v2/",
                                            Style::TrackH, nullptr,
                                            {File{"1默认背景240-56.png", Role::Normal}, File{"1禁止240-56.png", Role::Disabled}}, 2,
                                            {240, 56}, -1};
inline constexpr ImageSet kLinearV2Thumb = {"Linear_slider_look_v2 thumb", Root::Layout, "Linear_slider_v2/",
                                            Style::ThumbH, nullptr,
                                            {File{"2默认样式40-40.png", Role::Normal},
                                             File{"1电音音量按钮灰色40-40.png", Role::Disabled},
                                             File{"3鼠标经过40-40.png", Role::Over}},
                                            3, {40, 40}, -1};
inline constexpr ImageSet kLinearV2Bar = {"Linear_slider_look_v2 bar", Root::Layout, "Linear_slider_v2/", Style::BarH,
                                          nullptr, {File{"2音量进度条240-56.png", Role::Normal}}, 1, {240, 56}, -1};

// texiao_button_look ("button_v1/"): a plain button the look writes its text on.
inline constexpr ImageSet kTexiaoButton = {"texiao_button_look", Root::Layout, "button_v1/", Style::Button, nullptr,
                                           {File{"114-46灰色状态1.png", Role::Disabled}, File{"114-46正常状态2.png", Role::Normal},
                                            File{"114-46鼠标经过背景3.png", Role::Over},
                                            File{"114-46鼠标点击后背景4.png", Role::Pressed}},
                                           4, {114, 46}, -1};

// eq_window_lookfeel: the close button of the title strips ("title/").
inline constexpr ImageSet kCloseButton = {"eq_window_lookfeel close", Root::Layout, "title/", Style::CloseIcon, nullptr,
                                          {File{"关闭图标.png", Role::Normal}, File{"关闭鼠标经过图标.png", Role::Over},
                                           File{"关闭鼠标点击图标.png", Role::Pressed}},
                                          3, {20, 20}, -1};

// Title strips of the settings windows ("title/"), each its window's width.
#define NORIX_TITLE(id, file, text, w, h) \
  inline constexpr ImageSet id = {"title " text, Root::Layout, "title/", Style::TitleStrip, text, {File{file}}, 1, {w, h}, -1};
NORIX_TITLE(kTitleReverb, "混响设置648-27.jpg", "混响设置", 648, 27)
NORIX_TITLE(kTitleTone, "电音变声BG485-27.jpg", "电音变声", 485, 27)
NORIX_TITLE(kTitleEq, "EQ设置960-27.jpg", "EQ设置", 960, 27)
NORIX_TITLE(kTitleBassTreble, "高低音_342_27.jpg", "高低音", 342, 27)
NORIX_TITLE(kTitleTexiao, "特效设置335-27.jpg", "特效设置", 335, 27)
// The R7S and R6S special-effect windows are 422 and 556 wide.
NORIX_TITLE(kTitleTexiaoR7S, "特效设置335-27-R7S.jpg", "特效设置", 422, 27)
NORIX_TITLE(kTitleTexiaoR6S, "特效设置335-27-R6S.jpg", "特效设置", 556, 27)
NORIX_TITLE(kTitleCommonEffect, "常用效果设置260-27.jpg", "常用效果设置", 260, 27)
NORIX_TITLE(kTitleAdvanced, "高级模式486_26.jpg", "高级模式", 486, 26)
NORIX_TITLE(kTitleDeviceInfo, "设备信息BG260-27.jpg", "设备信息", 260, 27)
NORIX_TITLE(kTitleUpdate, "升级BG330-27.jpg", "固件升级", 330, 27)
NORIX_TITLE(kTitlePanelSettings, "面板设置340_26.jpg", "面板设置", 340, 26)
NORIX_TITLE(kTitleEffectName, "输入效果名字300-27.jpg", "输入效果名字", 300, 27)
NORIX_TITLE(kTitleTexiaoReplace, "特效替换322-27.jpg", "特效替换", 322, 27)
#undef NORIX_TITLE

// Buttons with their caption in the images, at the root of the layout folder.
#define NORIX_BUTTON(id, folder, base, text, w, h) \
  inline constexpr ImageSet id = {text, Root::Layout, folder, Style::Button, text, NORIX_FOUR_STATES(base, ".png"), 4, {w, h}, -1};
NORIX_BUTTON(kPreviewButton, "试听86-46/", "试听", "试听", 86, 46)
NORIX_BUTTON(kStopPreviewButton, "停止86-46/", "停止", "停止", 86, 46)
NORIX_BUTTON(kReplaceButton, "替换86-46/", "替换", "替换", 86, 46)
NORIX_BUTTON(kConfirmButton, "确定114-46/", "确定", "确定", 114, 46)
NORIX_BUTTON(kSavePresetButton, "保存当前设置114-46/", "保存当前设置", "保存当前效果", 114, 46)
NORIX_BUTTON(kDeletePresetButton, "删除选中效果114-46/", "删除选中效果", "删除选中效果", 114, 46)
NORIX_BUTTON(kTryPresetButton, "试用选中效果114-46/", "试用选中效果", "试用选中效果", 114, 46)
NORIX_BUTTON(kReplaceCustomButton, "替换自定义效果114-46/", "替换自定义效果", "替换自定义效果", 114, 46)
NORIX_BUTTON(kRecordStartButton, "录音机录制117-50/", "录制", "录制", 117, 50)
NORIX_BUTTON(kRecordStopButton, "停止录制117-50/", "停止", "停止", 117, 50)
NORIX_BUTTON(kPauseButton, "暂停录制117-50/", "暂停", "暂停", 117, 50)
NORIX_BUTTON(kResumeButton, "继续录制117-50/", "继续", "继续", 117, 50)
NORIX_BUTTON(kPlayButton, "播放停止117-50/", "播放", "播放", 117, 50)
NORIX_BUTTON(kSaveTakeButton, "保存117-50/", "保存", "保存", 117, 50)
NORIX_BUTTON(kUpgradeButton, "升级117-50/", "升级", "升级", 117, 50)
NORIX_BUTTON(kCancelButton, "取消117-50/", "取消", "取消", 117, 50)
#undef NORIX_BUTTON

// Sound pad buttons (flat_btn_look2 and flat_btn_look3, "texiao/").
inline constexpr ImageSet kSoundMain = {"sound main", Root::Layout, "texiao/left/", Style::Button, nullptr,
                                        {File{"left1.png", Role::Disabled}, File{"left2.png", Role::Pressed},
                                         File{"left3.png", Role::Normal}, File{"left4.png", Role::Over}},
                                        4, {84, 40}, -1};
inline constexpr ImageSet kSoundHotkey = {"sound hotkey", Root::Layout, "texiao/left_2/", Style::Button, nullptr,
                                          {File{"left_21.png", Role::Over}, File{"left_22.png", Role::Pressed},
                                           File{"left_23.png", Role::Normal}},
                                          3, {84, 20}, -1};
inline constexpr ImageSet kSoundDelete = {"sound delete", Root::Layout, "texiao/del/", Style::Button, "×",
                                          {File{"del1.png", Role::Over}, File{"del2.png", Role::Pressed},
                                           File{"del3.png", Role::Normal}},
                                          3, {28, 40}, -1};
inline constexpr ImageSet kSoundDeleteDisabled = {"sound delete disabled", Root::Layout, "texiao/left/", Style::Button,
                                                  "×", {File{"del1.png", Role::Disabled}}, 1, {28, 40}, -1};
inline constexpr ImageSet kSoundHotkeyMenu = {"sound hotkey menu", Root::Layout, "texiao/down/", Style::Button, "▼",
                                              {File{"down1.png", Role::Over}, File{"down2.png", Role::Pressed},
                                               File{"down3.png", Role::Normal}},
                                              3, {28, 40}, -1};

#undef NORIX_FOUR_STATES

// Page and window backgrounds ("PANEL/").
extern const ImageSet kMainBackground;             // left_panel, "PANEL/mian332-765.jpg"
extern const ImageSet kHardwareBackground;         // hard_panel
extern const ImageSet kHardwareBackgroundR7S;
extern const ImageSet kHardwareBackgroundR6S;
extern const ImageSet kSoftwareBackground;
extern const ImageSet kSoundPadBackground;
extern const ImageSet kRecorderBackground;
extern const ImageSet kLibraryBackground;
extern const ImageSet kPanelSettingsBackground;
extern const ImageSet kAdvancedBackground;
extern const ImageSet kAdvancedBackgroundR7S;
extern const ImageSet kToneBackground;
extern const ImageSet kToneOffBackground;
extern const ImageSet kToneElectricBackground;
extern const ImageSet kToneChangeBackground;
extern const ImageSet kTexiaoBackground;
extern const ImageSet kTexiaoBackgroundR7S;
extern const ImageSet kTexiaoBackgroundR6S;
extern const ImageSet kCommonEffectBackground;
extern const ImageSet kEffectNameBackground;
extern const ImageSet kTexiaoReplaceBackground;
extern const ImageSet kReverbBackground;
extern const ImageSet kReverbBackgroundNew;
extern const ImageSet kEqBackground;
extern const ImageSet kEqBackgroundNew;
extern const ImageSet kEqBackgroundR7S;
extern const ImageSet kBassTrebleBackground;
extern const ImageSet kProjectionPageBackground;
extern const ImageSet kSmartPageBackground;
extern const ImageSet kSamplingPageBackground;

// The tray icon, "icon.png" in the program folder.
extern const ImageSet kTrayIcon;

// Every set, for the generator and the tests.
std::span<const ImageSet* const> allSets();

// The set's file `index` as a path under `programFolder` ("/"-joined), for the
// layout folder in use (`layoutFolderName` like "small/").
std::string imagePath(const std::string& programFolder, const char* layoutFolderName, const ImageSet& set, int index);

}  // namespace norix::panel::images
