#pragma once
// norixd as the control panel's tests need it: its own process with a fresh
// runtime directory and registry file, the virtual device plugged, and its
// admin socket for what a cable and the device's own buttons do.
#include <sys/types.h>

#include <string>
#include <vector>

namespace norix::panel::testing {

class Norixd {
 public:
  // Starts norixd (path NORIXD_PATH) under `root`; ready() tells whether it came up.
  explicit Norixd(const std::string& root, const std::vector<std::string>& extra = {});
  ~Norixd();
  Norixd(const Norixd&) = delete;
  Norixd& operator=(const Norixd&) = delete;

  bool ready() const { return ready_; }
  std::string runtimeDir() const { return root_ + "/run"; }
  // One admin command; the reply ("ok ..." or "error ..."), or "" when the socket did not answer.
  std::string admin(const std::string& command) const;
  // The device's parameter block as "hid-block" reports it (empty on failure).
  std::vector<uint8_t> deviceBlock() const;
  void stop();

 private:
  std::string root_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A fresh folder under /tmp, removed by the caller.
std::string makeTemporaryFolder(const char* prefix);

// Runs `args` (the program's path first) with this process's environment and waits for it:
// its exit status, or -1 when it could not start or did not exit.
int runProgram(std::vector<std::string> args);

}  // namespace norix::panel::testing
