#pragma once
// Child processes and scratch folders for the ASIO driver's tests: every test
// gets its own folder (device directory, registry file, debug log) and stops
// whatever it started.
#include <sys/types.h>

#include <string>
#include <vector>

namespace norix::asio::testing {

// A fresh folder under /tmp, removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The environment for child processes: this one without DISPLAY (message boxes
// go to the debug log) and with the given variables set.
std::vector<std::string> childEnvironment(const std::vector<std::string>& set);

// Starts `argv` with `env`; its standard output goes to `stdoutFd` when >= 0, its
// standard error to `stderrFd` when >= 0.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd = -1,
            int stderrFd = -1);
// Runs to the end; the exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// The same, with what the child wrote on standard error in `errorText`.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& errorText);
// Waits for a started child; exit status as run() gives it.
int waitFor(pid_t pid);

std::string readFile(const std::string& path);

// norixd with the default virtual device, its own device directory and registry.
class Norixd {
 public:
  Norixd(const ScratchDir& dir, const std::vector<std::string>& extraArgs = {});
  ~Norixd();
  // true once norixd said it is ready.
  bool ready() const { return ready_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& registry() const { return registry_; }

 private:
  std::string runtimeDir_;
  std::string registry_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace norix::asio::testing
