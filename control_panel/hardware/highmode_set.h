#pragma once
// The advanced window (Ctrl+K): sub_window_highmode_set around
// norix_highmode_set (486 x 204). Page tabs on the left choose one of three
// pages; each page's toggles are a radio group writing one byte: projection
// (byte 37: 0, 1), smart (byte 42: 1, 0) and sampling (byte 43: 0, 1, 2). Only
// the R7S has the smart and sampling pages; elsewhere the projection tab
// stands alone, lower. A sent change of byte 37 is told to the main page,
// whose "投屏模式" label follows it.
//
// Message thread only.
#include <array>
#include <vector>

#include "control_panel/hardware/settings_window_base.h"

namespace norix::panel {

enum class AdvancedPage : int { Projection = 0, Smart = 1, Sampling = 2 };
inline constexpr int kAdvancedPages = 3;

class norix_highmode_set : public SettingsView {
 public:
  explicit norix_highmode_set(HardwareState& state);
  ~norix_highmode_set() override;

  void refresh(const UiParaBlock& block) override;
  void paint(juce::Graphics& g) override;

  juce::ToggleButton& tab(AdvancedPage page) { return tabs_[size_t(page)]; }
  // The toggles of a page, in the order the table gives them.
  juce::ToggleButton& choice(AdvancedPage page, int index) { return *choices_[size_t(page)][size_t(index)]; }
  int choiceCount(AdvancedPage page) const { return int(choices_[size_t(page)].size()); }
  AdvancedPage shownPage() const { return page_; }
  void showPage(AdvancedPage page);

  // Called after a change of byte 37 was sent.
  std::function<void()> onProjectionSent;

 private:
  bool allPages_ = false;
  AdvancedPage page_ = AdvancedPage::Projection;
  my_toggle_lookfeel_v3 look_;
  std::array<juce::ToggleButton, kAdvancedPages> tabs_;
  std::array<std::vector<std::unique_ptr<juce::ToggleButton>>, kAdvancedPages> choices_;
};

class sub_window_highmode_set : public SettingsWindowFrame {
 public:
  explicit sub_window_highmode_set(hard_panel& page);
  norix_highmode_set& content() { return view_; }

 private:
  norix_highmode_set view_;
};

}  // namespace norix::panel
