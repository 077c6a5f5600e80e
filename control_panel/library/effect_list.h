#pragma once
// effect_list: the effect library pane beside the software page. Two tabs:
// the local library (categories are folders of the program folder's
// "effect", effects the files inside) and the effect server's list, from
// which a chosen effect is downloaded into a local category. Clicking a local
// effect names it on the effect panel, has the effect graph load it and
// remembers it in the settings ([effect] lastdir, lasteffect).
//
// Messages handled: "change category" (category), "load new effect" (none),
// "show download success", "show download fail", "show download save fail".
// Messages sent: "set effect label" (effect name) to the effect panel,
// "load new effect" (category/effect.filtergraph) to the graph editor.
//
// Message thread, except the "download thread": it runs one pass per start
// (the list, or one effect), touches the components only under the
// message-thread lock and reports through notifications.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

#include "control_panel/library/library_dialogs.h"
#include "control_panel/library/server_list.h"
#include "control_panel/shell/my_message.h"

namespace norix::panel {


inline constexpr char kLocalTabText[] = "本地音效";
inline constexpr char kNetworkTabText[] = "网络音效";
inline constexpr char kAddCategoryText[] = "添加";
inline constexpr char kDeleteCategoryText[] = "删除";
inline constexpr char kDeleteEffectText[] = "删除音效";
inline constexpr char kDownloadText[] = "下载选中的音效";
inline constexpr char kListDownloadingText[] = "正在下载列表,请稍后....";
inline constexpr char kEffectDownloadingText[] = "正在下载音效,请稍后...";

inline constexpr char kDownloadSuccessText[] = "下载成功! ";
inline constexpr char kDownloadFailText[] = "下载失败! ";
inline constexpr char kDownloadSaveFailText[] = "下载成功,但是存储到本地失败,可能有同名音效存在! ";
inline constexpr char kListFailText[] = "获取网络音效列表失败!";
inline constexpr char kSkippedCategoriesText[] = "网络列表中有名称无效的类别，已略过。";
inline constexpr char kEffectBusyText[] = "正在下载音效,请在下载音效完成后点击更新网络列表,^_^ ";
inline constexpr char kListBusyText[] = "正在下载音效列表,请在下载音效列表完成后点击下载音效,^_^ ";
inline constexpr char kChooseEffectToDownload[] = "请选择一个音效,然后点击下载,^_^ ";
inline constexpr char kChooseOneCategory[] = "请选择一个类别先!";
inline constexpr char kConfirmDeleteCategory[] = "确定要删除这个类别吗,类别中的所有音效都将被删除!";
inline constexpr char kCategoryDeleted[] = "完成删除工作!";
inline constexpr char kChooseEffectToDelete[] = "请选择一个音效,再删除!";
inline constexpr char kConfirmDeleteEffect[] = "你确定要删除此音效吗?";

inline constexpr char kEffectSection[] = "effect";
inline constexpr char kLastDirKey[] = "lastdir";
inline constexpr char kLastEffectKey[] = "lasteffect";

class effect_list;

// Both list models paint their rows alike: the look's selection colour behind
// a selected row, text 0xffadadad at 0.85 of the row height from x = 5,
// centred vertically, with an ellipsis when too long.
class SourceItemListboxContents : public juce::ListBoxModel {
 public:
  explicit SourceItemListboxContents(effect_list& owner) : owner_(owner) {}
  juce::StringArray items;
  int getNumRows() override { return items.size(); }
  void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
  // A category click always asks for that category's effects.
  void listBoxItemClicked(int row, const juce::MouseEvent&) override;

 protected:
  effect_list& owner_;
};

class SourceItemListboxContents2 : public SourceItemListboxContents {
 public:
  using SourceItemListboxContents::SourceItemListboxContents;
  // An effect click names and loads the effect, on the local tab only.
  void listBoxItemClicked(int row, const juce::MouseEvent&) override;
};

class effect_list : public juce::Component, public juce::MessageListener, private juce::Thread {
 public:
  effect_list();
  ~effect_list() override;

  // Where "load new effect" (the graph editor) and "set effect label" (the effect panel) go.
  void setEffectTargets(juce::MessageListener* graphEditor, juce::MessageListener* effectPanel);

  juce::TextButton& localTab() { return localTab_; }
  juce::TextButton& networkTab() { return networkTab_; }
  juce::TextButton& addButton() { return add_; }
  juce::TextButton& deleteCategoryButton() { return deleteCategory_; }
  juce::TextButton& deleteEffectButton() { return deleteEffect_; }
  juce::TextButton& downloadButton() { return download_; }
  juce::ListBox& categoryList() { return categoryList_; }
  juce::ListBox& effectList() { return effectList_; }
  const juce::StringArray& categories() const { return categories_.items; }
  const juce::StringArray& effects() const { return effects_.items; }
  bool localTabActive() const { return local_; }
  bool listBusy() const { return listBusy_; }
  bool effectBusy() const { return effectBusy_; }
  const juce::XmlElement* networkList() const { return networkList_.get(); }
  // The dialog this pane has open, if any.
  add_directory_window* addDirectoryWindow() { return addWindow_.getComponent(); }
  simple_save_to_directory_window* saveWindow() { return saveWindow_.getComponent(); }

  // The buttons' actions, as their clicks run them.
  void localTabClicked();
  void networkTabClicked();
  void addClicked();
  void deleteCategoryClicked();
  void deleteEffectClicked();
  void downloadClicked();

  void paint(juce::Graphics& g) override;
  void resized() override;
  void handleMessage(const juce::Message& message) override;

 private:
  friend class SourceItemListboxContents;
  friend class SourceItemListboxContents2;

  void run() override;
  void listPass();
  void effectPass();
  void startDownloadThread();
  void setTabColours(bool local);
  void fillLocalCategories();
  void fillEffects(const juce::String& category);
  void clearEffects();
  void loadSelectedEffect();
  // The category whose effects are listed: the row last clicked, whatever
  // the selection shows since. Empty while no category's effects are listed.
  juce::String selectedCategory() const { return shownCategory_; }
  // The one selected effect row, or empty.
  juce::String selectedEffect() const;

  SourceItemListboxContents categories_{*this};
  SourceItemListboxContents2 effects_{*this};
  juce::TextButton localTab_, networkTab_, add_, deleteCategory_, deleteEffect_, download_;
  juce::ListBox categoryList_, effectList_;
  juce::MessageListener* graphEditor_ = nullptr;
  juce::MessageListener* effectPanel_ = nullptr;
  juce::Component::SafePointer<add_directory_window> addWindow_;
  juce::Component::SafePointer<simple_save_to_directory_window> saveWindow_;

  bool local_ = true;
  juce::String shownCategory_;
  // Written by the download thread under the message-thread lock.
  std::unique_ptr<juce::XmlElement> networkList_;
  // The effects of networkList_'s categories, found in one walk when it came (each
  // click then costs the category's own effects, whatever the list's length).
  std::unique_ptr<ServerEffects> networkEffects_;
  // Set on the message thread before the thread starts, cleared by it at the end of its pass.
  std::atomic<bool> listBusy_{false};
  std::atomic<bool> effectBusy_{false};
  juce::String localPath_;
  juce::String serverPath_;
};

}  // namespace norix::panel
