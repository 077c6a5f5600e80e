#include "control_panel/tests/panel_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/ini_file.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/norixd_fixture.h"

namespace norix::panel::testing {

namespace {

namespace fs = std::filesystem;

std::string gScratch;

std::string makeProgramFolder(const std::string& where) {
  fs::create_directories(where + "/setting");
  for (const char* item : {"ui", "img", "icon.png", "current_version.txt", "drv", "win10_driver", "effect",
                           "hidctrllib.so"})
    fs::create_symlink(std::string(NORIX_APP_DIR) + "/" + item, where + "/" + item);
  return where;
}

class PanelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gScratch = makeTemporaryFolder("panel-test");
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    fs::create_directories(gScratch + "/home");
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    setenv(kProgramFolderVariable, makeProgramFolder(gScratch + "/app").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // JUCE sets up X for threads and installs its X error handlers only in a
    // program with an application object; without them a window property JUCE
    // sets on a server with no window manager (an atom that does not exist
    // there) ends the process. The factory is never called.
    juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
    juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    look_ = std::make_unique<dialog_lookfeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(look_.get());
  }
  void TearDown() override {
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    look_.reset();
    juce_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
  std::unique_ptr<dialog_lookfeel> look_;
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PanelEnvironment);

}  // namespace

const std::string& scratchFolder() { return gScratch; }

bool pumpUntil(const std::function<bool()>& done, int limitMs) {
  const auto end = juce::Time::getMillisecondCounter() + juce::uint32(limitMs);
  while (!done()) {
    if (juce::Time::getMillisecondCounter() >= end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  }
  return true;
}

void setPmode(const char* value) {
  const std::string settings = programPath(kSettingsFile);
  if (value == nullptr)
    ini::removeKey(settings, "pset", "pmode");
  else
    ini::writeString(settings, "pset", "pmode", value);
}

void saveScreenshot(juce::Component& component, const std::string& name) {
  const fs::path folder = fs::path(NORIX_TEST_ARTIFACTS);
  fs::create_directories(folder);
  const juce::Image shot = component.createComponentSnapshot(component.getLocalBounds());
  const juce::File file(juce::String((folder / name).string()));
  file.deleteFile();
  juce::FileOutputStream out(file);
  ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
  juce::PNGImageFormat().writeImageToStream(shot, out);
}

AlertLog::AlertLog() {
  setAlertObserver([this](const juce::String& title, const juce::String& text) { alerts.push_back({title, text}); });
}
AlertLog::~AlertLog() { setAlertObserver({}); }

std::vector<juce::String> AlertLog::texts() const {
  std::vector<juce::String> result;
  for (const auto& [title, text] : alerts) result.push_back(text);
  return result;
}

std::vector<std::string> debugLines() {
  std::ifstream in(gScratch + "/debug.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace norix::panel::testing
