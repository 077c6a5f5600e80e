/*
 * Shows the sound folder as a three-column grid of tiles and plays a sound on a click or on its
 * global hotkey. Tiles and the key observer mostly post messages to the panel, which handles them
 * later on the message thread; this lets a reload destroy every tile without one of them still
 * being inside its own click handler. The map from key code to sound name is the shared state:
 * tiles change it through assign() and release(), which save it to the hotkey file, and take their
 * labels back from it on a refresh.
 */
#include "control_panel/soundpad/enum_panel.h"

#include <algorithm>

#include "common/debug_output.h"
#include "common/registry_store.h"
#include "control_panel/recorder/recorder_device.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/soundpad/hotkey_dialog.h"

namespace norix::panel {

namespace {

using images::Role;

constexpr char kDeleteQuestion[] = "确认删除此特效声吗?";
constexpr char kAlertTitleText[] = "提示";
constexpr char kClearHotkey[] = "清除快捷键";
constexpr char kCustomHotkey[] = "自定义...";
// Ids start at 1 because JUCE reports 0 for a menu dismissed without a choice. Ids 2 to 10 stand
// for keypad keys 1 to 9.
constexpr int kMenuClear = 1;
constexpr int kMenuFirstKeypad = 2;
constexpr int kMenuLastKeypad = 10;
constexpr int kMenuCustom = 11;
// The menu and the capture dialog open this far below the main button's top.
constexpr int kMenuDrop = 30;
constexpr float kMaxTextHeight = 17.0f;
// The system's limit for one low-level hook call, written before the hook goes in.
constexpr char kDesktopKey[] = "Control Panel\\Desktop";
constexpr char kHookTimeoutValue[] = "LowLevelHooksTimeout";
constexpr uint32_t kHookTimeoutMs = 5000;

// The observer's key-down, carried to the message thread.
class KeyDownMessage : public juce::Message {
 public:
  KeyDownMessage(HotkeyCode c, uint32_t t) : code(c), time(t) {}
  const HotkeyCode code;
  const uint32_t time;
};

// Best effort: when the store does not open, the error text is dropped and the panel starts
// without the setting.
void writeHookTimeout() {
  std::string error;
  auto store = RegistryStore::open(RegistryStore::defaultPath(), error);
  if (store) store->setDword(RegistryHive::CurrentUser, kDesktopKey, kHookTimeoutValue, kHookTimeoutMs);
}

// Files below `folder`, depth first, each folder's entries in name order (the
// order the original platform's file system lists them in).
void listFiles(const juce::File& folder, juce::Array<juce::File>& out) {
  juce::Array<juce::File> entries =
      folder.findChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "*");
  // Sorting ignores case and mixes folders with files, and a folder's contents take its place in
  // the order: folder "A" holding c.mp3 next to b.mp3 gives A/c.mp3, then b.mp3.
  std::sort(entries.begin(), entries.end(), [](const juce::File& a, const juce::File& b) {
    return a.getFileName().compareIgnoreCase(b.getFileName()) < 0;
  });
  for (const juce::File& entry : entries) {
    if (entry.isDirectory())
      listFiles(entry, out);
    else
      out.add(entry);
  }
}

}  // namespace

juce::File soundFolder() { return juce::File(juce::String::fromUTF8(programPath(kSoundFolder).c_str())); }

juce::File soundFileOf(const juce::String& name) { return soundFolder().getChildFile(name + ".mp3"); }

// --- looks ----------------------------------------------------------------------------------

void flat_btn_look2::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool over,
                                          bool down) {
  const images::ImageSet* set = set_;
  Role role = Role::Normal;
  // Disabled is tested first, so a disabled button shows neither the pressed nor the mouse-over
  // image; pressed in turn wins over mouse-over.
  if (!button.isEnabled()) {
    // Sets without a disabled image of their own show their mouse-over image.
    if (disabled_ != nullptr) set = disabled_;
    role = set->fileFor(Role::Disabled) != nullptr ? Role::Disabled : Role::Over;
  } else if (down) {
    role = Role::Pressed;
  } else if (over) {
    role = Role::Over;
  }
  const juce::Image image = uiImage(*set, role);
  if (image.isValid())
    g.drawImage(image, button.getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

void flat_btn_look2::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool) {
  g.setColour(juce::Colours::white);
  // Text height is 70% of the button's, up to 17: a 20 pixel button gets 14, a 30 pixel one would
  // get 21 and is held at 17.
  g.setFont(std::min(float(button.getHeight()) * 0.7f, kMaxTextHeight));
  auto area = button.getLocalBounds().toFloat().translated(0.0f, -textLift(button));
  g.drawFittedText(button.getButtonText(), area.toNearestInt(), juce::Justification::centred, 1, 0.8f);
}

// --- sound_button -----------------------------------------------------------------------------

sound_button::sound_button(enum_panel& grid, const juce::String& name, HotkeyCode code)
    : grid_(grid),
      name_(name),
      code_(code),
      mainLook_(images::kSoundMain),
      hotkeyLook_(images::kSoundHotkey),
      deleteLook_(images::kSoundDelete, &images::kSoundDeleteDisabled),
      menuLook_(images::kSoundHotkeyMenu) {
  setSize(kSoundButtonWidth, kSoundButtonHeight);
  main_.setButtonText(name);
  main_.setLookAndFeel(&mainLook_);
  hotkey_.setLookAndFeel(&hotkeyLook_);
  delete_.setLookAndFeel(&deleteLook_);
  menu_.setLookAndFeel(&menuLook_);
  for (juce::TextButton* b : {&main_, &hotkey_, &delete_, &menu_}) {
    b->setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    b->setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    // Keeps a click on a tile from moving the keyboard focus to it.
    b->setWantsKeyboardFocus(false);
    b->addListener(this);
    addAndMakeVisible(*b);
  }
  setCode(code);
}

sound_button::~sound_button() {
  // The looks are members too, and JUCE requires that no component still uses a LookAndFeel when
  // it is destroyed.
  for (juce::TextButton* b : {&main_, &hotkey_, &delete_, &menu_}) b->setLookAndFeel(nullptr);
}


// Changes only this tile; the grid's map and the hotkey file are the caller's to update. The
// tile's size stays the same, so JUCE would not call resized() and the new split has to be laid
// out explicitly.
void sound_button::setCode(HotkeyCode code) {
  code_ = code;
  hotkey_.setButtonText(code != 0 ? juce::String::fromUTF8(hotkeyButtonText(code).c_str()) : juce::String());
  resized();
}

// With a code, name and hotkey share the left column half and half; without one the name takes the
// full height and the hotkey button shrinks to height 0.
void sound_button::resized() {
  const bool withHotkey = code_ != 0;
  const int half = kSoundButtonHeight / 2;
  main_.setBounds(0, 0, kSoundNameWidth, withHotkey ? half : kSoundButtonHeight);
  hotkey_.setBounds(0, half, kSoundNameWidth, withHotkey ? half : 0);
  delete_.setBounds(kSoundNameWidth, 0, kSoundSideButtonWidth, kSoundButtonHeight);
  menu_.setBounds(kSoundNameWidth + kSoundSideButtonWidth, 0, kSoundSideButtonWidth, kSoundButtonHeight);
}

void sound_button::buttonClicked(juce::Button* button) {
  if (button == &main_ || button == &hotkey_)
    postNotification(&grid_, kPlay, name_);
  else if (button == &delete_)
    askDelete();
  else if (button == &menu_)
    showHotkeyMenu();
}

void sound_button::askDelete() {
  // The alert can outlive this tile, since a rebuild destroys it, so the callback holds a copy of
  // the name and a guarded grid pointer instead of this. If the grid has gone, the file is still
  // deleted but no reload is posted.
  juce::Component::SafePointer<enum_panel> grid(&grid_);
  const juce::String name = name_;
  askOkCancel(juce::String::fromUTF8(kAlertTitleText), juce::String::fromUTF8(kDeleteQuestion), [grid, name](bool ok) {
    if (!ok) return;
    // A failed deletion is not reported: the rebuilt grid shows what the folder holds.
    soundFileOf(name).deleteFile();
    if (grid != nullptr) postNotification(grid.getComponent(), kReloadAllSounds);
  });
}

void sound_button::showHotkeyMenu() {
  juce::PopupMenu menu;
  menu.addItem(kMenuClear, juce::String::fromUTF8(kClearHotkey));
  for (int id = kMenuFirstKeypad; id <= kMenuLastKeypad; ++id)
    menu.addItem(id, juce::String::fromUTF8("小键盘 ") + juce::String(id - kMenuFirstKeypad + 1));
  menu.addItem(kMenuCustom, juce::String::fromUTF8(kCustomHotkey));
  const auto at = main_.getScreenPosition().translated(0, kMenuDrop);
  // The menu is asynchronous and a reload may delete the tile while it is open; the guarded
  // pointer then turns the choice into nothing.
  juce::Component::SafePointer<sound_button> self(this);
  menu.showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea({at.x, at.y, 1, 1}), [self](int id) {
    if (self != nullptr) self->menuChosen(id);
  });
}

// An id of 0, from a dismissed menu, matches no branch and changes nothing.
void sound_button::menuChosen(int id) {
  if (id == kMenuClear) {
    if (code_ != 0) grid_.release(code_);
    setCode(0);
  } else if (id >= kMenuFirstKeypad && id <= kMenuLastKeypad) {
    // The old code goes before the new one is assigned. In the opposite order, choosing the key
    // the tile already has would erase the fresh entry.
    if (code_ != 0) grid_.release(code_);
    // Id 4 gives kVkNumpad1 + 2, keypad 3, matching the menu text's 4 - 2 + 1. The three false
    // flags ask for the key without modifiers.
    const HotkeyCode code = hotkeyOf(kVkNumpad1 + uint32_t(id - kMenuFirstKeypad), false, false, false);
    setCode(code);
    grid_.assign(code, name_);
    // The key may have belonged to another sound, whose map entry assign() has just replaced; the
    // refresh removes the label from that tile.
    postNotification(&grid_, kRefreshButtons);
  } else if (id == kMenuCustom) {
    const auto at = main_.getScreenPosition().translated(0, kMenuDrop);
    juce::Component::SafePointer<sound_button> self(this);
    HotKeyDialog::open(at, [self](HotkeyCode code) {
      if (self != nullptr) self->captured(code);
    });
  }
}

// Code 0 means no new key, so the present one is kept; the refresh is posted either way.
void sound_button::captured(HotkeyCode code) {
  if (code != 0) {
    if (code_ != 0) grid_.release(code_);
    setCode(code);
    grid_.assign(code, name_);
  }
  postNotification(&grid_, kRefreshButtons);
}

// --- enum_panel ---------------------------------------------------------------------------------

enum_panel::enum_panel() {
  player_.bind(programPath(kPlayerLibrary));
  // Read before rebuild(), which looks up each tile's label in this map.
  hotkeys_ = readHotkeyFile(programPath(kHotkeyFile));
  writeHookTimeout();
  std::string error;
  // The callback captures this, so the destructor has to stop the observer before the panel goes.
  // postMessage() takes ownership of the message.
  const bool observing = observer_.start(
      [this](HotkeyCode code, uint32_t time) { postMessage(new KeyDownMessage(code, time)); }, error);
  // A failed start costs only the global hotkeys; clicking tiles still works.
  if (!observing) debugOutput("hook fail\n");
  recorderDeviceManager();
  rebuild();
}

enum_panel::~enum_panel() {
  // No key-down is posted once the observer has stopped; the player stops and unloads with its binding.
  observer_.stop();
}

void enum_panel::handleMessage(const juce::Message& message) {
  if (const auto* key = dynamic_cast<const KeyDownMessage*>(&message)) {
    keyDown(key->code);
    // Keeps the time the observer supplied, not the time of handling, and only for a key that is
    // assigned while hotkeys are enabled.
    if (hotkeysEnabled_ && hotkeys_.count(key->code) != 0) lastHotkeyTime_ = key->time;
    return;
  }
  const my_message* note = asNotification(message);
  if (note == nullptr) return;
  if (note->command == kPlay)
    play(soundFileOf(note->argument).getFullPathName());
  else if (note->command == kPlayPath)
    play(note->argument);
  else if (note->command == kStopPlay)
    player_.stop();
  else if (note->command == kReloadAllSounds)
    rebuild();
  else if (note->command == kRefreshButtons)
    refreshButtons();
}

void enum_panel::play(const juce::String& path) {
  // A missing file goes to the player like any other path: it plays nothing.
  player_.playFile(path.toWideCharPointer(), playerLevelOf(volume_));
}

// The whole code must match, modifiers included; an unassigned key does nothing.
void enum_panel::keyDown(HotkeyCode code) {
  if (!hotkeysEnabled_) return;
  const auto found = hotkeys_.find(code);
  if (found == hotkeys_.end()) return;
  play(soundFileOf(juce::String::fromUTF8(found->second.c_str())).getFullPathName());
}

// Stored as well as sent, because play() passes the level again with each file.
void enum_panel::setVolume(int volume) {
  volume_ = volume;
  player_.setVolume(playerLevelOf(volume));
}

// A code belongs to one sound, so assigning it again replaces the former name. The file is
// rewritten at every change.
void enum_panel::assign(HotkeyCode code, const juce::String& name) {
  hotkeys_[code] = name.toStdString();
  writeHotkeyFile(programPath(kHotkeyFile), hotkeys_);
}

// Erasing a code that is not in the map is harmless, though the file is still written.
void enum_panel::release(HotkeyCode code) {
  hotkeys_.erase(code);
  writeHotkeyFile(programPath(kHotkeyFile), hotkeys_);
}

// Returns the first match or null. The pointer is good only until the next rebuild(), which
// destroys all tiles.
sound_button* enum_panel::buttonNamed(const juce::String& name) {
  for (auto& b : buttons_)
    if (b->soundName() == name) return b.get();
  return nullptr;
}

void enum_panel::rebuild() {
  // Destroying a tile also takes it out of the panel, as JUCE components leave their parent when
  // deleted.
  buttons_.clear();
  juce::Array<juce::File> files;
  listFiles(soundFolder(), files);
  for (const juce::File& file : files) {
    const juce::String name = file.getFileNameWithoutExtension();
    auto button = std::make_unique<sound_button>(*this, name, firstCodeOf(hotkeys_, name.toStdString()));
    const int i = int(buttons_.size());
    // Index 7 goes to column 7 % 3 = 1 and row 7 / 3 = 2, filling rows from the left.
    button->setBounds(i % 3 * kGridColumnStep, i / 3 * kGridRowHeight + kGridTopMargin, kSoundButtonWidth,
                      kSoundButtonHeight);
    addAndMakeVisible(*button);
    buttons_.push_back(std::move(button));
  }
  // The height follows the tile count, so the panel grows or shrinks with the folder.
  setSize(kGridWidth, gridHeightFor(int(buttons_.size())));
}

// Updates labels in place from the map without reading the folder, so the tiles and pointers to
// them survive.
void enum_panel::refreshButtons() {
  for (auto& b : buttons_) b->setCode(firstCodeOf(hotkeys_, b->soundName().toStdString()));
}

}  // namespace norix::panel
