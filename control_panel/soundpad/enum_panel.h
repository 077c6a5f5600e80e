#pragma once
// The sound pad's grid: one sound_button per file below the program folder's
// "sound" folder in a three-column grid, the outside player that plays them,
// the hotkey map and the key observer that plays them on global hotkeys.
//
// Notifications it handles (my_message, message thread):
//   "play" NAME           plays "sound/" + NAME + ".mp3" of the program folder
//   "play_path" PATH      plays that file
//   "stop_play"           stops the player
//   "reload all sounds"   rebuilds the grid
//   "refresh buttons"     every button takes its code from the hotkey map again
// Playing is always Stop, Load, SetVolume (the mapped volume), Play.
//
// Message thread only; the key observer's thread only posts key-downs here.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control_panel/soundpad/hotkey_map.h"
#include "control_panel/soundpad/key_observer.h"
#include "control_panel/soundpad/player_binding.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

inline constexpr char kSoundFolder[] = "sound";
inline constexpr int kGridWidth = 438;
inline constexpr int kGridRowHeight = 48;
inline constexpr int kGridColumnStep = 147;
inline constexpr int kGridTopMargin = 5;
// A sound button fills its grid cell but for a 7-pixel gap: the name (with the hotkey under
// it) and, right of it, the delete and hotkey-menu buttons side by side at full height, each
// wide enough to hit.
inline constexpr int kSoundButtonWidth = 140;
inline constexpr int kSoundButtonHeight = 40;
inline constexpr int kSoundSideButtonWidth = 28;
inline constexpr int kSoundNameWidth = kSoundButtonWidth - 2 * kSoundSideButtonWidth;
static_assert(kSoundButtonWidth < kGridColumnStep && 2 * kGridColumnStep + kSoundButtonWidth <= kGridWidth);
inline constexpr int kInitialVolume = 300;

// The grid's height for n buttons: one row more than the buttons fill when n is a multiple of 3.
inline constexpr int gridHeightFor(int buttons) { return (buttons + 3) / 3 * kGridRowHeight; }

// Sound buttons: one image of the "texiao/" sets by state, the text centred in
// white at 0.7 of the button's height, 17 at most.
class flat_btn_look2 : public dialog_lookfeel {
 public:
  flat_btn_look2(const images::ImageSet& normal, const images::ImageSet* disabled = nullptr)
      : set_(&normal), disabled_(disabled) {}
  void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour&, bool over, bool down) override;
  void drawButtonText(juce::Graphics&, juce::TextButton&, bool over, bool down) override;

 protected:
  // How far above the centre the text sits, in pixels.
  virtual float textLift(const juce::Button&) const { return 0.0f; }

 private:
  const images::ImageSet* set_;
  const images::ImageSet* disabled_;
};
// The hotkey button's look: its text a little higher.
class flat_btn_look3 : public flat_btn_look2 {
 public:
  using flat_btn_look2::flat_btn_look2;

 protected:
  float textLift(const juce::Button& button) const override { return float(button.getHeight()) * 0.1f; }
};

class enum_panel;

// One sound: the main button (its name), the hotkey button (its hotkey text,
// shown when it has one), the delete button and the hotkey menu button.
class sound_button : public juce::Component, private juce::Button::Listener {
 public:
  sound_button(enum_panel& grid, const juce::String& name, HotkeyCode code);
  ~sound_button() override;

  const juce::String& soundName() const { return name_; }
  HotkeyCode code() const { return code_; }
  // The code from the map again; lays the button out with or without hotkey.
  void setCode(HotkeyCode code);

  juce::TextButton& mainButton() { return main_; }
  juce::TextButton& hotkeyButton() { return hotkey_; }
  juce::TextButton& deleteButton() { return delete_; }
  juce::TextButton& menuButton() { return menu_; }

  // A hotkey menu item chosen (0: none), as the menu's callback does.
  void menuChosen(int id);
  // Opens the hotkey menu at the main button, 30 pixels lower.
  void showHotkeyMenu();
  // The capture dialog's result (0: closed or nothing pressed).
  void captured(HotkeyCode code);

  void resized() override;

 private:
  void buttonClicked(juce::Button*) override;
  void askDelete();

  enum_panel& grid_;
  juce::String name_;
  HotkeyCode code_ = 0;
  flat_btn_look2 mainLook_;
  flat_btn_look3 hotkeyLook_;
  flat_btn_look2 deleteLook_;
  flat_btn_look2 menuLook_;
  juce::TextButton main_, hotkey_, delete_, menu_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class enum_panel : public juce::Component, public juce::MessageListener {
 public:
  // Binds the player, loads the hotkey map, writes LowLevelHooksTimeout,
  // starts the key observer, creates the recorder's audio device manager and
  // builds the grid.
  enum_panel();
  ~enum_panel() override;

  void handleMessage(const juce::Message& message) override;

  // Volume 0..1000; sets the player's level at once.
  void setVolume(int volume);
  int volume() const { return volume_; }
  void setHotkeysEnabled(bool enabled) { hotkeysEnabled_ = enabled; }
  bool hotkeysEnabled() const { return hotkeysEnabled_; }
  bool playerLoaded() const { return player_.loaded(); }
  bool observing() const { return observer_.running(); }

  // The map and its file: each change rewrites the file.
  const HotkeyMap& hotkeys() const { return hotkeys_; }
  void assign(HotkeyCode code, const juce::String& name);
  void release(HotkeyCode code);

  int buttonCount() const { return int(buttons_.size()); }
  sound_button& button(int index) { return *buttons_[size_t(index)]; }
  sound_button* buttonNamed(const juce::String& name);

  // A key-down the observer saw, on the message thread: plays the sound the map
  // holds for the code while hotkeys are enabled.
  void keyDown(HotkeyCode code);
  // The time (X server milliseconds) of the last key-down that played.
  uint32_t lastHotkeyTime() const { return lastHotkeyTime_; }

 private:
  void rebuild();
  void refreshButtons();
  void play(const juce::String& path);

  std::vector<std::unique_ptr<sound_button>> buttons_;
  int volume_ = kInitialVolume;
  bool hotkeysEnabled_ = true;
  HotkeyMap hotkeys_;
  PlayerBinding player_;
  KeyObserver observer_;
  uint32_t lastHotkeyTime_ = 0;
};

// The sound folder of the program folder, and the file a sound name plays.
juce::File soundFolder();
juce::File soundFileOf(const juce::String& name);

}  // namespace norix::panel
