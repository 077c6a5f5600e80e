/*
 * Drives a take from recording through playback to saving, with one timer serving both recording
 * and playback. start() reopens the sound device, drops the previous take, creates a new WAV and
 * FLAC pair and lets the recorder write; stop() ends the writing and hands the FLAC to loadTake(),
 * which puts it behind the transport and the waveform. Saving goes through saveTo(), where the
 * chosen name decides between converting the WAV and copying the FLAC. The transport borrows its
 * source, so that source is detached before it is destroyed, both in loadTake() and in the
 * destructor.
 */
#include "control_panel/recorder/rec_panel.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "control_panel/recorder/mp3_converter.h"
#include "control_panel/recorder/recorder_device.h"
#include "control_panel/recorder/scratch_folder.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/user_folders.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

// How often a running take is checked for a failed write, and the elapsed time shown.
constexpr int kWriteCheckMs = 100;
const juce::Colour kElapsedText(0xFFE6E6E6);
constexpr int kElapsedWidth = 64;
constexpr int kElapsedHeight = 20;


}  // namespace

// Fractions are cut off, not rounded, and minutes run past 59 because there is no hour field:
// 125.9 gives "02:05" and 3725 gives "62:05". Zero, negative and NaN input all give "00:00". The
// longest text an int can produce has 8 minute digits, which fits the 16 bytes.
std::string elapsedText(double seconds) {
  const int whole = seconds > 0 ? int(seconds) : 0;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", whole / 60, whole % 60);
  return text;
}

namespace {

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Copies `from` over `to` through a temporary file beside it, so that a copy
// cut short (a full disk) leaves the file that was there untouched.
bool copyWhole(const juce::File& from, const juce::File& to) {
  if (!from.existsAsFile()) return false;
  // Choosing the take's own FLAC as the target counts as saved, since the data is already there.
  if (from == to) return true;
  juce::TemporaryFile temporary(to);
  // The target is replaced only after the full copy succeeded; the temporary file is removed by
  // its destructor if either step fails.
  return from.copyFileTo(temporary.getFile()) && temporary.overwriteTargetFileWithTemporary();
}

}  // namespace

// tm_mon counts from 0, hence the + 1. With tm_mon 2, day 5 and 14:07:09 the result is
// "data351479".
std::string takeBaseName(const std::tm& local) {
  return "data" + std::to_string(local.tm_mon + 1) + std::to_string(local.tm_mday) + std::to_string(local.tm_hour) +
         std::to_string(local.tm_min) + std::to_string(local.tm_sec);
}

recPanel::recPanel() : devices_(recorderDeviceManager()), clock_(localNow) {
  formats_.registerBasicFormats();
  // loadTake() gives this thread to the transport for reading ahead, so it has to run before a
  // take is played.
  readAhead_.startThread();
  player_.setSource(&transport_);
  // Recorder and player are separate callbacks on the shared manager. Both stay registered for the
  // panel's whole life, also when the device is closed and reopened, and have to be removed before
  // these members are destroyed.
  devices_.addAudioCallback(&recorder_);
  devices_.addAudioCallback(&player_);

  const struct {
    juce::TextButton& button;
    hard_set_look& look;
    bool enabled;
    std::function<void()> action;
  } buttons[] = {
      {recordButton_, recordLook_, true, [this] { recordClicked(); }},
      {pauseButton_, pauseLook_, false, [this] { pauseClicked(); }},
      {playButton_, playLook_, false, [this] { playClicked(); }},
      {saveButton_, saveLook_, false, [this] { saveClicked(); }},
  };
  // The table only lives during construction. The button keeps a copy of the action but merely a
  // pointer to the look, which is why the looks are members.
  for (const auto& b : buttons) {
    b.button.setLookAndFeel(&b.look);
    b.button.setEnabled(b.enabled);
    b.button.onClick = b.action;
    addAndMakeVisible(b.button);
  }
  addAndMakeVisible(fileThumbnail_);
  // Added hidden: live_ and fileThumbnail_ share one rectangle, and start() and stop() swap which
  // of them is visible.
  addChildComponent(live_);
  elapsed_.setJustificationType(juce::Justification::centredRight);
  elapsed_.setColour(juce::Label::textColourId, kElapsedText);
  // The label lies over the waveform, so clicks have to pass through it to reach the playback
  // position beneath.
  elapsed_.setInterceptsMouseClicks(false, false);
  addAndMakeVisible(elapsed_);
}

// Teardown runs from the outside in. The timer and the chooser go first because both call back
// into this panel, then the audio callbacks, so the device no longer calls the recorder or player
// while they are taken apart. The take's files are deleted last, after the recorder has stopped
// and the reader on the FLAC is gone.
recPanel::~recPanel() {
  stopTimer();
  chooser_.reset();
  devices_.removeAudioCallback(&recorder_);
  devices_.removeAudioCallback(&player_);
  recorder_.stop();
  transport_.stop();
  transport_.setSource(nullptr);
  player_.setSource(nullptr);
  takeSource_.reset();
  wavTake_.deleteFile();
  flacTake_.deleteFile();
  for (juce::TextButton* b : {&recordButton_, &pauseButton_, &playButton_, &saveButton_}) b->setLookAndFeel(nullptr);
}

void recPanel::resized() {
  recordButton_.setBounds(layoutBounds(layout::kRecordButton));
  pauseButton_.setBounds(layoutBounds(layout::kPauseButton));
  playButton_.setBounds(layoutBounds(layout::kPlayButton));
  saveButton_.setBounds(layoutBounds(layout::kSaveButton));
  live_.setBounds(layoutBounds(layout::kThumbnails));
  fileThumbnail_.setBounds(layoutBounds(layout::kThumbnails));
  const juce::Rectangle<int> area = layoutBounds(layout::kThumbnails);
  elapsed_.setBounds(area.getRight() - kElapsedWidth - 4, area.getY() + 2, kElapsedWidth, kElapsedHeight);
  elapsed_.toFront(false);
}

// Either flag is enough to make the click a stop, so a second recording can't begin while one of
// them still says a take is running.
void recPanel::recordClicked() {
  if (!recorder_.isRecording() && !recording_)
    start();
  else
    stop();
}

void recPanel::start() {
  // Reopening scans the JACK devices again, so a device or server that appeared since the last
  // attempt is found.
  closeRecorderDevice();
  reopenRecorderDevice();
  showPlaying(false);
  playButton_.setEnabled(false);

  const juce::AudioDeviceManager::AudioDeviceSetup setup = devices_.getAudioDeviceSetup();
  if (setup.inputDeviceName.isEmpty() || setup.outputDeviceName.isEmpty()) {
    // Tried once more when the user has read the box, and may have plugged the device in.
    showInfoAlert(utf8(kDeviceOpenFailed), [] {
      // Captures nothing from the panel, so it may run after the panel is gone. It only reopens
      // the device; the user has to press record again.
      closeRecorderDevice();
      reopenRecorderDevice();
    });
    return;
  }

  recording_ = true;
  // Detaches the old take from the transport and clears its waveform before the files behind it
  // are deleted.
  loadTake({});
  wavTake_.deleteFile();
  flacTake_.deleteFile();
  fileThumbnail_.setVisible(false);
  live_.setVisible(true);

  // The clock is read once, so the WAV and the FLAC carry the same name even if the second changes
  // in between.
  const std::string base = takeBaseName(clock_());
  const juce::File folder(juce::String::fromUTF8(programPath(kTakeFolder).c_str()));
  // A "wav" that is a link is neither emptied nor written through.
  const bool scratchUsable = emptyScratchFolder(folder.getFullPathName().toStdString());
  // A missing folder counts as usable above, so it is created here before the first take.
  folder.createDirectory();
  wavTake_ = folder.getChildFile(juce::String::fromUTF8((base + ".wav").c_str()));
  flacTake_ = folder.getChildFile(juce::String::fromUTF8((base + ".flac").c_str()));
  if (!scratchUsable || !recorder_.startRecording(wavTake_, flacTake_)) {
    // Nothing would be written: say so rather than show a take running.
    recording_ = false;
    live_.setVisible(false);
    fileThumbnail_.setVisible(true);
    saveButton_.setEnabled(false);
    showInfoAlert(utf8(kTakeNotCreated));
    return;
  }

  recordButton_.setButtonText(utf8(kStopText));
  recordLook_.setImageSet(images::kRecordStopButton);
  recordButton_.repaint();
  saveButton_.setEnabled(false);
  pauseButton_.setEnabled(true);
  elapsed_.setText(elapsedText(0), juce::dontSendNotification);
  startTimer(kWriteCheckMs);
}

// recorder_.stop() comes before loadTake(), because the FLAC has to be finished before a reader
// opens it. recording_ is cleared early too, so everything after it sees the take as ended. The
// label ends on the length of the loaded take, which is 0 when the FLAC could not be read.
void recPanel::stop() {
  stopTimer();
  recording_ = false;
  recorder_.stop();
  live_.setVisible(false);
  fileThumbnail_.setVisible(true);
  loadTake(flacTake_);
  recordButton_.setButtonText(utf8(kRecordText));
  recordLook_.setImageSet(images::kRecordStartButton);
  recordButton_.repaint();
  playButton_.setEnabled(true);
  saveButton_.setEnabled(true);
  pauseButton_.setEnabled(false);
  pauseLook_.setImageSet(images::kPauseButton);
  pauseButton_.repaint();
  elapsed_.setText(elapsedText(transport_.getLengthInSeconds()), juce::dontSendNotification);
}

void recPanel::stopRecordingIfActive() {
  if (recorder_.isRecording() || recording_) stop();
}

void recPanel::timerCallback() {
  // stop() also ends this timer, so the failure is reported once and not at every tick.
  if (recorder_.writeFailed() && isRecordingTake()) {
    stop();
    showInfoAlert(utf8(kTakeWriteFailed));
    return;
  }
  showElapsed();
  // The take played to its end: the button offers 播放 again.
  if (playing_ && !transport_.isPlaying()) showPlaying(false);
}

// While recording, time is counted from the frames written and not from a clock: 66150 frames at
// 44100 Hz are 1.5 s, shown as "00:01". A rate of 0 gives 0 instead of a division by zero. When
// neither recording nor playing, the label keeps the total length set earlier.
void recPanel::showElapsed() {
  double seconds = 0;
  if (isRecordingTake()) {
    const double rate = recorder_.sampleRate();
    seconds = rate > 0 ? double(recorder_.framesWritten()) / rate : 0;
  } else if (playing_) {
    seconds = transport_.getCurrentPosition();
  } else {
    return;
  }
  elapsed_.setText(elapsedText(seconds), juce::dontSendNotification);
}

// playing_ is what the button shows, while the transport knows whether sound is running;
// timerCallback() brings the two together after the take has ended by itself. The timer is left
// running during a recording, which needs it for the write check.
void recPanel::showPlaying(bool playing) {
  playing_ = playing;
  playButton_.setButtonText(playing ? utf8(kStopText) : juce::String());
  playLook_.setImageSet(playing ? images::kRecordStopButton : images::kPlayButton);
  playButton_.repaint();
  if (playing) {
    startTimer(kWriteCheckMs);
  } else if (!isRecordingTake()) {
    stopTimer();
    elapsed_.setText(elapsedText(transport_.getLengthInSeconds()), juce::dontSendNotification);
  }
}

void recPanel::pauseClicked() {
  const bool active = recorder_.isRecording();
  if (recorder_.isPaused() && (active || recording_)) {
    if (active) recorder_.setPaused(false);
    pauseLook_.setImageSet(images::kPauseButton);
  } else {
    if (active) recorder_.setPaused(true);
    pauseLook_.setImageSet(images::kResumeButton);
  }
  pauseButton_.repaint();
}

void recPanel::playClicked() {
  // Asks the transport and not playing_, since releasing the mouse on the waveform starts playback
  // without passing through here. Playback from the button begins at 0, and with no take loaded
  // the length is 0 and the click does nothing.
  if (transport_.isPlaying()) {
    transport_.stop();
    showPlaying(false);
  } else if (transport_.getLengthInSeconds() > 0) {
    transport_.setPosition(0);
    transport_.start();
    showPlaying(true);
  }
}

// An empty File unloads the take. A file that no registered format can read ends the same way,
// with no source and an empty waveform.
void recPanel::loadTake(const juce::File& file) {
  transport_.stop();
  // The transport holds a plain pointer to takeSource_, so it lets go before the source is
  // destroyed.
  transport_.setSource(nullptr);
  takeSource_.reset();
  if (file != juce::File()) {
    if (juce::AudioFormatReader* reader = formats_.createReaderFor(file)) {
      const double rate = reader->sampleRate;
      // true hands the reader to the source, which deletes it. The file's own rate is passed on so
      // that the transport can resample when the device runs at another one.
      takeSource_ = std::make_unique<juce::AudioFormatReaderSource>(reader, true);
      transport_.setSource(takeSource_.get(), kPlaybackReadAheadSamples, &readAhead_, rate);
      fileThumbnail_.setFile(file);
      return;
    }
  }
  fileThumbnail_.setFile({});
}

void recPanel::saveClicked() {
  // The take's own name (its start time) as MP3, in the user's music folder.
  chooser_ = makeFileChooser(utf8(kSaveChooserTitle), soundsFolder(), wavTake_.getFileNameWithoutExtension() + ".mp3",
                             kSaveFilter);
  const int flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                    juce::FileBrowserComponent::warnAboutOverwriting;
  // Returns at once, so the chooser has to outlive this call as a member. The destructor resets
  // it, which keeps the callback from using a deleted panel. A cancelled dialog yields an empty
  // File.
  chooser_->launchAsync(flags, [this](const juce::FileChooser& chooser) {
    const juce::File chosen = chooser.getResult();
    if (chosen == juce::File()) return;
    saveTo(chosen.getFullPathName());
  });
}

// Letter case is ignored, so "Take.FLAC" is copied. A name with neither ending, such as "take",
// becomes "take.mp3".
void recPanel::saveTo(const juce::String& path) {
  if (path.containsIgnoreCase(".mp3")) {
    convertTo(path);
  } else if (path.containsIgnoreCase(".flac")) {
    if (copyWhole(flacTake_, juce::File(path)))
      showInfoAlert(utf8(kMessageTitle), utf8(kSaved));
    else
      showWarningAlert(utf8(kMessageTitle), utf8(kSaveFailed));
  } else {
    const juce::String target = path + ".mp3";
    if (!juce::File(target).existsAsFile()) return convertTo(target);
    // The answer arrives later, when the panel may already have been destroyed; the pointer is
    // then null and nothing is converted.
    juce::Component::SafePointer<recPanel> self(this);
    askOkCancel(utf8(kReplaceFileTitle), utf8(kReplaceFileQuestion) + target + utf8(kReplaceFileAsk),
                [self, target](bool ok) {
                  if (ok && self != nullptr) self->convertTo(target);
                });
  }
}

// Encodes from the WAV, not the FLAC, and blocks until the encoder has finished. An existing
// "take.mp3" waits as "take.mp3.old", or under a free variant of that name if it is taken.
void recPanel::convertTo(const juce::String& path) {
  const juce::File target(path);
  // A file the user agreed to replace is set aside until the new one is
  // complete, so a failed conversion does not cost the old one.
  juce::File setAside;
  if (target.existsAsFile()) {
    setAside = target.getSiblingFile(target.getFileName() + ".old").getNonexistentSibling(false);
    if (!target.moveFileTo(setAside)) setAside = juce::File();
  }
  if (Mp3Converter(wavTake_.getFullPathName(), path).convert() == 0) {
    if (setAside != juce::File()) setAside.deleteFile();
    showInfoAlert(utf8(kMessageTitle), utf8(kSaved));
    return;
  }
  // The partial output has to leave the name before the old file can move back to it.
  target.deleteFile();
  if (setAside != juce::File()) setAside.moveFileTo(target);
  showWarningAlert(utf8(kErrorTitle), utf8(kMp3SaveFailed));
}

}  // namespace norix::panel
