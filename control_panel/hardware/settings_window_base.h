#pragma once
// What the settings windows of the hardware page have in common: a view that
// is built from the shared parameter block and rebuilt from a fresh copy of it
// on "hard_have_new_para", and the window frame around it (modal_window.h),
// registered with hard_panel while it is open so that the page's
// notifications reach only open windows.
//
// A window deletes itself when it is closed; from that moment hard_panel no
// longer knows it. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "control_panel/hardware/hard_panel.h"
#include "control_panel/hardware/modal_window.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {


// The shared block as it is now, copied under parameterLock.
UiParaBlock copyOfBlock(HardwareState& state);

// A value label beside a slider or knob: centred, light text, the page label font.
void styleValueLabel(juce::Label& label);
// Puts a control at the rectangle of a layout entry.
void placeAt(juce::Component& component, int layoutIndex);
// Fills with the windows' colour, then draws the background image (unscaled) at `at`.
void paintBackground(juce::Graphics& g, const images::ImageSet& set, juce::Point<int> at = {});
// Draws an image (unscaled) at `at`; a missing file draws nothing.
void paintImage(juce::Graphics& g, const images::ImageSet& set, juce::Point<int> at);

class SettingsView : public juce::Component {
 public:
  explicit SettingsView(HardwareState& state) : state_(state) {}

  // Sets every control from `block` without notification, so a refresh never sends.
  virtual void refresh(const UiParaBlock& block) = 0;
  // Rebuilds from a fresh copy of the shared block.
  void refreshFromState() { refresh(copyOfBlock(state_)); }

  HardwareState& state() { return state_; }

 protected:
  // The change pattern: copy under parameterLock, write, send only a different block.
  bool change(const std::function<void(UiParaBlock&)>& write) { return state_.change(write); }

  HardwareState& state_;
};

class SettingsWindowFrame : public ModalWindowFrame, public SettingsWindowLink, private juce::MessageListener {
 public:
  SettingsWindowFrame(hard_panel& page, SettingsWindow which, const char* title, const images::ImageSet& titleStrip);
  ~SettingsWindowFrame() override;

  // Registers the window with the page and opens the frame at `topLeft`, moved
  // sideways into the main window's width when the window is no wider.
  void open(juce::Point<int> topLeft);

  // SettingsWindowLink
  juce::MessageListener& notifications() override { return *this; }
  void setContentsEnabled(bool enabled) override;
  // Ends the modal state; the page forgets the window at once.
  void closeWindow() override;

  void closeButtonPressed() override { closeWindow(); }

  SettingsWindow which() const { return which_; }
  hard_panel* page() const { return page_.getComponent(); }

 protected:
  // The view, owned by the derived window, sized before this is called.
  void setView(juce::Component& view);
  // Called for each notification; the default rebuilds a SettingsView on "hard_have_new_para".
  virtual void handleNotification(const my_message& note);
  juce::Component* view() const { return view_; }

 private:
  void handleMessage(const juce::Message& message) override;
  void forget();

  juce::Component::SafePointer<hard_panel> page_;
  SettingsWindow which_;
  juce::Component* view_ = nullptr;
};

// Makes `window` (a new SettingsWindowFrame) and opens it at `topLeft`: the opener
// every settings window installs in hard_panel.
template <typename Window>
hard_panel::WindowOpener openerOf() {
  return [](hard_panel& page, juce::Point<int> topLeft) { (new Window(page))->open(topLeft); };
}

}  // namespace norix::panel
