/*
 * Starts and stops the child processes of the tests and gives them throwaway folders. spawn()
 * launches a child and waitFor() reaps it; both forms of run() join the two, while Norixd keeps
 * its child alive until its destructor. Failures to start show as -1 or as ready() being false, so
 * tests have to check. A ScratchDir must outlive the Norixd built on it, because its destructor
 * deletes the folder the daemon works in.
 */
#include "test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/tests/dies_with_test.h"

extern char** environ;

namespace norix::asio::testing {

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/norix-asio-XXXXXX";
  // mkdtemp writes the final name into the array, which therefore cannot be a constant. On failure
  // path_ stays empty and the destructor removes nothing.
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "DISPLAY";
    // Names are compared up to the "=", and an inherited entry gives way to the given one; with
    // both present, the child might read the old value.
    for (const std::string& s : set) replaced = replaced || s.substr(0, s.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd, int stderrFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec even when the original descriptor is
  // close-on-exec, as the pipe in Norixd is.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t pid = spawn(argv, env);
  return pid < 0 ? -1 : waitFor(pid);
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& errorText) {
  char pattern[] = "/tmp/norix-asio-stderr-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  // Standard error goes to a file, not a pipe, so the child cannot block on a full pipe while this
  // side waits for it to end.
  const pid_t pid = spawn(argv, env, -1, fd);
  close(fd);
  const int status = pid < 0 ? -1 : waitFor(pid);
  errorText = readFile(pattern);
  unlink(pattern);
  return status;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

#ifdef NORIXD_PATH
Norixd::Norixd(const ScratchDir& dir, const std::vector<std::string>& extraArgs)
    : runtimeDir_(dir.file("rt")), registry_(dir.file("registry.db")) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {NORIXD_PATH, "--runtime-dir", runtimeDir_, "--registry", registry_, "--no-jack"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(::norix::testing::diesWithTest(argv), childEnvironment({"NORIX_DEBUG_LOG=" + dir.file("norixd-debug.log")}),
               pipeFds[1]);
  // With the parent's write end still open, read() would never report end of file if norixd died
  // early, and the loop would hang.
  close(pipeFds[1]);
  // Its first lines describe the devices; "norixd: ready" follows once they are published.
  std::string seen;
  char buffer[512];
  ssize_t n;
  while (pid_ > 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    seen.append(buffer, size_t(n));
    // Searches all text so far, since the line may arrive split over two reads.
    if (seen.find("norixd: ready\n") != std::string::npos) {
      ready_ = true;
      break;
    }
  }
  // Later lines are of no interest; norixd ignores SIGPIPE, so closing the pipe only drops them.
  close(pipeFds[0]);
}

Norixd::~Norixd() {
  // kill() with -1 would signal every process it may reach, so a failed start must stop here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitFor(pid_);
}
#endif

}  // namespace norix::asio::testing
