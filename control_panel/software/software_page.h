#pragma once
// The software-mode page as the rest of the panel uses it: left_panel's mode
// buttons and device operations, hard_panel's events and mode_panel's three
// toggles reach it only through this interface. Until the page itself exists,
// left_panel holds a stand-in that has no control-device handle, so the
// software button takes its "no valid handle" path.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <optional>
#include <string>

#include "control_panel/hardware/hard_panel.h"
#include "control_panel/software/software_mode_host.h"

namespace norix::panel {

class mode_panel;

class SoftwarePage : public SoftwarePageLink {
 public:
  // The page's component, placed by left_panel at its layout rectangle.
  virtual juce::Component& component() = 0;
  // The mode strip the page holds (its toggles are left_panel's to switch).
  virtual mode_panel& modeStrip() = 0;

  // "device open?": false when the control-device handle is none or invalid.
  virtual bool deviceOpen() const = 0;
  // Sets the hardware or the software routing preset and writes the routing.
  virtual void applyPreset(bool software) = 0;
  // effect_panel's start toggle, without notification.
  virtual void setStartToggle(bool on) = 0;
  // Where "set effect label" goes (the page's effect strip); null when the page has none.
  virtual juce::MessageListener* effectLabelTarget() { return nullptr; }
  // Where the effect library's and "start soft"'s load requests go ("load new effect",
  // "load default"): the effect workspace the page owns; null when the page has none.
  virtual juce::MessageListener* effectLoader() { return nullptr; }
  // For the version report: the control device's friendly name ("" before it was found)
  // and the driver's version code from the last status read (none before one succeeded).
  virtual std::string friendlyName() const { return {}; }
  virtual std::optional<uint32_t> driverVersionCode() const { return std::nullopt; }
  // Closes the effect library beside the page when the page opened it (the
  // window shrinks back by its width); nothing otherwise.
  virtual void closeEffectList() = 0;
  // The effect library toggle ("音效列表 >>") follows the sound card as the
  // other device controls do: disabled while no card is found.
  virtual void setEffectListEnabled(bool enabled) { (void)enabled; }

  // mode_panel's operations.
  virtual void setPlaybackLoopback(bool on) = 0;
  virtual void setVoiceFilter(bool on) = 0;
  virtual void setEffectToDeviceOutput(bool on) = 0;
};

}  // namespace norix::panel
