#pragma once
// Programs the end-to-end tests start: norixd, the console, norixctl, xdotool
// and import. Each child gets its own environment additions; stop() ends it
// with SIGTERM (SIGKILL if it does not go) and reaps it.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace norix::console::testing {

class ChildProcess {
 public:
  // Starts argv[0] with the environment plus `env` (an empty value unsets the
  // variable); standard output and error go to `outputFile` ("" keeps ours).
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& outputFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running();
  // Exit status once it has ended by itself within `limitMs`; -1 otherwise.
  int waitForExit(int limitMs);
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct RunResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and error together
};
// Runs a program to its end and collects what it printed.
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Waits (sleeping 20 ms at a time) until `done` holds, for at most `limitMs`.
bool waitFor(const std::function<bool()>& done, int limitMs);

std::string readFile(const std::string& path);

}  // namespace norix::console::testing
