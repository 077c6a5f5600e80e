/*
 * Builds two small modal dialogs, one that asks for a new category name and one that asks which
 * local category a download goes to. Each is a form component held as a member of its window: the
 * form checks the input and calls its callback, and the window's finish passes the result to the
 * caller's function and then ends the modal state. The open functions create the window and return
 * at once, so the result arrives only through that function.
 */
#include "control_panel/library/library_dialogs.h"

#include "control_panel/library/server_list.h"

#include "control_panel/shell/alerts.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

constexpr int kDialogOffsetY = 20;
// The category box numbers its items from this id.
constexpr int kFirstCategoryId = 3;
const juce::Colour kDialogBackground(0xFF1E1E1E);


}  // namespace

juce::Point<int> dialogPlaceFor(const juce::Component& button) {
  return button.getScreenPosition().translated(0, kDialogOffsetY);
}

add_directory::add_directory() : label_({}, utf8("类别:")), ok_(utf8("确定")) {
  addAndMakeVisible(label_);
  addAndMakeVisible(field_);
  addAndMakeVisible(ok_);
  label_.setBounds(5, 5, 50, 30);
  field_.setBounds(55, 5, 130, 30);
  ok_.setBounds(55, 40, 100, 30);
  field_.onReturnKey = [this] { okClicked(); };
  ok_.onClick = [this] { okClicked(); };
  setSize(200, 100);
}

// Refused input shows an alert and returns before onName, so the dialog stays open with the typed
// text for another try.
void add_directory::okClicked() {
  const juce::String name = field_.getText().trim();
  if (name.isEmpty()) {
    showInfoAlert(utf8(kInvalidCategoryName));
    return;
  }
  if (!isUsableEffectName(name)) {
    showInfoAlert(utf8(kCategoryNameRefused));
    return;
  }
  if (onName) onName(name);
}

add_directory_window::add_directory_window(juce::Point<int> topLeft, NameAnswer answer)
    : juce::DocumentWindow(utf8(kAddCategoryTitle), kDialogBackground, juce::DocumentWindow::closeButton),
      answer_(std::move(answer)) {
  setUsingNativeTitleBar(false);
  // form_ is a member, so the window must not take ownership of it; true sizes the window to fit
  // the form.
  setContentNonOwned(&form_, true);
  setResizable(false, false);
  setTopLeftPosition(topLeft);
  form_.onName = [this](const juce::String& name) { finish(name); };
}

// Members are destroyed before the base class, so the form is detached here while both still
// exist.
add_directory_window::~add_directory_window() { clearContentComponent(); }

void add_directory_window::closeButtonPressed() { finish(std::nullopt); }

void add_directory_window::finish(std::optional<juce::String> name) {
  // The answer first: the window goes when it leaves the modal state.
  NameAnswer answer = std::move(answer_);
  // A moved-from std::function has an unspecified value; setting it to null makes a second finish
  // call answer nothing.
  answer_ = nullptr;
  if (answer) answer(std::move(name));
  exitModalState(0);
}

add_directory_window* openAddDirectoryWindow(juce::Point<int> topLeft, NameAnswer answer) {
  auto* window = new add_directory_window(topLeft, std::move(answer));
  window->setVisible(true);
  // The last argument deletes the window once it leaves the modal state, so nobody else may delete
  // it, and a caller that keeps the pointer needs one that notices the deletion.
  window->enterModalState(true, nullptr, true);
  raiseOnceManaged(*window);
  // Keyboard focus can only go to a component that is showing, so this comes after setVisible.
  window->form().nameField().grabKeyboardFocus();
  return window;
}

simple_save_to_directory::simple_save_to_directory(const juce::StringArray& categories)
    : label_({}, utf8("类别:")), start_(utf8("开始下载")) {
  addAndMakeVisible(label_);
  addAndMakeVisible(box_);
  addAndMakeVisible(start_);
  label_.setBounds(5, 5, 50, 30);
  box_.setBounds(55, 5, 120, 30);
  start_.setBounds(5, 40, 170, 30);
  // A ComboBox reserves id 0 for "nothing selected", so item ids must not be 0; here the first
  // category gets 3 and the second 4.
  for (int i = 0; i < categories.size(); ++i) box_.addItem(categories[i], kFirstCategoryId + i);
  if (!categories.isEmpty()) box_.setSelectedId(kFirstCategoryId, juce::dontSendNotification);
  start_.onClick = [this] { startClicked(); };
  setSize(200, 75);
}

void simple_save_to_directory::startClicked() {
  // With no category to choose, the answer is none and the window closes, unlike the name form,
  // which stays open after its alert.
  if (box_.getNumItems() == 0) {
    showInfoAlert(utf8(kNoLocalCategory));
    if (onChosen) onChosen(std::nullopt);
    return;
  }
  if (onChosen) onChosen(box_.getText());
}

simple_save_to_directory_window::simple_save_to_directory_window(juce::Point<int> topLeft,
                                                                 const juce::StringArray& categories,
                                                                 NameAnswer answer)
    : juce::DocumentWindow(utf8(kSaveEffectTitle), kDialogBackground, juce::DocumentWindow::closeButton),
      form_(categories),
      answer_(std::move(answer)) {
  setUsingNativeTitleBar(false);
  setContentNonOwned(&form_, true);
  setResizable(false, false);
  setTopLeftPosition(topLeft);
  form_.onChosen = [this](std::optional<juce::String> category) { finish(std::move(category)); };
}

simple_save_to_directory_window::~simple_save_to_directory_window() { clearContentComponent(); }

void simple_save_to_directory_window::closeButtonPressed() { finish(std::nullopt); }

void simple_save_to_directory_window::finish(std::optional<juce::String> category) {
  NameAnswer answer = std::move(answer_);
  answer_ = nullptr;
  if (answer) answer(std::move(category));
  exitModalState(0);
}

simple_save_to_directory_window* openSaveToDirectoryWindow(juce::Point<int> topLeft,
                                                           const juce::StringArray& categories, NameAnswer answer) {
  auto* window = new simple_save_to_directory_window(topLeft, categories, std::move(answer));
  window->setVisible(true);
  window->enterModalState(true, nullptr, true);
  raiseOnceManaged(*window);
  return window;
}

}  // namespace norix::panel
