#pragma once
// recPanel: the recorder's controls inside record_panel. It records what the
// sound card delivers through the recorder device manager into a take (a WAV
// and a FLAC file in the program folder's "wav" scratch folder), shows the
// waveform live and afterwards, plays the take back through a second callback
// on the same manager, and saves it as MP3 (through the outside encoder) or
// FLAC (a copy of the FLAC take) where the user chooses.
//
// States: idle without take (play and save disabled) -> recording (the record
// button shows stop, pause enabled) <-> paused -> idle with take (play and
// save enabled). A take lives until the next start, which empties the scratch
// folder, or until the page is destroyed, which deletes it.
//
// Message thread only.
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "control_panel/recorder/audio_recorder.h"
#include "control_panel/recorder/thumbnails.h"
#include "control_panel/shell/image_looks.h"

namespace norix::panel {

inline constexpr char kTakeFolder[] = "wav";
inline constexpr int kPlaybackReadAheadSamples = 32768;

// Texts of the page.
inline constexpr char kRecordText[] = "录制";
inline constexpr char kStopText[] = "停止";

// The elapsed time of the take being recorded or played, "mm:ss".
std::string elapsedText(double seconds);
inline constexpr char kDeviceOpenFailed[] = "录音模块打开声音设备失败!";
inline constexpr char kTakeNotCreated[] = "录音模块创建录音文件失败!";
inline constexpr char kTakeWriteFailed[] = "录音文件写入失败,录音已停止!";
inline constexpr char kSaveChooserTitle[] = "请输入要保存的文件名和格式，如xx.mp3 ; xx.flac";
inline constexpr char kSaveFilter[] = "*.mp3;*.flac";
inline constexpr char kMessageTitle[] = "消息";
inline constexpr char kErrorTitle[] = "错误";
inline constexpr char kSaved[] = "保存成功!";
inline constexpr char kSaveFailed[] = "保存失败!";
// A name chosen without its ending gets ".mp3", which the chooser did not ask
// about: when that file exists, the user is asked in the chooser's own words.
inline constexpr char kReplaceFileTitle[] = "文件已存在";
inline constexpr char kReplaceFileQuestion[] = "已有同名文件: ";  // followed by the path
inline constexpr char kReplaceFileAsk[] = "\n\n要替换它吗?";
inline constexpr char kMp3SaveFailed[] =
    "保存mp3文件失败，您的系统可能存在系统文件缺失。您可以选择保存为Flac格式（文件名加上.flac后缀），或者联系Velmo客服！";

// The take's file names for a local time: "data%d%d%d%d%d" + ".wav" / ".flac",
// month (1..12), day, hour, minute, second without leading zeros.
std::string takeBaseName(const std::tm& local);

class recPanel : public juce::Component, private juce::Timer {
 public:
  using Clock = std::function<std::tm()>;
  recPanel();
  ~recPanel() override;

  // Tests give the take names their own time; the default is the local time.
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // The buttons' actions, as a click runs them.
  void recordClicked();
  void pauseClicked();
  void playClicked();
  void saveClicked();
  // Saves the take to `path` as the chooser's result would (the rules of the
  // extension apply) and shows the outcome.
  void saveTo(const juce::String& path);
  // Ends a take being written; nothing when none is.
  void stopRecordingIfActive();

  bool isRecordingTake() const { return recording_ || recorder_.isRecording(); }
  bool isPaused() const { return recorder_.isPaused(); }
  bool isPlaying() const { return transport_.isPlaying(); }
  const juce::File& wavTake() const { return wavTake_; }
  const juce::File& flacTake() const { return flacTake_; }
  juce::TextButton& recordButton() { return recordButton_; }
  juce::TextButton& pauseButton() { return pauseButton_; }
  juce::TextButton& playButton() { return playButton_; }
  juce::TextButton& saveButton() { return saveButton_; }
  const images::ImageSet& playImages() const { return playLook_.imageSet(); }
  juce::String elapsed() const { return elapsed_.getText(); }
  const images::ImageSet& recordImages() const { return recordLook_.imageSet(); }
  const images::ImageSet& pauseImages() const { return pauseLook_.imageSet(); }
  RecordingThumbnail& liveThumbnail() { return live_; }
  DemoThumbnailComp& fileThumbnail() { return fileThumbnail_; }
  AudioRecorder& recorder() { return recorder_; }
  juce::AudioTransportSource& transport() { return transport_; }

  void resized() override;

 private:
  void start();
  void stop();
  void loadTake(const juce::File& file);
  void convertTo(const juce::String& path);
  void timerCallback() override;
  // The play button as 播放 or, while the take plays, as a stop button.
  void showPlaying(bool playing);
  void showElapsed();

  juce::AudioDeviceManager& devices_;
  juce::AudioFormatManager formats_;
  juce::TimeSliceThread readAhead_{"Recorder Playback Thread"};
  RecordingThumbnail live_;
  AudioRecorder recorder_{live_.thumbnail()};
  juce::AudioTransportSource transport_;
  juce::AudioSourcePlayer player_;
  std::unique_ptr<juce::AudioFormatReaderSource> takeSource_;
  DemoThumbnailComp fileThumbnail_{formats_, transport_};
  juce::File wavTake_;
  juce::File flacTake_;
  bool recording_ = false;
  Clock clock_;
  std::unique_ptr<juce::FileChooser> chooser_;

  hard_set_look recordLook_{images::kRecordStartButton};
  hard_set_look pauseLook_{images::kPauseButton};
  hard_set_look playLook_{images::kPlayButton};
  hard_set_look saveLook_{images::kSaveTakeButton};
  juce::TextButton recordButton_;
  juce::TextButton pauseButton_;
  juce::TextButton playButton_;
  juce::TextButton saveButton_;
  juce::Label elapsed_;
  bool playing_ = false;
};

}  // namespace norix::panel
