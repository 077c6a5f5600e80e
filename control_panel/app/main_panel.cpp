/*
 * Carries software mode's audio device through its life: a start message opens it and requests the
 * default effect, a stop message closes it. left_panel posts those messages, while the software
 * page can call the same actions directly through the host interface. The device manager belongs
 * to the caller and has to outlive this panel, whose destructor still uses it.
 */
#include "control_panel/app/main_panel.h"

#include "control_panel/shell/alerts.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/layout_bounds.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/app/plugin_host_app.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/effect_panel.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/software/software_device_manager.h"

namespace norix::panel {

juce::PropertiesFile* userSettings() {
  if (auto* app = dynamic_cast<PluginHostApp*>(juce::JUCEApplicationBase::getInstance()))
    return app->properties().getUserSettings();
  // Shared by all calls made without a PluginHostApp. The returned file belongs to this object, so
  // callers must not delete it.
  static juce::ApplicationProperties properties;
  properties.setStorageParameters(applicationPropertiesOptions());
  return properties.getUserSettings();
}

main_panel::main_panel(juce::AudioDeviceManager& devices, juce::AudioPluginFormatManager& formats,
                       std::unique_ptr<hard_panel> hardware, std::unique_ptr<SoftwarePage> software)
    : devices_(devices),
      left_(std::move(hardware), [&]() -> std::unique_ptr<SoftwarePage> {
        // Runs inside left_'s constructor, so the captured parameters are still alive. The host
        // given to the page is this panel with left_ half built and library_ not yet begun, so the
        // page's constructor must not reach either through it.
        if (software) return std::move(software);
        return std::make_unique<soft_panel>(static_cast<SoftwareModeHost&>(*this), formats, devices_, userSettings());
      }) {
  addAndMakeVisible(left_);
  addChildComponent(library_);
  left_.setMainPanel(this);
  left_.setEffectLibraryPane(&library_);
  SoftwarePage& page = left_.softwarePage();
  // The library loads its effects into the page's workspace and names them on the page.
  library_.setEffectTargets(page.effectLoader(), page.effectLabelTarget());
  const LayoutTable& t = layoutTable();
  setSize(t[layout::kWindowWidth] + t[layout::kSideWidth], t[layout::kWindowHeight]);
}

main_panel::~main_panel() {
  // The device stops before the page and its workspace go with left_panel.
  devices_.closeAudioDevice();
  left_.setMainPanel(nullptr);
  // library_ is declared after left_ and destroyed before it, so left_ must not keep the pointer.
  left_.setEffectLibraryPane(nullptr);
}

void main_panel::resized() {
  left_.setBounds(layoutBounds(layout::kLeftPanel));
  library_.setBounds(layoutBounds(layout::kEffectLibraryPane));
}

void main_panel::startSoft(std::function<void()> then) {
  // A device a reset could not reopen (the device went away) is no current device.
  if (auto* current = devices_.getCurrentAudioDevice(); current != nullptr && !current->isOpen())
    devices_.closeAudioDevice();
  // A device closed just above is null here and gets opened again; one that is still open only has
  // "then" called.
  if (devices_.getCurrentAudioDevice() != nullptr) {
    if (then) then();
    return;
  }
  juce::PropertiesFile* settings = userSettings();
  const std::unique_ptr<juce::XmlElement> saved =
      settings != nullptr ? settings->getXmlValue(kAudioDeviceStateKey) : nullptr;
  devices_.setCurrentAudioDeviceType(kAsioTypeName, true);
  // The saved state may be null or unusable; a default device is then chosen, with the named
  // driver preferred.
  const juce::String error =
      devices_.initialise(kSoftwareChannels, kSoftwareChannels, saved.get(), true, kAsioDriverName);
  // Requested even when the device failed to open.
  if (juce::MessageListener* loader = left_.softwarePage().effectLoader())
    postNotification(loader, kLoadDefault, juce::String::fromUTF8(programPath(kDefaultEffectFile).c_str()));
  // The text "device_is_null" raises no alert: "then" runs at once, as after a success.
  if (error.isNotEmpty() && error != "device_is_null") {
    // What follows (a setting's "设置成功.") comes once the user has read this.
    showInfoAlert(juce::String::fromUTF8(kAsioMissingText), std::move(then));
    return;
  }
  if (then) then();
}

void main_panel::stopSoft() {
  if (devices_.getCurrentAudioDevice() != nullptr) devices_.closeAudioDevice();
}

void main_panel::stopRecording() { left_.recorderPage().stopRecordingIfActive(); }

bool main_panel::softwareModeSelected() { return left_.softwareMode(); }

void main_panel::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  if (note == nullptr) return;
  if (note->command == kShowEffectList) {
    library_.setVisible(true);
  } else if (note->command == kStartSoft) {
    startSoft();
  } else if (note->command == kStopSoft) {
    stopSoft();
  }
}

}  // namespace norix::panel
