#pragma once
// The effect library's two small modal dialogs. Each opens with its top-left
// corner 20 pixels below the top-left of the button that opened it, has only
// a close button in its title bar, deletes itself when it closes, and hands
// its answer to the caller's function (none when closed by the close button).
// The caller does not wait. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

namespace norix::panel {

inline constexpr char kAddCategoryTitle[] = "添加分类";
inline constexpr char kInvalidCategoryName[] = "请输入有效的类别名称!";
// A typed name that would name a folder elsewhere or break the server's request line.
inline constexpr char kCategoryNameRefused[] = "类别名称不能是 . 或 .. ，也不能含有 / \\ : 或换行等控制字符!";
inline constexpr char kSaveEffectTitle[] = "保存音效";
inline constexpr char kNoLocalCategory[] = "还没有创建类别, 请到列表界面,创建类别,然后再保存!";

using NameAnswer = std::function<void(std::optional<juce::String> name)>;

// Where a dialog opened from `button` puts its top-left corner.
juce::Point<int> dialogPlaceFor(const juce::Component& button);

// The new-category form, 200 x 100: "类别:", the name field, "确定".
class add_directory : public juce::Component {
 public:
  add_directory();
  juce::TextEditor& nameField() { return field_; }
  juce::TextButton& okButton() { return ok_; }
  // Called with the trimmed name once "确定" finds one.
  std::function<void(const juce::String&)> onName;

 private:
  void okClicked();
  juce::Label label_;
  juce::TextEditor field_;
  juce::TextButton ok_;
};

class add_directory_window : public juce::DocumentWindow {
 public:
  add_directory_window(juce::Point<int> topLeft, NameAnswer answer);
  ~add_directory_window() override;
  add_directory& form() { return form_; }
  void closeButtonPressed() override;

 private:
  void finish(std::optional<juce::String> name);
  add_directory form_;
  NameAnswer answer_;
};

// Opens the new-category dialog modally.
add_directory_window* openAddDirectoryWindow(juce::Point<int> topLeft, NameAnswer answer);

// The download form, 200 x 75: "类别:", the local categories, "开始下载".
class simple_save_to_directory : public juce::Component {
 public:
  explicit simple_save_to_directory(const juce::StringArray& categories);
  juce::ComboBox& categoryBox() { return box_; }
  juce::TextButton& startButton() { return start_; }
  // Called with the chosen category, or none when there is no category.
  std::function<void(std::optional<juce::String>)> onChosen;

 private:
  void startClicked();
  juce::Label label_;
  juce::ComboBox box_;
  juce::TextButton start_;
};

class simple_save_to_directory_window : public juce::DocumentWindow {
 public:
  simple_save_to_directory_window(juce::Point<int> topLeft, const juce::StringArray& categories, NameAnswer answer);
  ~simple_save_to_directory_window() override;
  simple_save_to_directory& form() { return form_; }
  void closeButtonPressed() override;

 private:
  void finish(std::optional<juce::String> category);
  simple_save_to_directory form_;
  NameAnswer answer_;
};

// Opens the download dialog modally over the local categories in listing order.
simple_save_to_directory_window* openSaveToDirectoryWindow(juce::Point<int> topLeft,
                                                           const juce::StringArray& categories, NameAnswer answer);

}  // namespace norix::panel
