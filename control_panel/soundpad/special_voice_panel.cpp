/*
 * Builds the sound pad page and ties its controls to the grid of sounds. A volume change runs
 * through one slider callback, which sets the grid's volume and then stores the number in the
 * settings file; the constructor ends by sending the stored volume the same way. An import starts
 * in an asynchronous file chooser, goes on in its callback with copies into the sound folder, and
 * ends with one notification that has the grid rebuilt. Control positions come from the layout
 * table.
 */
#include "control_panel/soundpad/special_voice_panel.h"

#include "common/ini_file.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace {

constexpr char kVolumeText[] = "特效音量";
constexpr char kHotkeyLabelText[] = "启用快捷键 ";
constexpr char kImportText[] = "导入...";
constexpr char kChooserTitle[] = "请选择音效MP3,如果有多个文件,请一并选择";
constexpr uint32_t kLabelColour = 0xFFADADAD;
constexpr int kSliderStartValue = 500;

}  // namespace

myslider::myslider() : juce::Slider(juce::Slider::LinearBar, juce::Slider::TextBoxBelow) {
  // With steps of 5 the text shows whole or half percents: 505 reads as 50.5%.
  setRange(0, 1000, 5);
  setColour(juce::Slider::backgroundColourId, juce::Colour(0xFF2A3038));
  setColour(juce::Slider::trackColourId, juce::Colour(0xFF3A7BD5));
  setColour(juce::Slider::textBoxTextColourId, juce::Colours::white);
  setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
}

juce::String myslider::getTextFromValue(double value) {
  return juce::String::fromUTF8(kVolumeText) + juce::String(value / 10.0) + "%";
}

special_voice_panel::special_voice_panel() {
  viewport_.setViewedComponent(&grid_, false);
  viewport_.setScrollBarsShown(true, false);
  addAndMakeVisible(viewport_);

  // Set before the callback exists and without a notification, so this start value is not written
  // over the stored volume.
  slider_.setValue(kSliderStartValue, juce::dontSendNotification);
  slider_.onValueChange = [this] {
    const int volume = int(slider_.getValue());
    grid_.setVolume(volume);
    ini::writeString(programPath(kSettingsFile), kVolumeSection, kVolumeKey, std::to_string(volume));
  };
  addAndMakeVisible(slider_);

  label_.setText(juce::String::fromUTF8(kHotkeyLabelText), juce::dontSendNotification);
  label_.setJustificationType(juce::Justification::centredRight);
  label_.setColour(juce::Label::textColourId, juce::Colour(kLabelColour));
  label_.setFont(float(layoutTable()[layout::kLabelFontHeight]));
  addChildComponent(label_);
  // On the small layout the label stays hidden, though it still gets its bounds in resized().
  label_.setVisible(selectedLayout() != LayoutKind::Small);

  switch_.setLookAndFeel(&switchLook_);
  switch_.onClick = [this] { grid_.setHotkeysEnabled(switch_.getToggleState()); };
  // Without a notification onClick does not run, so the grid is told directly on the next line.
  switch_.setToggleState(true, juce::dontSendNotification);
  grid_.setHotkeysEnabled(true);
  addAndMakeVisible(switch_);

  import_.setButtonText(juce::String::fromUTF8(kImportText));
  import_.setLookAndFeel(&importLook_);
  import_.onClick = [this] { chooseFiles(); };
  addAndMakeVisible(import_);

  // The stored volume goes through the slider, which hands it to the grid and writes it back.
  const int stored = ini::getInt(programPath(kSettingsFile), kVolumeSection, kVolumeKey, kDefaultVolume);
  // Set silently and followed by a direct call: a notifying setValue calls back only on a change,
  // and a stored 500 equals the start value. The slider also snaps and limits its value, so a
  // stored 503 is written back as 505 and 1200 as 1000.
  slider_.setValue(stored, juce::dontSendNotification);
  slider_.onValueChange();
}

special_voice_panel::~special_voice_panel() {
  // A component does not own its look, so both are detached while looks and buttons still exist.
  switch_.setLookAndFeel(nullptr);
  import_.setLookAndFeel(nullptr);
}

void special_voice_panel::paint(juce::Graphics& g) {
  const juce::Image background = uiImage(images::kSoundPadBackground, images::Role::Only);
  if (background.isValid())
    g.drawImage(background, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

void special_voice_panel::resized() {
  viewport_.setBounds(layoutBounds(layout::kSoundGridViewport));
  slider_.setBounds(layoutBounds(layout::kSoundVolumeSlider));
  label_.setBounds(layoutBounds(layout::kHotkeyLabel));
  switch_.setBounds(layoutBounds(layout::kHotkeySwitch));
  import_.setBounds(layoutBounds(layout::kImportButton));
}

void special_voice_panel::chooseFiles() {
  // Held in a member because the chooser must outlive this function until the user has answered.
  chooser_ = std::make_unique<juce::FileChooser>(juce::String::fromUTF8(kChooserTitle),
                                                 juce::File::getCurrentWorkingDirectory(), "*.mp3");
  // The answer may come after the page is gone; the safe pointer is then null and the files are
  // dropped.
  juce::Component::SafePointer<special_voice_panel> self(this);
  chooser_->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles |
                            juce::FileBrowserComponent::canSelectMultipleItems,
                        [self](const juce::FileChooser& chooser) {
                          if (self != nullptr) self->importFiles(chooser.getResults());
                        });
}

void special_voice_panel::importFiles(const juce::Array<juce::File>& files) {
  if (files.isEmpty()) return;
  const juce::File folder = soundFolder();
  folder.createDirectory();
  for (const juce::File& file : files) {
    const juce::File target = folder.getChildFile(file.getFileName());
    // A file picked from the sound folder is its own target, so there is nothing to copy.
    if (target == file) continue;
    file.copyFileTo(target);
  }
  postNotification(&grid_, kReloadAllSounds);
}

}  // namespace norix::panel
