// Modal windows under a real window manager: the panel's main window in this
// process, under a private X server with openbox (started and stopped by the
// test), the program folder's HID library and norixd with a virtual device.
// Each modal child of the main window is opened by clicks, an alert is raised
// over it by what a user does, and the alert's 确定 is clicked; the window
// manager's own stacking list (xprop -root _NET_CLIENT_LIST_STACKING) must then
// hold the modal child above the main window. Screenshots of the screen before
// and after each alert go to the test artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/hardware/effect_sounds.h"
#include "control_panel/hardware/normal_effect_set.h"
#include "control_panel/hardware/normal_texiao_set.h"
#include "control_panel/hardware/texiao_set.h"
#include "control_panel/library/library_dialogs.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/gui_session.h"
#include "control_panel/tests/norixd_fixture.h"

extern char** environ;

namespace norix::panel {
namespace {

using testing::click;
using testing::openAlert;
using testing::pumpFor;
using testing::pumpUntil;
using testing::saveScreen;
using testing::xdo;

namespace fs = std::filesystem;

std::string gScratch;

// What a command prints on its standard output.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  return text;
}

// The client windows as the window manager stacks them, bottom first.
std::vector<unsigned long> managerStacking() {
  const std::string line = output("xprop -root -notype _NET_CLIENT_LIST_STACKING 2>/dev/null");
  std::vector<unsigned long> windows;
  const size_t hash = line.find('#');
  if (hash == std::string::npos) return windows;
  std::istringstream in(line.substr(hash + 1));
  std::string word;
  while (std::getline(in, word, ',')) windows.push_back(std::stoul(word, nullptr, 16));
  return windows;
}

// Where the client window lies in the manager's stacking, 0 at the bottom; -1: not listed.
int managerIndex(unsigned long window) {
  const std::vector<unsigned long> list = managerStacking();
  const auto it = std::find(list.begin(), list.end(), window);
  return it == list.end() ? -1 : int(it - list.begin());
}

unsigned long xWindowOf(const juce::Component& c) {
  return c.getPeer() != nullptr ? (unsigned long)(juce::pointer_sized_uint)c.getPeer()->getNativeHandle() : 0;
}

// Whether the window manager has `c`'s window on top of every other.
bool onTop(const juce::Component& c) {
  const std::vector<unsigned long> list = managerStacking();
  return !list.empty() && list.back() == xWindowOf(c);
}

// openbox on this test's X server, from SetUp to TearDown.
class WindowManager {
 public:
  WindowManager() {
    const std::string config = gScratch + "/openbox-rc.xml";
    const char* argv[] = {"openbox", "--sm-disable", "--config-file", config.c_str(), nullptr};
    // Openbox's own defaults, written out so that no file of the machine's user is read.
    if (FILE* f = fopen(config.c_str(), "w")) {
      fputs("<?xml version=\"1.0\"?><openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
            "<focus><focusNew>yes</focusNew></focus><placement><policy>Smart</policy></placement>"
            "<desktops><number>1</number></desktops></openbox_config>\n",
            f);
      fclose(f);
    }
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    // The manager is running once it names its check window on the root.
    running_ = pid_ > 0 && pumpWait([] {
      return output("xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
    });
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool running() const { return running_; }

 private:
  static bool pumpWait(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      usleep(25000);
    }
    return false;
  }
  pid_t pid_ = 0;
  bool running_ = false;
};

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = testing::makeTemporaryFolder("window-manager-test");
    testing::makeProgramFolder(gScratch + "/app", {"ui", "img", "icon.png", "current_version.txt", "effect", "hidctrllib.so", "repsound"});
    fs::create_directories(gScratch + "/home");
    setenv(kProgramFolderVariable, (gScratch + "/app").c_str(), 1);
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    manager_ = std::make_unique<WindowManager>();
    ASSERT_TRUE(manager_->running()) << "openbox manages the test's X server";
    session_ = std::make_unique<testing::GuiSession>();
  }
  void TearDown() override {
    session_.reset();
    manager_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<WindowManager> manager_;
  std::unique_ptr<testing::GuiSession> session_;
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);


juce::Button* buttonOf(juce::AlertWindow& box, const juce::String& text) {
  for (juce::Component* child : box.getChildren())
    if (auto* b = dynamic_cast<juce::TextButton*>(child); b != nullptr && b->getButtonText() == text) return b;
  return nullptr;
}

class ModalUnderWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(programPath(kPresetFile));
    norixd_ = std::make_unique<testing::Norixd>(gScratch + "/norixd", std::vector<std::string>{"--virtual", "r700"});
    ASSERT_TRUE(norixd_->ready());
    setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
    ini::writeString(programPath(kSettingsFile), "pset", "pmode", "1");
    // Software mode without starting the effects: no ASIO driver here.
    ini::writeString(programPath(kSettingsFile), "pset", "auto_open", "0");
    window_ = std::make_unique<MainHostWindow>();
    ASSERT_TRUE(pumpUntil([&] {
      return page().state().connectionState() == ConnectionState::Ready && page().isEnabled() &&
             page().state().block()[para::kScene] != 0;
    })) << "the virtual device is found";
    ASSERT_TRUE(pumpUntil([&] { return managerIndex(xWindowOf(*window_)) >= 0; }, 3000))
        << "openbox manages the main window";
    window_->toFront(true);
    pumpFor(300);
  }
  void TearDown() override {
    closeAll();
    window_.reset();
    if (norixd_) norixd_->stop();
    unsetenv("NORIX_RUNTIME_DIR");
  }

 public:
  // Every window a case opened, closed.
  void closeAll() {
    if (window_ == nullptr) return;
    if (auto* names = add_name_window::openWindow()) names->closeButtonPressed();
    if (auto* category = library().addDirectoryWindow()) category->closeButtonPressed();
    if (left().softwareMode()) {
      left().softwarePage().closeEffectList();
      left().hardwareButton().triggerClick();
    }
    if (auto* r = sub_window_normal_texiao_set::openWindow()) {
      r->content().showProgress(kReplaceDone);
      r->closeButtonPressed();
    }
    for (int w = 0; w < int(SettingsWindow::Count); ++w)
      if (SettingsWindowLink* link = page().settingsWindow(SettingsWindow(w))) link->closeWindow();
    pumpFor(300);
  }
  hard_panel& page() { return window_->hardwarePage(); }
  left_panel& left() { return window_->mainPanel().leftPanel(); }
  effect_list& library() { return window_->mainPanel().effectLibraryPane(); }
  soft_panel& software() { return dynamic_cast<soft_panel&>(left().softwarePage()); }
  template <typename Window>
  Window* opened(SettingsWindow which) {
    Window* window = nullptr;
    pumpUntil([&] { return (window = dynamic_cast<Window*>(page().settingsWindow(which))) != nullptr; }, 3000);
    if (window != nullptr) pumpFor(300);
    return window;
  }

 protected:
  std::unique_ptr<testing::Norixd> norixd_;
  std::unique_ptr<MainHostWindow> window_;
};

// How a user opens a modal child of the main window and makes an alert appear over it.
struct AlertOverModal {
  const char* name;
  // Opens the child by clicks; the child's window, or null.
  std::function<juce::Component*(ModalUnderWindowManager&)> open;
  // Makes the alert appear over the child, as the user would.
  std::function<void(juce::Component& child)> alert;
};

TEST_F(ModalUnderWindowManager, AModalChildStaysAboveTheMainWindowAfterItsAlert) {
  const AlertOverModal cases[] = {
      {"name_too_long",
       [](ModalUnderWindowManager& t) -> juce::Component* {
         click(t.page().settingsButton(SettingsWindow::CommonEffect));
         auto* effects = t.opened<sub_window_normal_effect_set>(SettingsWindow::CommonEffect);
         if (effects == nullptr) return nullptr;
         click(effects->content().saveButton());
         pumpUntil([] { return add_name_window::openWindow() != nullptr; }, 3000);
         pumpFor(300);
         return add_name_window::openWindow();
       },
       [](juce::Component&) {
         add_name& names = add_name_window::openWindow()->content();
         click(names.editor());
         xdo("type abcdefghijk");
         click(names.confirmButton());
       }},
      {"replacing_busy",
       [](ModalUnderWindowManager& t) -> juce::Component* {
         click(t.page().settingsButton(SettingsWindow::Texiao));
         auto* texiao = t.opened<sub_window_texiao_set>(SettingsWindow::Texiao);
         if (texiao == nullptr) return nullptr;
         click(texiao->content().effectButton(2), 3);
         pumpUntil([] { return sub_window_normal_texiao_set::openWindow() != nullptr; }, 3000);
         pumpFor(300);
         return sub_window_normal_texiao_set::openWindow();
       },
       [](juce::Component& child) {
         // A replacement under way: its close button is refused with an alert.
         auto& window = static_cast<sub_window_normal_texiao_set&>(child);
         window.content().showProgress(500);
         click(*window.getCloseButton());
       }},
      {"category_name_empty",
       [](ModalUnderWindowManager& t) -> juce::Component* {
         click(t.left().softwareButton());
         pumpUntil([&] { return t.software().isShowing() && t.software().effects().effectListButton().isEnabled(); }, 3000);
         pumpFor(200);
         click(t.software().effects().effectListButton());
         pumpUntil([&] { return t.library().isShowing(); }, 3000);
         pumpFor(300);
         click(t.library().addButton());
         pumpUntil([&] { return t.library().addDirectoryWindow() != nullptr; }, 3000);
         pumpFor(300);
         return t.library().addDirectoryWindow();
       },
       [](juce::Component& child) {
         // No name: the dialog says so and stays.
         click(static_cast<add_directory_window&>(child).form().okButton());
       }},
  };
  for (const AlertOverModal& c : cases) {
    SCOPED_TRACE(c.name);
    juce::Component* child = c.open(*this);
    ASSERT_NE(child, nullptr);
    juce::Component::SafePointer<juce::Component> alive(child);
    ASSERT_TRUE(pumpUntil([&] { return managerIndex(xWindowOf(*child)) >= 0; }, 3000)) << "openbox manages it";
    EXPECT_TRUE(pumpUntil([&] { return onTop(*child); }, 2000))
        << "opened on top of the window it was opened from: " << output("xprop -root _NET_CLIENT_LIST_STACKING");

    c.alert(*child);
    juce::AlertWindow* box = openAlert();
    ASSERT_NE(box, nullptr) << "the alert shows";
    // On top, where the user can answer it.
    const bool alertOnTop = pumpUntil([&] { return onTop(*box); }, 3000);
    saveScreen(std::string("wm_") + c.name + "_alert.png");
    ASSERT_TRUE(alertOnTop) << "openbox puts the alert on top: " << output("xprop -root _NET_CLIENT_LIST_STACKING");
    pumpFor(300);
    juce::Button* ok = buttonOf(*box, juce::String::fromUTF8("确定"));
    ASSERT_NE(ok, nullptr);
    click(*ok);
    ASSERT_TRUE(pumpUntil([&] { return juce::Component::getCurrentlyModalComponent() != box; }, 3000));
    pumpFor(500);
    saveScreen(std::string("wm_") + c.name + "_after.png");
    ASSERT_NE(alive, nullptr) << "the child is still open";
    EXPECT_GT(managerIndex(xWindowOf(*child)), managerIndex(xWindowOf(*window_)))
        << "the modal child is above the main window in openbox's stacking: " << output("xprop -root _NET_CLIENT_LIST_STACKING");
    EXPECT_TRUE(onTop(*child))
        << "and above every other window, the one it was opened from too: " << output("xprop -root _NET_CLIENT_LIST_STACKING");
    closeAll();
  }
}

}  // namespace
}  // namespace norix::panel
