#pragma once
// The image looks of the control panel: each draws a control from one image
// set of the image table (ui_images.h), loaded from the program folder and the
// layout folder in use, picking the file by the control's state (disabled,
// normal, mouse over, pressed or on). A missing file draws nothing.
//
// Every look derives from dialog_lookfeel, the default look, so text is drawn
// in the system's CJK typeface. Looks must outlive the components using them.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "control_panel/shell/ui_images.h"
#include "juce/cjk_look_and_feel.h"

namespace norix::panel {

// The background of every window and page of the panel that no image covers.
inline const juce::Colour kWindowColour{0xFF1A1A1A};

// The file of `role` (else the set's normal file) for the layout in use; an
// invalid image when the file is missing. Images are cached per path.
juce::Image uiImage(const images::ImageSet& set, images::Role role);

// The file a button or toggle in this state shows.
images::Role buttonRole(const images::ImageSet& set, const juce::Button& button, bool over, bool down);

// The default look: dark surfaces, the CJK typeface as the default sans-serif face.
class dialog_lookfeel : public norix::gui::CjkLookAndFeel {
 public:
  dialog_lookfeel();
};

// A button or toggle drawn as one image of `set` filling its bounds; with
// `drawText`, the button's text is written centred over it.
class ImageButtonLook : public dialog_lookfeel {
 public:
  ImageButtonLook(const images::ImageSet& set, bool drawText);
  void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour&, bool over, bool down) override;
  void drawButtonText(juce::Graphics&, juce::TextButton&, bool over, bool down) override;
  void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool over, bool down) override;
  const images::ImageSet& imageSet() const { return *set_; }
  // Changes the set (the recorder's buttons swap theirs while recording).
  void setImageSet(const images::ImageSet& set) { set_ = &set; }

 protected:
  void drawImageFor(juce::Graphics& g, juce::Button& button, bool over, bool down);
  void drawText(juce::Graphics& g, juce::Button& button, juce::Rectangle<int> area);

  const images::ImageSet* set_;
  bool drawText_;
};

// Scene toggles of hard_panel ("hard_button/效果/"), one set per scene.
class hard_mode_look : public ImageButtonLook {
 public:
  explicit hard_mode_look(const images::ImageSet& scene) : ImageButtonLook(scene, false) {}
};
// Settings buttons of hard_panel ("hard_button/设置/").
class hard_set_look : public ImageButtonLook {
 public:
  explicit hard_set_look(const images::ImageSet& button) : ImageButtonLook(button, false) {}
};
// Mode buttons and battery icons of left_panel ("left_button/").
class mode_btn_lookfeel : public ImageButtonLook {
 public:
  explicit mode_btn_lookfeel(const images::ImageSet& button) : ImageButtonLook(button, false) {}
};
// Toggles: "img/按钮/" switch image at the left, the text beside it.
class my_toggle_lookfeel : public ImageButtonLook {
 public:
  my_toggle_lookfeel() : ImageButtonLook(images::kToggle, true) {}
  void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool over, bool down) override;
};
// Toggles filled with a "my_toggle_v2/" chip, their text over it.
class my_toggle_lookfeel_v2 : public ImageButtonLook {
 public:
  my_toggle_lookfeel_v2() : ImageButtonLook(images::kToggleV2, true) {}
};
// 36 x 36 radio and check toggles.
class my_toggle_lookfeel_v3 : public ImageButtonLook {
 public:
  my_toggle_lookfeel_v3() : ImageButtonLook(images::kToggleV3, false) {}
};
class my_toggle_lookfeel_v4 : public ImageButtonLook {
 public:
  my_toggle_lookfeel_v4() : ImageButtonLook(images::kToggleV4, true) {}
};
// The phone-standard toggle ("cait_ompt/"): national or Hong Kong, text beside the badge.
class my_toggle_lookfeel_v5 : public ImageButtonLook {
 public:
  my_toggle_lookfeel_v5() : ImageButtonLook(images::kToggleV5, true) {}
  void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool over, bool down) override;
};
// Buttons of the special-effect window ("button_v1/"), text over the image.
class texiao_button_look : public ImageButtonLook {
 public:
  texiao_button_look() : ImageButtonLook(images::kTexiaoButton, true) {}
};

// Rotary knob: the "img/" dial with its pointer turned to the value.
class rotate_slider_look : public dialog_lookfeel {
 public:
  void drawRotarySlider(juce::Graphics&, int x, int y, int w, int h, float position, float startAngle,
                        float endAngle, juce::Slider&) override;
};
// Rotary knob: the scale, lit up to the value, around the knob turned to it.
class rotate_slider_look_v2 : public dialog_lookfeel {
 public:
  void drawRotarySlider(juce::Graphics&, int x, int y, int w, int h, float position, float startAngle,
                        float endAngle, juce::Slider&) override;
};
// Rotary knob: the knob turned to the value, a ring around it under the mouse.
class rotate_slider_look_v3 : public dialog_lookfeel {
 public:
  void drawRotarySlider(juce::Graphics&, int x, int y, int w, int h, float position, float startAngle,
                        float endAngle, juce::Slider&) override;
};
// Vertical fader: scale track, the filled part below the thumb, the thumb.
class Linear_slider_look : public dialog_lookfeel {
 public:
  void drawLinearSlider(juce::Graphics&, int x, int y, int w, int h, float position, float minPos, float maxPos,
                        juce::Slider::SliderStyle, juce::Slider&) override;
};
// Horizontal slider: track, the filled part left of the thumb, the thumb.
class Linear_slider_look_v2 : public dialog_lookfeel {
 public:
  void drawLinearSlider(juce::Graphics&, int x, int y, int w, int h, float position, float minPos, float maxPos,
                        juce::Slider::SliderStyle, juce::Slider&) override;
};

// Settings windows: the window's title strip image across the title bar and an
// image close button.
class eq_window_lookfeel : public dialog_lookfeel {
 public:
  explicit eq_window_lookfeel(const images::ImageSet& titleStrip) : title_(&titleStrip) {}
  void drawDocumentWindowTitleBar(juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleSpaceX,
                                  int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
  juce::Button* createDocumentWindowButton(int buttonType) override;
  void positionDocumentWindowButtons(juce::DocumentWindow&, int titleBarX, int titleBarY, int titleBarW,
                                     int titleBarH, juce::Button* minimise, juce::Button* maximise,
                                     juce::Button* close, bool positionTitleBarButtonsOnLeft) override;

 private:
  const images::ImageSet* title_;
};

}  // namespace norix::panel
