#include "control_panel/hardware/hard_panel.h"

#include <mutex>

#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace {

// The page the library's callback posts to. Plain globals: the library's
// thread may call back while the program ends.
std::mutex gCallbackMutex;
hard_panel* gCallbackTarget = nullptr;

constexpr char kHidCallback[] = "hid_callback";
constexpr char kSetToHard[] = "set to hard";
constexpr char kSetToSoft[] = "set to soft";
constexpr char kNewPara[] = "hard_have_new_para";
constexpr char kNewDeviceInfo[] = "hard_have_new_device_info";
constexpr char kNewProcess[] = "hard_have_new_process";

// The title bar's windows sit above the page's first scene button.
constexpr int kWindowAboveScene = 19;
constexpr int kUpdateWindowIndent = 5;

}  // namespace

int hidCallback(int code) {
  // The library's thread: only post.
  std::lock_guard<std::mutex> lock(gCallbackMutex);
  if (gCallbackTarget != nullptr) postNotification(gCallbackTarget, kHidCallback, juce::String(code));
  return 0;
}

hard_panel::hard_panel() : state_(HidExports{}, *this) {
  setEnabled(false);
  bind(bindHidLibrary(programPath(kHidLibraryFile)));
}

hard_panel::hard_panel(HidExports exports) : state_(HidExports{}, *this) {
  setEnabled(false);
  bind(exports);
}

hard_panel::~hard_panel() {
  std::lock_guard<std::mutex> lock(gCallbackMutex);
  if (gCallbackTarget == this) gCallbackTarget = nullptr;
}

void hard_panel::bind(HidExports exports) {
  state_.setExports(exports);
  {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    gCallbackTarget = this;
  }
  if (exports.initHIDCtrl != nullptr) exports.initHIDCtrl(&hidCallback);
}

void hard_panel::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  if (note == nullptr) return;
  if (note->command == kHidCallback) {
    state_.handleEvent(note->argument.getIntValue());
  } else if (note->command == kSetToHard) {
    state_.setOperatingMode(false);
  } else if (note->command == kSetToSoft) {
    state_.setOperatingMode(true);
  }
}

void hard_panel::paint(juce::Graphics& g) {
  const std::string& model = deviceType();
  const images::ImageSet& background = model == "R7S"   ? images::kHardwareBackgroundR7S
                                       : model == "R6S" ? images::kHardwareBackgroundR6S
                                                        : images::kHardwareBackground;
  const juce::Image image = uiImage(background, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

juce::Point<int> hard_panel::sceneButtonScreenPosition() const {
  const LayoutRect scene = layoutRect(layout::kSceneButtons);
  return localPointToGlobal(juce::Point<int>(scene.x, scene.y));
}

bool hard_panel::openDeviceInfoWindow() {
  const WindowOpener& opener = openers_[size_t(SettingsWindow::DeviceInfo)];
  if (!opener) return false;
  opener(*this, sceneButtonScreenPosition().translated(0, -kWindowAboveScene));
  return true;
}

bool hard_panel::openUpdateWindow() {
  const WindowOpener& opener = openers_[size_t(SettingsWindow::Update)];
  if (!opener || !state_.updateInfo().offered()) return false;
  opener(*this, sceneButtonScreenPosition().translated(kUpdateWindowIndent, -kWindowAboveScene));
  return true;
}

void hard_panel::notifyLeftPanelNewPara() {
  if (leftPanel_ != nullptr) postNotification(&leftPanel_->notifications(), kNewPara);
}

// --- what the events do -----------------------------------------------------------------

void hard_panel::refreshPage() {
  setEnabled(true);
  if (leftPanel_ != nullptr) postNotification(&leftPanel_->notifications(), kNewPara);
  for (SettingsWindow which : {SettingsWindow::Reverb, SettingsWindow::Eq, SettingsWindow::BassTreble,
                               SettingsWindow::Texiao, SettingsWindow::Tone, SettingsWindow::CommonEffect})
    if (SettingsWindowLink* window = windows_[size_t(which)]) postNotification(&window->notifications(), kNewPara);
  for (SettingsWindow which : {SettingsWindow::Reverb, SettingsWindow::Eq, SettingsWindow::BassTreble,
                               SettingsWindow::Tone, SettingsWindow::Texiao, SettingsWindow::CommonEffect,
                               SettingsWindow::Update})
    if (SettingsWindowLink* window = windows_[size_t(which)]) window->setContentsEnabled(true);
}

void hard_panel::disablePage() { setEnabled(false); }

void hard_panel::adaptToModel() {}

void hard_panel::repaintPage() { repaint(); }

void hard_panel::showUpdateButton(bool shown) {
  if (updateButton_) updateButton_(shown);
}

void hard_panel::notifyDeviceInfoWindow() {
  if (SettingsWindowLink* window = windows_[size_t(SettingsWindow::DeviceInfo)])
    postNotification(&window->notifications(), kNewDeviceInfo);
}

void hard_panel::notifySoftwarePage(const std::string& argument) {
  if (softwarePage_ != nullptr)
    postNotification(&softwarePage_->notifications(), kNewDeviceInfo, juce::String::fromUTF8(argument.c_str()));
}

bool hard_panel::activateSoftwarePage() { return softwarePage_ == nullptr || softwarePage_->activate(); }

void hard_panel::showAlert(const std::string& text) { showInfoAlert(juce::String::fromUTF8(text.c_str())); }

void hard_panel::leftPanelDeviceLost() {
  if (leftPanel_ != nullptr) leftPanel_->deviceLost();
}

void hard_panel::leftPanelDeviceConnecting() {
  if (leftPanel_ != nullptr) leftPanel_->deviceConnecting();
}

void hard_panel::leftPanelDeviceReady() {
  if (leftPanel_ != nullptr) leftPanel_->deviceReady();
}

void hard_panel::notifyLeftPanel(const std::string& command, const std::string& argument) {
  if (leftPanel_ != nullptr)
    postNotification(&leftPanel_->notifications(), juce::String::fromUTF8(command.c_str()),
                     juce::String::fromUTF8(argument.c_str()));
}

void hard_panel::settingsWindowsDeviceLost() {
  for (SettingsWindow which : {SettingsWindow::Reverb, SettingsWindow::Eq, SettingsWindow::BassTreble,
                               SettingsWindow::Tone, SettingsWindow::CommonEffect, SettingsWindow::Update})
    if (SettingsWindowLink* window = windows_[size_t(which)]) window->setContentsEnabled(false);
  for (SettingsWindow which : {SettingsWindow::Texiao, SettingsWindow::Advanced})
    if (SettingsWindowLink* window = windows_[size_t(which)]) window->closeWindow();
}

void hard_panel::notifyProgress() {
  for (SettingsWindow which : {SettingsWindow::Update, SettingsWindow::Texiao})
    if (SettingsWindowLink* window = windows_[size_t(which)]) postNotification(&window->notifications(), kNewProcess);
}

}  // namespace norix::panel
