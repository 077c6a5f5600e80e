#include "control_panel/shell/user_folders.h"

namespace norix::panel {

namespace {

// JUCE's texts ("English" = "中文"), in LocalisedStrings' form.
constexpr char kDialogTexts[] = R"texts(language: Chinese
"Open" = "打开"
"Save" = "保存"
"Cancel" = "取消"
"OK" = "确定"
"Yes" = "是"
"No" = "否"
"Choose" = "选择"
"file:" = "文件名:"
"folder:" = "文件夹:"
"Go up to parent directory" = "上一级文件夹"
"(no recently selected files)" = "(没有最近选择的文件)"
"New Folder" = "新建文件夹"
"Create Folder" = "创建文件夹"
"Please enter the name for the folder" = "请输入文件夹的名字"
"Couldn't create the folder!" = "无法创建文件夹!"
"File already exists" = "文件已存在"
"There's already a file called: FLNM" = "已有同名文件: FLNM"
"Are you sure you want to overwrite it?" = "要替换它吗?"
"Overwrite" = "替换"
"Home folder" = "主文件夹"
"Desktop" = "桌面"
"Documents" = "文档"
"Music" = "音乐"
"Pictures" = "图片"
"Hard Drive" = "硬盘"
"CD/DVD drive" = "光驱"
"Choose a new file" = "选择文件"
"Choose a new directory" = "选择文件夹"
"change..." = "更改..."
)texts";

}  // namespace

juce::File desktopFolder() { return juce::File::getSpecialLocation(juce::File::userDesktopDirectory); }

juce::File soundsFolder() {
  for (auto kind : {juce::File::userMusicDirectory, juce::File::userDocumentsDirectory})
    if (const juce::File folder = juce::File::getSpecialLocation(kind); folder.isDirectory()) return folder;
  return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

void installDialogTexts() {
  juce::LocalisedStrings::setCurrentMappings(new juce::LocalisedStrings(juce::String::fromUTF8(kDialogTexts), false));
}

std::unique_ptr<juce::FileChooser> makeFileChooser(const juce::String& title, const juce::File& folder,
                                                   const juce::String& name, const juce::String& patterns) {
  const juce::File start = name.isEmpty() ? folder : folder.getChildFile(name);
  return std::make_unique<juce::FileChooser>(title, start, patterns, false);
}

}  // namespace norix::panel
