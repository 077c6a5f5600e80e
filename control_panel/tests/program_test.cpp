// The control_panel program itself: it refuses to start without a display,
// starts with the virtual device found, and runs once per program folder (a
// second start shows the first and ends). A screenshot of the running
// program goes to the test artifacts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ini_file.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/gui_session.h"

extern char** environ;

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::string output;
};

// Starts a program with the environment changed by `env` ("" unsets); output appended to `outputFile`.
pid_t start(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& outputFile) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) environment.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argsCopy = args;
  for (std::string& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exit status once it ended within `limitMs`, else -1.
int waitForExit(pid_t pid, int limitMs) {
  for (int waited = 0; waited <= limitMs; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitForExit(pid, 5000) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

class ControlPanelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::makeTemporaryFolder("panel-program-test");
    app_ = root_ + "/app";
    testing::makeProgramFolder(app_, {"ui", "img", "icon.png", "current_version.txt", "drv", "win10_driver", "effect",
                                      "hidctrllib.so"});
    fs::create_directories(root_ + "/home");
    log_ = root_ + "/panel.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::pair<std::string, std::string>> environment(const std::string& runtime) const {
    return {{"NORIX_PROGRAM_DIR", app_}, {"NORIX_RUNTIME_DIR", runtime}, {"HOME", root_ + "/home"},
            {"NORIX_DEBUG_LOG", root_ + "/debug.log"}};
  }

  std::string root_, app_, log_;
};

TEST_F(ControlPanelProgram, WithoutADisplayItSaysSoAndFails) {
  auto env = environment(root_ + "/none");
  env.push_back({"DISPLAY", ""});
  const pid_t pid = start({CONTROL_PANEL_PATH}, env, log_);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitForExit(pid, 10000), 1);
  EXPECT_NE(readFile(log_).find("needs a display"), std::string::npos) << readFile(log_);
}

TEST_F(ControlPanelProgram, StartsOnceAndFindsTheDevice) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  testing::Norixd norixd(root_ + "/norixd");
  ASSERT_TRUE(norixd.ready());
  const auto env = environment(norixd.runtimeDir());
  ini::writeString(app_ + "/setting/set.ini", "pset", "pmode", "2");

  const pid_t first = start({CONTROL_PANEL_PATH}, env, log_);
  ASSERT_GT(first, 0);
  // The window appears (xdotool finds it by the program's process id).
  const std::string windows = root_ + "/windows.txt";
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::system(("xdotool search --onlyvisible --pid " + std::to_string(first) + " > " + windows + " 2>/dev/null").c_str());
    shown = !readFile(windows).empty();
  }
  ASSERT_TRUE(shown) << readFile(log_);

  // Time for the library's first events and the window's first paint, for the screenshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  fs::create_directories(NORIX_TEST_ARTIFACTS);
  const std::string shot = std::string(NORIX_TEST_ARTIFACTS) + "/control_panel_program_normal.png";
  fs::remove(shot);
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);

  // A second start shows the first instance's window and ends at once.
  const pid_t second = start({CONTROL_PANEL_PATH}, env, log_);
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitForExit(second, 10000), 0);
  EXPECT_NE(readFile(log_).find("already running"), std::string::npos) << readFile(log_);
  EXPECT_EQ(kill(first, 0), 0) << "the first instance still runs";

  stopProcess(first);
}

}  // namespace
}  // namespace norix::panel
