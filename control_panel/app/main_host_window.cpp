/*
 * Assembles the window in a fixed order: the layout is chosen, the plug-in formats are registered,
 * then main_panel is built on both managers and becomes the content. The hardware page gets its
 * handlers after that, and through one of them it shows or hides the maximise button, which serves
 * as the update button. Teardown runs the other way: handler off, content gone, then the managers.
 */
#include "control_panel/app/main_host_window.h"

#include "common/ini_file.h"
#include "control_panel/hardware/normal_effect_set.h"
#include "control_panel/hardware/normal_texiao_set.h"
#include "control_panel/hardware/settings_windows.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/internal_plugin_format.h"
#include "control_panel/soundpad/enum_panel.h"

namespace norix::panel {

LayoutKind chooseLayoutForThisScreen() {
  const int32_t pmode = ini::getInt(programPath(kSettingsFile), "pset", "pmode", 1);
  // Used when no primary display is reported; likewise a missing pmode counts as 1.
  double dpi = 96.0;
  if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()) dpi = display->dpi;
  return chooseLayout(pmode, dpi);
}

MainHostWindow::MainHostWindow(std::unique_ptr<hard_panel> hardware, std::unique_ptr<SoftwarePage> software)
    : juce::DocumentWindow(juce::String::fromUTF8(kApplicationName), juce::Colour(0xFF15181C),
                           juce::DocumentWindow::allButtons) {
  // Has to come first: the title bar height below and the constructors of main_panel and
  // left_panel read the selected table.
  selectLayout(chooseLayoutForThisScreen());
  // This platform's plug-in formats first, then the graph's built-in nodes.
  formatManager_.addFormat(new juce::VST3PluginFormat());
  formatManager_.addFormat(new juce::LV2PluginFormat());
  formatManager_.addFormat(new InternalPluginFormat());
  setUsingNativeTitleBar(false);
  const LayoutTable& t = layoutTable();
  setTitleBarHeight(t[layout::kTitleBarHeight]);

  auto panel = std::make_unique<main_panel>(deviceManager_, formatManager_, std::move(hardware), std::move(software));
  panel_ = panel.get();
  // Not resized to fit: the panel's side area stays beyond the window's width.
  setContentOwned(panel.release(), false);
  hardwarePage().setUpdateButtonHandler([this](bool shown) { showUpdateButton(shown); });
  installSettingsWindows(hardwarePage());
  installCommonEffectWindow(hardwarePage());
  // The sound pad's player previews the effect sounds.
  installTexiaoReplacementWindow(
      [this] { return static_cast<juce::MessageListener*>(&mainPanel().leftPanel().soundPadPage().grid()); });
  centreWithSize(t[layout::kWindowWidth], t[layout::kWindowHeight]);
  showUpdateButton(false);
  setVisible(true);
}

MainHostWindow::~MainHostWindow() {
  hardwarePage().setUpdateButtonHandler({});
  // The content goes while deviceManager_ still exists, because main_panel's destructor closes the
  // audio device through it. Left to the base class, this would happen after the members of this
  // class are destroyed.
  clearContentComponent();
}

void MainHostWindow::resized() {
  juce::DocumentWindow::resized();
  // The title bar calls in the constructor can lead here before the panel exists.
  if (panel_ == nullptr) return;
  const LayoutTable& t = layoutTable();
  // Comes after the base call, which fits the content to the window and would otherwise win.
  panel_->setBounds(0, getTitleBarHeight(), t[layout::kWindowWidth] + t[layout::kSideWidth], t[layout::kWindowHeight]);
}

void MainHostWindow::closeButtonPressed() { setVisible(false); }

void MainHostWindow::maximiseButtonPressed() { hardwarePage().openUpdateWindow(); }

void MainHostWindow::mouseDoubleClick(const juce::MouseEvent& event) {
  if (getTitleBarArea().contains(event.getEventRelativeTo(this).getPosition())) hardwarePage().openDeviceInfoWindow();
}

void MainHostWindow::lookAndFeelChanged() {
  juce::DocumentWindow::lookAndFeelChanged();
  showUpdateButton(updateShown_);
}

void MainHostWindow::showUpdateButton(bool shown) {
  updateShown_ = shown;
  if (juce::Button* button = getMaximiseButton()) {
    button->setVisible(shown);
    button->setEnabled(shown);
  }
}

bool MainHostWindow::updateButtonShown() const {
  // The cast is needed because getMaximiseButton() is not const; nothing is modified.
  const juce::Button* button = const_cast<MainHostWindow*>(this)->getMaximiseButton();
  return button != nullptr && button->isVisible() && button->isEnabled();
}

}  // namespace norix::panel
