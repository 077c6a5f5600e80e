/*
 * Paints the main page and turns the device events of hard_panel into text on one status label.
 * The constructor passes this panel to the hardware page, which reports back through
 * LeftPanelLink, and the destructor withdraws it. Each device call replaces the whole label text,
 * so the latest event wins.
 */
#include "control_panel/shell/left_panel.h"

#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/layout.h"

namespace norix::panel {

namespace {

juce::Rectangle<int> bounds(int entry) {
  const LayoutRect r = layoutRect(entry);
  return {r.x, r.y, r.width, r.height};
}

}  // namespace

left_panel::left_panel(std::unique_ptr<hard_panel> hardware)
    : hardware_(hardware ? std::move(hardware) : std::make_unique<hard_panel>()) {
  status_.setText(juce::String::fromUTF8(kStatusNoDevice), juce::dontSendNotification);
  status_.setFont(juce::Font(float(layoutTable()[layout::kLabelFontHeight])));
  status_.setColour(juce::Label::textColourId, juce::Colour(0xFFE6E6E6));
  status_.setJustificationType(juce::Justification::centredLeft);
  addAndMakeVisible(status_);
  hardware_->setLeftPanel(this);
  addAndMakeVisible(*hardware_);
}

// Runs before the members are destroyed, so hardware_ no longer points at this panel while it is
// torn down.
left_panel::~left_panel() { hardware_->setLeftPanel(nullptr); }

void left_panel::paint(juce::Graphics& g) {
  g.fillAll(juce::Colour(0xFF15181C));
  const juce::Image image = uiImage(images::kMainBackground, images::Role::Only);
  // Without a valid image the plain fill stays as the background.
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

void left_panel::resized() {
  status_.setBounds(bounds(layout::kStatusLabel));
  hardware_->setBounds(bounds(layout::kHardwarePage));
}

void left_panel::handleMessage(const juce::Message&) {}

void left_panel::deviceLost() { status_.setText(juce::String::fromUTF8(kStatusDeviceLost), juce::dontSendNotification); }

void left_panel::deviceConnecting() {
  status_.setText(juce::String::fromUTF8(kStatusReading), juce::dontSendNotification);
}

// The type follows with no space: "X1" would read "找到VelmoX1".
void left_panel::deviceReady() {
  status_.setText(juce::String::fromUTF8(kStatusFound) + juce::String::fromUTF8(deviceType().c_str()),
                  juce::dontSendNotification);
}

}  // namespace norix::panel
