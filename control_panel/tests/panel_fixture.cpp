/*
 * Sets up one scratch folder and one GUI session for the whole test process, made before the first
 * test and removed after the last. The environment object registers itself with GoogleTest during
 * static initialisation, so a test needs no setup call for it. The helpers then work on that
 * state: setPmode edits the settings file, debugLines rereads the log from its start, and AlertLog
 * collects alerts while it lives.
 */
#include "control_panel/tests/panel_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/ini_file.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/norixd_fixture.h"

namespace norix::panel::testing {

namespace {

namespace fs = std::filesystem;

std::string gScratch;

class PanelEnvironment : public ::testing::Environment {
 public:
  // The variables are set before the GuiSession is made, so that whatever it starts finds the
  // scratch paths in the environment.
  void SetUp() override {
    gScratch = makeTemporaryFolder("panel-test");
    setenv("HOME", (gScratch + "/home").c_str(), 1);
    fs::create_directories(gScratch + "/home");
    setenv("NORIX_DEBUG_LOG", (gScratch + "/debug.log").c_str(), 1);
    setenv(kProgramFolderVariable, makeProgramFolder(gScratch + "/app", {"ui", "img", "icon.png", "current_version.txt", "drv",
                                                                  "win10_driver", "effect", "hidctrllib.so"})
                                                    .c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    session_ = std::make_unique<GuiSession>();
  }
  void TearDown() override {
    // The session ends before the folder is deleted, so that it does not lose files while it still
    // runs.
    session_.reset();
    fs::remove_all(gScratch);
  }

 private:
  std::unique_ptr<GuiSession> session_;
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PanelEnvironment);

}  // namespace

const std::string& scratchFolder() { return gScratch; }

void setPmode(const char* value) {
  const std::string settings = programPath(kSettingsFile);
  if (value == nullptr)
    ini::removeKey(settings, "pset", "pmode");
  else
    ini::writeString(settings, "pset", "pmode", value);
}

AlertLog::AlertLog() {
  setAlertObserver([this](const juce::String& title, const juce::String& text) { alerts.push_back({title, text}); });
}
// The observer captures this, so it must be taken away before the object is gone.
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
