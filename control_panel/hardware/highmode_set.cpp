/*
 * Builds the advanced settings view from one table that gives each page its block byte, its
 * choices and its background. The constructor creates all tabs and choice toggles once, and
 * showPage then only switches their visibility. A click writes the choice's value through change,
 * while refresh goes the other way and ticks the toggle that matches the block. On models other
 * than R7S only the projection page can be reached.
 */
#include "control_panel/hardware/highmode_set.h"

namespace norix::panel {

namespace {

constexpr int kWidth = 486;
constexpr int kHeight = 204;
constexpr int kSide = 36;
constexpr juce::Point<int> kPageArea{146, 0};
constexpr juce::Point<int> kTabAt[kAdvancedPages] = {{24, 22}, {24, 75}, {24, 129}};
// Where the projection tab stands when it is the only one.
constexpr juce::Point<int> kLoneTabAt{24, 51};
constexpr int kTabGroup = 1;

struct Choice {
  int x, y;
  uint8_t value;
};
struct PageOfTable {
  size_t byte;
  std::vector<Choice> choices;
  const images::ImageSet* background;
};

// The index is the AdvancedPage number, and the order of choices is also the order of choices_, on
// which refresh relies. Positions do not imply values: the left choice writes 0 on the projection
// page but 1 on the smart page.
const PageOfTable& pageOf(int page) {
  static const PageOfTable pages[kAdvancedPages] = {
      {para::kProjection, {{201, 55, 0}, {331, 55, 1}}, &images::kProjectionPageBackground},
      {para::kAdvancedSmart, {{201, 55, 1}, {331, 55, 0}}, &images::kSmartPageBackground},
      {para::kAdvancedSampling, {{199, 26, 0}, {330, 26, 1}, {199, 75, 2}}, &images::kSamplingPageBackground},
  };
  return pages[page];
}

}  // namespace

norix_highmode_set::norix_highmode_set(HardwareState& state) : SettingsView(state) {
  // Decided once here; a model change while the view exists does not add or remove tabs.
  allPages_ = deviceType() == "R7S";
  for (int p = 0; p < kAdvancedPages; ++p) {
    juce::ToggleButton& t = tabs_[size_t(p)];
    t.setLookAndFeel(&look_);
    t.setRadioGroupId(kTabGroup, juce::dontSendNotification);
    t.setClickingTogglesState(true);
    const juce::Point<int> at = !allPages_ && p == 0 ? kLoneTabAt : kTabAt[p];
    t.setBounds(at.x, at.y, kSide, kSide);
    t.onClick = [this, p] {
      // JUCE also sends a click to the radio button being switched off, so only the tab now on may
      // choose the page.
      if (tabs_[size_t(p)].getToggleState()) showPage(AdvancedPage(p));
    };
    if (allPages_ || p == 0) addAndMakeVisible(t);
    else addChildComponent(t);

    const PageOfTable& table = pageOf(p);
    for (const Choice& c : table.choices) {
      auto toggle = std::make_unique<juce::ToggleButton>();
      toggle->setLookAndFeel(&look_);
      // One radio group per page, after the tabs' group.
      toggle->setRadioGroupId(kTabGroup + 1 + p, juce::dontSendNotification);
      toggle->setClickingTogglesState(true);
      toggle->setBounds(c.x, c.y, kSide, kSide);
      juce::ToggleButton* self = toggle.get();
      const size_t byte = table.byte;
      const uint8_t value = c.value;
      toggle->onClick = [this, self, byte, value] {
        // The choice losing its tick gets a click too and must not write its value. Clicking the
        // ticked choice again does reach change, which finds no difference and sends nothing.
        if (!self->getToggleState()) return;
        const bool sent = change([&](UiParaBlock& b) { b[byte] = value; });
        if (sent && byte == para::kProjection && onProjectionSent) onProjectionSent();
      };
      addChildComponent(*toggle);
      choices_[size_t(p)].push_back(std::move(toggle));
    }
  }
  setSize(kWidth, kHeight);
  showPage(AdvancedPage::Projection);
  refreshFromState();
}

norix_highmode_set::~norix_highmode_set() {
  // The toggles must let go of look_ before it is destroyed; JUCE asserts on a look that is still
  // in use.
  for (auto& t : tabs_) t.setLookAndFeel(nullptr);
  for (auto& page : choices_)
    for (auto& t : page) t->setLookAndFeel(nullptr);
}

void norix_highmode_set::showPage(AdvancedPage page) {
  if (!allPages_) page = AdvancedPage::Projection;
  page_ = page;
  for (int p = 0; p < kAdvancedPages; ++p) {
    // Without a notification, so setting the tabs does not call showPage again through onClick.
    tabs_[size_t(p)].setToggleState(p == int(page), juce::dontSendNotification);
    for (auto& t : choices_[size_t(p)]) t->setVisible(p == int(page));
  }
  repaint();
}

// Ticks are set silently, so values from the device are not sent back as edits. With sampling byte
// 2 the third toggle is ticked; a value outside the table, such as 3, leaves the page with none.
void norix_highmode_set::refresh(const UiParaBlock& block) {
  for (int p = 0; p < kAdvancedPages; ++p) {
    const PageOfTable& table = pageOf(p);
    for (size_t i = 0; i < table.choices.size(); ++i)
      choices_[size_t(p)][i]->setToggleState(block[table.byte] == table.choices[i].value, juce::dontSendNotification);
  }
}

void norix_highmode_set::paint(juce::Graphics& g) {
  paintBackground(g, allPages_ ? images::kAdvancedBackgroundR7S : images::kAdvancedBackground);
  paintImage(g, *pageOf(int(page_)).background, kPageArea);
}

sub_window_highmode_set::sub_window_highmode_set(hard_panel& page)
    : SettingsWindowFrame(page, SettingsWindow::Advanced, "高级模式", images::kTitleAdvanced), view_(page.state()) {
  setView(view_);
  view_.onProjectionSent = [this] {
    // `this->` is needed because the constructor's parameter `page` hides the method. The page is
    // looked up at each call and may be null by then.
    if (hard_panel* p = this->page()) p->passNewParaToLeftPanel();
  };
}

}  // namespace norix::panel
