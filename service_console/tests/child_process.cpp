/*
 * Starts programs with posix_spawnp under an adjusted environment, either held by an object that
 * can be polled, waited for and stopped, or run to completion with the output collected through a
 * temporary file. Both ways go through spawn(). A child can be reaped just once, so pid_ turns to
 * -1 as soon as waitpid no longer reports it running, and later calls answer from status_.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace norix::console::testing {
namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) entries.push_back(entry);
  }
  // Names in `env` were left out of the inherited entries above, so no name from it appears twice.
  // With {A: "1", B: ""} the child sees A=1 and no B.
  for (const auto& [name, value] : env)
    if (!value.empty()) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  }
  auto args = argv;
  auto environment = environmentWith(env);
  auto argp = pointers(args);
  auto envp = pointers(environment);
  pid_t pid = -1;
  // Needs a non-empty `argv`. posix_spawnp returns an error number on failure, which becomes pid
  // -1.
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& outputFile) {
  int fd = -1;
  // The descriptor itself closes on exec, while the copies made by dup2 stay open in the child.
  if (!outputFile.empty()) fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawn(argv, env, fd);
  if (fd >= 0) ::close(fd);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A child ended by a signal has no exit code and counts as -1.
  status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

int ChildProcess::waitForExit(int limitMs) {
  waitFor([this] { return !running(); }, limitMs);
  return pid_ > 0 ? -1 : status_;
}

void ChildProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // The condition itself reaps the child, so SIGKILL and the blocking wait are needed just when
  // five seconds pass without an end.
  if (!waitFor([this] { return !running(); }, 5000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  char path[] = "/tmp/norix-run-XXXXXX";
  const int fd = ::mkstemp(path);
  RunResult result;
  const pid_t pid = spawn(argv, env, fd);
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(fd);
  result.output = readFile(path);
  ::unlink(path);
  return result;
}

bool waitFor(const std::function<bool()>& done, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    // The deadline is checked after `done`, so even a limit of 0 tests the condition once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace norix::console::testing
