/*
 * Builds its combo boxes from the formatSettings() table and ties them to it by index, so a
 * setting's label, combo, status word and driver item share one position. Driver state comes in
 * through applyStatus(), and a user's choice goes out through choiceMade(). A reset is sent after
 * a question box has been answered with yes.
 */
#include "service_console/rate_panel.h"

namespace norix::console {

RatePanel::RatePanel(ConsoleDevice& device) : device_(device) {
  const auto& settings = formatSettings();
  for (size_t i = 0; i < settings.size(); ++i) {
    labels_[i].setText(settings[i].label, juce::dontSendNotification);
    addAndMakeVisible(labels_[i]);
    for (const auto& item : settings[i].items) combos_[i].addItem(item.text, item.id);
    const auto setting = SettingIndex(i);
    combos_[i].onChange = [this, setting] { choiceMade(setting); };
    addAndMakeVisible(combos_[i]);
  }
  reset_.onClick = [this] { askResetAsio(); };
  addAndMakeVisible(reset_);

  // This comes after the items are added, since a combo can select only an id it holds. When the
  // read fails, the combos stay without a selection.
  StatusRecord status{};
  if (readStatus(device_, status)) applyStatus(status);
}

void RatePanel::resized() {
  int y = kFirstRowY;
  for (size_t i = 0; i < labels_.size(); ++i, y += kRowPitch) {
    labels_[i].setBounds(kLabelX, y, kLabelWidth, kRowHeight);
    combos_[i].setBounds(kLabelX + kLabelWidth + kComboGap, y, kComboWidth, kRowHeight);
  }
  // With five rows starting at y = 20, 60, 100, 140 and 180, the last combo ends at 200 and the
  // button sits at 220.
  const int lastComboBottom = combos_.back().getBottom();
  reset_.setBounds(kLabelX, lastComboBottom + kResetGap, kResetWidth, kRowHeight);
}

void RatePanel::applyStatus(const StatusRecord& status) {
  const auto& settings = formatSettings();
  for (size_t i = 0; i < settings.size(); ++i) {
    const int32_t word = int32_t(status.words[settings[i].statusWord]);
    // Selecting without a notification keeps onChange quiet, so showing the driver's state does
    // not send it back. A word with no matching choice leaves the combo as it was.
    if (const auto id = choiceForStatus(SettingIndex(i), word))
      combos_[i].setSelectedId(*id, juce::dontSendNotification);
  }
  if (int32_t(status.words[StatusRecord::kVersionCode]) < kFirstVersionWithDodge)
    combos_[kDodgeSetting].setEnabled(false);
}

void RatePanel::choiceMade(SettingIndex setting) {
  const auto value = valueForChoice(setting, combos_[size_t(setting)].getSelectedId());
  if (value) setFormat(device_, formatSettings()[size_t(setting)].item, *value);
}

void RatePanel::askResetAsio() {
  auto options = juce::MessageBoxOptions()
                     .withIconType(juce::MessageBoxIconType::QuestionIcon)
                     .withTitle("Tip")
                     .withMessage("Are you sure to reset ASIO ?")
                     .withButton("Yes")
                     .withButton("No")
                     .withAssociatedComponent(this);
  // The first button answers 1.
  juce::AlertWindow::showAsync(options, [safe = juce::Component::SafePointer<RatePanel>(this)](int result) {
    // The answer comes after askResetAsio() has returned, and the page may be deleted by then; the
    // SafePointer is null in that case and nothing is sent.
    if (result == 1 && safe != nullptr) setFormat(safe->device_, ITEM_RESET_ASIO, 0);
  });
}

}  // namespace norix::console
