#include "control_panel/library/effect_list.h"

#include <filesystem>
#include <system_error>

#include "common/debug_output.h"
#include "common/ini_file.h"
#include "control_panel/library/effect_folders.h"
#include "control_panel/library/server_list.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/ui_text.h"

namespace norix::panel {

namespace {

namespace fs = std::filesystem;

const juce::Colour kRowText(0xffadadad);
const juce::Colour kActiveTab(0xff2f6fae);
const juce::Colour kInactiveTab(0xff2a2a2a);
const juce::Colour kListBackground(0xff202020);
// A row 20 pixels high gets a 17-pixel font.
constexpr float kRowFontShare = 0.85f;
constexpr int kRowTextX = 5;
// How long the destructor waits for a running pass (a connect takes up to 3 s).
constexpr int kThreadStopMs = 10000;

juce::String fromStd(const std::string& s) { return juce::String::fromUTF8(s.c_str(), int(s.size())); }
fs::path pathOf(const juce::String& s) { return fs::u8path(s.toStdString()); }

juce::StringArray toStrings(const std::vector<std::string>& names) {
  juce::StringArray list;
  for (const std::string& n : names) list.add(fromStd(n));
  return list;
}

}  // namespace

// The list box may ask for rows past the end of the items to fill its visible area, hence the
// range check before the item is read.
void SourceItemListboxContents::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
  if (row < 0 || row >= items.size()) return;
  if (selected) g.fillAll(juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::TextEditor::highlightColourId));
  g.setColour(kRowText);
  g.setFont(juce::Font(float(height) * kRowFontShare));
  g.drawText(items[row], kRowTextX, 0, width - kRowTextX, height, juce::Justification::centredLeft, true);
}

void SourceItemListboxContents::listBoxItemClicked(int row, const juce::MouseEvent&) {
  if (row < 0 || row >= items.size()) return;
  postNotification(&owner_, kChangeCategory, items[row]);
}

// The load notification carries no name: loadSelectedEffect reads the selection when the message
// arrives. The label goes to another receiver and so has to carry the text itself.
void SourceItemListboxContents2::listBoxItemClicked(int row, const juce::MouseEvent&) {
  if (row < 0 || row >= items.size() || !owner_.local_) return;
  postNotification(owner_.effectPanel_, kSetEffectLabel, items[row]);
  postNotification(&owner_, kLoadNewEffect);
}

effect_list::effect_list()
    : juce::Thread("download thread"),
      localTab_(utf8(kLocalTabText)),
      networkTab_(utf8(kNetworkTabText)),
      add_(utf8(kAddCategoryText)),
      deleteCategory_(utf8(kDeleteCategoryText)),
      deleteEffect_(utf8(kDeleteEffectText)),
      download_(utf8(kDownloadText)),
      categoryList_("categories", &categories_),
      effectList_("effects", &effects_) {
  for (juce::TextButton* b : {&localTab_, &networkTab_, &add_, &deleteCategory_, &deleteEffect_, &download_})
    addAndMakeVisible(*b);
  localTab_.onClick = [this] { localTabClicked(); };
  networkTab_.onClick = [this] { networkTabClicked(); };
  add_.onClick = [this] { addClicked(); };
  deleteCategory_.onClick = [this] { deleteCategoryClicked(); };
  deleteEffect_.onClick = [this] { deleteEffectClicked(); };
  download_.onClick = [this] { downloadClicked(); };
  download_.setEnabled(false);
  // One row at a time: every action of the pane is about the row the user acted on.
  for (juce::ListBox* list : {&categoryList_, &effectList_}) {
    list->setMultipleSelectionEnabled(false);
    list->setColour(juce::ListBox::backgroundColourId, kListBackground);
    addAndMakeVisible(*list);
  }
  setTabColours(true);
  fillLocalCategories();
}

// The thread has to end before the members it uses are destroyed. The exit signal also makes a
// pending MessageManagerLock give up, so a pass waiting for the message thread cannot block this
// wait. The dialogs are windows of their own and would otherwise stay open; the safe pointers are
// null if they have already gone.
effect_list::~effect_list() {
  signalThreadShouldExit();
  stopThread(kThreadStopMs);
  if (addWindow_ != nullptr) delete addWindow_.getComponent();
  if (saveWindow_ != nullptr) delete saveWindow_.getComponent();
}

void effect_list::setEffectTargets(juce::MessageListener* graphEditor, juce::MessageListener* effectPanel) {
  graphEditor_ = graphEditor;
  effectPanel_ = effectPanel;
}

void effect_list::paint(juce::Graphics& g) {
  g.fillAll(kWindowColour);
  const juce::Image image = uiImage(images::kLibraryBackground, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

// Both rows are 300 wide: the tabs 150 + 150, the buttons 50 + 50 + 80 + 120.
void effect_list::resized() {
  localTab_.setBounds(0, 0, 150, 40);
  networkTab_.setBounds(150, 0, 150, 40);
  add_.setBounds(0, 50, 50, 30);
  deleteCategory_.setBounds(50, 50, 50, 30);
  deleteEffect_.setBounds(100, 50, 80, 30);
  download_.setBounds(180, 50, 120, 30);
  const LayoutRect c = layoutRect(layout::kCategoryList), e = layoutRect(layout::kEffectList);
  categoryList_.setBounds(c.x, c.y, c.width, c.height);
  effectList_.setBounds(e.x, e.y, e.width, e.height);
}

void effect_list::setTabColours(bool local) {
  localTab_.setColour(juce::TextButton::buttonColourId, local ? kActiveTab : kInactiveTab);
  networkTab_.setColour(juce::TextButton::buttonColourId, local ? kInactiveTab : kActiveTab);
}

// The selection is dropped because it is kept as row numbers, which would now point at other
// names. The repaint is explicit since the names can change while their count stays the same.
void effect_list::fillLocalCategories() {
  categories_.items = toStrings(localCategories());
  categoryList_.deselectAllRows();
  categoryList_.updateContent();
  categoryList_.repaint();
}

void effect_list::clearEffects() {
  shownCategory_ = {};
  effects_.items.clear();
  effectList_.deselectAllRows();
  effectList_.updateContent();
  effectList_.repaint();
}

void effect_list::fillEffects(const juce::String& category) {
  shownCategory_ = category;
  if (local_)
    effects_.items = toStrings(localEffects(category.toStdString()));
  else
    effects_.items = networkEffects_ != nullptr ? networkEffects_->effects(category) : juce::StringArray();
  effectList_.deselectAllRows();
  effectList_.updateContent();
  effectList_.repaint();
}

juce::String effect_list::selectedEffect() const {
  const int row = effectList_.getSelectedRow();
  return row >= 0 && row < effects_.items.size() ? effects_.items[row] : juce::String();
}

// Does not stop a running list pass: that pass sees local_ and leaves the lists alone. Until it
// ends, the network tab stays disabled with its downloading text.
void effect_list::localTabClicked() {
  setTabColours(true);
  local_ = true;
  add_.setEnabled(true);
  deleteCategory_.setEnabled(true);
  deleteEffect_.setEnabled(true);
  download_.setEnabled(false);
  fillLocalCategories();
  clearEffects();
}

void effect_list::networkTabClicked() {
  // The clicked tab takes its colour first, whether the click goes on or a running
  // effect download refuses it.
  setTabColours(false);
  if (effectBusy_) {
    showInfoAlert(utf8(kEffectBusyText));
    return;
  }
  local_ = false;
  networkTab_.setButtonText(utf8(kListDownloadingText));
  networkTab_.setEnabled(false);
  add_.setEnabled(false);
  deleteCategory_.setEnabled(false);
  deleteEffect_.setEnabled(false);
  listBusy_ = true;
  startDownloadThread();
}

// One dialog at a time. The answer arrives later, when the pane may be gone, so the callback holds
// a safe pointer and not a bare this.
void effect_list::addClicked() {
  if (addWindow_ != nullptr) return;
  juce::Component::SafePointer<effect_list> self(this);
  addWindow_ = openAddDirectoryWindow(dialogPlaceFor(add_), [self](std::optional<juce::String> name) {
    if (self == nullptr || !name) return;
    std::error_code error;  // a failure shows as what the disk holds
    // Also creates the effect root if it is missing; a folder that already exists is not an error.
    fs::create_directories(fs::u8path(effectRoot()) / pathOf(*name), error);
    self->fillLocalCategories();
    self->clearEffects();
  });
}

void effect_list::deleteCategoryClicked() {
  if (categoryList_.getNumSelectedRows() != 1) {
    showInfoAlert(utf8(kChooseOneCategory));
    return;
  }
  const int row = categoryList_.getSelectedRow();
  const juce::String category = row >= 0 && row < categories_.items.size() ? categories_.items[row] : juce::String();
  juce::Component::SafePointer<effect_list> self(this);
  askOkCancel(utf8(kAlertTitle), utf8(kConfirmDeleteCategory), [self, category](bool ok) {
    if (self == nullptr || !ok) return;
    std::error_code error;
    if (category.isNotEmpty()) fs::remove_all(fs::u8path(effectRoot()) / pathOf(category), error);
    self->clearEffects();
    self->fillLocalCategories();
    showInfoAlert(utf8(kCategoryDeleted));
  });
}

void effect_list::deleteEffectClicked() {
  if (effectList_.getNumSelectedRows() < 1) {
    showInfoAlert(utf8(kChooseEffectToDelete));
    return;
  }
  const juce::String category = selectedCategory(), effect = selectedEffect();
  // A path from an empty category would name a file at the library's top.
  if (category.isEmpty() || effect.isEmpty()) return;
  juce::Component::SafePointer<effect_list> self(this);
  askOkCancel(utf8(kAlertTitle), utf8(kConfirmDeleteEffect), [self, category, effect](bool ok) {
    if (self == nullptr || !ok) return;
    std::error_code error;
    fs::remove(fs::u8path(localEffectPath(category.toStdString(), effect.toStdString())), error);
    self->fillEffects(category);
  });
}

void effect_list::downloadClicked() {
  if (listBusy_) {
    showInfoAlert(utf8(kListBusyText));
    return;
  }
  if (effectList_.getNumSelectedRows() < 1) {
    showInfoAlert(utf8(kChooseEffectToDownload));
    return;
  }
  if (saveWindow_ != nullptr) return;
  const juce::String serverCategory = selectedCategory(), effect = selectedEffect();
  if (serverCategory.isEmpty() || effect.isEmpty()) return;
  juce::Component::SafePointer<effect_list> self(this);
  saveWindow_ = openSaveToDirectoryWindow(
      dialogPlaceFor(download_), toStrings(localCategories()),
      [self, serverCategory, effect](std::optional<juce::String> category) {
        if (self == nullptr || !category) return;
        // A name from the server never leaves its category folder.
        if (!isUsableEffectName(effect)) {
          postNotification(self.getComponent(), kShowDownloadFail);
          return;
        }
        self->localPath_ = fromStd(localEffectPath(category->toStdString(), effect.toStdString()));
        self->serverPath_ = serverEffectPath(serverCategory, effect);
        self->effectBusy_ = true;
        self->download_.setButtonText(utf8(kEffectDownloadingText));
        self->download_.setEnabled(false);
        self->startDownloadThread();
      });
}

// startThread does nothing while the thread is still running, so without the wait a click right
// after a pass could be lost. The wait cannot deadlock on the lock: the flags are cleared under
// it, so a click let through by them finds the thread past its last use of the message thread.
void effect_list::startDownloadThread() {
  // The last pass has cleared its flag and is returning: let it finish.
  waitForThreadToExit(kThreadStopMs);
  startThread();
}

void effect_list::loadSelectedEffect() {
  const juce::String category = selectedCategory(), effect = selectedEffect();
  if (category.isEmpty() || effect.isEmpty()) return;
  postNotification(graphEditor_, kLoadNewEffect, category + "/" + effect + kEffectExtension);
  const std::string settings = programPath(kSettingsFile);
  ini::writeString(settings, kEffectSection, kLastDirKey, category.toStdString());
  ini::writeString(settings, kEffectSection, kLastEffectKey, effect.toStdString());
}

void effect_list::handleMessage(const juce::Message& message) {
  const my_message* note = asNotification(message);
  if (note == nullptr) return;
  if (note->command == kChangeCategory)
    fillEffects(note->argument);
  else if (note->command == kLoadNewEffect)
    loadSelectedEffect();
  else if (note->command == kShowDownloadSuccess)
    showInfoAlert(utf8(kDownloadSuccessText));
  else if (note->command == kShowDownloadFail)
    showInfoAlert(utf8(kDownloadFailText));
  else if (note->command == kShowDownloadSaveFail)
    showInfoAlert(utf8(kDownloadSaveFailText));
}

// At most one flag is set at a start, since each of the two click handlers refuses or is disabled
// while the other download runs.
void effect_list::run() {
  if (listBusy_)
    listPass();
  else if (effectBusy_)
    effectPass();
}

void effect_list::listPass() {
  std::unique_ptr<juce::XmlElement> list = fetchServerXml(kServerListPath, [this] { return threadShouldExit(); });
  if (list != nullptr) {
    const juce::MessageManagerLock lock(this);
    if (!lock.lockWasGained()) return;
    networkEffects_.reset();
    networkList_ = std::move(list);
    networkEffects_ = std::make_unique<ServerEffects>(*networkList_);
    // The user may have gone back to the local tab while the list came.
    if (!local_) {
      if (isEffectList(*networkList_)) {
        int skipped = 0;
        categories_.items = serverCategories(*networkList_, &skipped);
        if (skipped > 0) juce::MessageManager::callAsync([] { showInfoAlert(utf8(kSkippedCategoriesText)); });
        categoryList_.deselectAllRows();
        categoryList_.updateContent();
        categoryList_.repaint();
      }
      clearEffects();
      download_.setEnabled(true);
      deleteEffect_.setEnabled(false);
    }
  } else {
    auto closed = std::make_shared<juce::WaitableEvent>();
    juce::MessageManager::callAsync([closed] {
      showWarningAlert(utf8(kAlertTitle), utf8(kListFailText), [closed] { closed->signal(); });
    });
    while (!threadShouldExit() && !closed->wait(100)) {
    }
  }
  const juce::MessageManagerLock lock(this);
  if (!lock.lockWasGained()) return;
  networkTab_.setButtonText(utf8(kNetworkTabText));
  networkTab_.setEnabled(true);
  listBusy_ = false;
}

void effect_list::effectPass() {
  std::unique_ptr<juce::XmlElement> effect = fetchServerXml(serverPath_, [this] { return threadShouldExit(); });
  debugOutput(serverPath_.toStdString());
  const char* result = kShowDownloadFail;
  if (effect != nullptr && effect->getTagName().equalsIgnoreCase("FILTERGRAPH"))
    result = effect->writeTo(juce::File(localPath_)) ? kShowDownloadSuccess : kShowDownloadSaveFail;
  postNotification(this, result);
  const juce::MessageManagerLock lock(this);
  if (!lock.lockWasGained()) return;
  download_.setButtonText(utf8(kDownloadText));
  // Back on the local tab the button stays off.
  download_.setEnabled(!local_);
  effectBusy_ = false;
}

}  // namespace norix::panel
