/*
 * Builds the three pages over one shared request object, shows one of them at a time and watches
 * the driver from a background thread. The pages and the watchdog all send through requests_, so
 * closing device_ affects every one of them. Teardown reverses construction: the watchdog starts
 * last and stops first, while the device opens first and closes last.
 */
#include "service_console/main_content_component.h"

namespace norix::console {

MainContentComponent::MainContentComponent() : juce::Thread("watchdog") {
  device_.open();

  juce::TextButton* buttons[] = {&wireButton_, &formatButton_, &infoButton_};
  for (int i = 0; i < 3; ++i) {
    buttons[i]->setConnectedEdges(juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight);
    buttons[i]->onClick = [this, i] { showPage(i); };
    addAndMakeVisible(buttons[i]);
  }
  status_.setText(device_.isOpen() ? "Connect to norix device success." : "Connect to norix device failed.",
                  juce::dontSendNotification);
  addAndMakeVisible(status_);

  ratePanel_ = std::make_unique<RatePanel>(requests_);
  addChildComponent(*ratePanel_);
  statusPanel_ = std::make_unique<StatusPanel>(requests_);
  addChildComponent(*statusPanel_);
  graphPanel_ = std::make_unique<GraphEditorPanel>(requests_);
  addAndMakeVisible(*graphPanel_);

  // setSize() runs resized(), which reaches every page through its pointer, so all three pages
  // must exist by now.
  setSize(kWidth, kHeight);
  startThread();
}

MainContentComponent::~MainContentComponent() {
  // Waits without limit for run() to return, because the thread uses requests_ and device_.
  stopThread(-1);
  graphPanel_.reset();
  statusPanel_.reset();
  ratePanel_.reset();
  device_.close();
}

void MainContentComponent::paint(juce::Graphics& g) {
  g.fillAll(juce::Colours::white);
  g.setColour(juce::Colour(0xFF808080).withAlpha(0.1f));
  g.fillRect(0, kPagesTop, kButtonWidth, getHeight() - kPagesTop);
}

void MainContentComponent::resized() {
  status_.setBounds(0, 0, getWidth(), kLabelHeight);
  wireButton_.setBounds(0, kPagesTop, kButtonWidth, kButtonHeight);
  formatButton_.setBounds(0, kPagesTop + kButtonHeight, kButtonWidth, kButtonHeight);
  infoButton_.setBounds(0, kPagesTop + 2 * kButtonHeight, kButtonWidth, kButtonHeight);
  // At 900 x 400 the page area is 800 x 370 with its corner at (100, 30).
  const juce::Rectangle<int> page(kButtonWidth, kPagesTop, getWidth() - kButtonWidth, getHeight() - kPagesTop);
  for (auto* p : pages()) p->setBounds(page);
}

std::array<juce::Component*, 3> MainContentComponent::pages() const {
  return {graphPanel_.get(), ratePanel_.get(), statusPanel_.get()};
}

void MainContentComponent::showPage(int index) {
  const auto all = pages();
  for (auto* p : all) p->setVisible(false);
  // An index outside 0 to 2 leaves every page hidden.
  if (index >= 0 && index < int(all.size())) all[size_t(index)]->setVisible(true);
}

// Watchdog thread.
void MainContentComponent::run() {
  for (;;) {
    // Waiting in 1 ms steps lets a stop request end the thread without sitting out the whole
    // period.
    for (int i = 0; i < kWatchdogPeriodMs; ++i) {
      if (threadShouldExit()) return;
      wait(1);
    }
    StatusRecord status{};
    // A failed read is ignored and the loop goes on. The word is compared as signed, so 0xFFFFFFFF
    // reads as -1 and does not close the device.
    if (readStatus(requests_, status) && int32_t(status.words[StatusRecord::kStreamsStopped]) >= 1) {
      device_.close();
      return;
    }
  }
}

}  // namespace norix::console
