#pragma once
// A private PipeWire session for a test: a session bus (dbus-daemon), pipewire, wireplumber and
// pipewire-pulse, each a child of the test that ends with it, in folders of the test's own
// (XDG_RUNTIME_DIR mode 0700, WirePlumber's state and configuration). The test process points
// its environment at the session, so that norixd and the clients it starts (pw-play, pw-record,
// pactl) meet this session and no other. WirePlumber needs the bus: without one it disconnects
// at once and no stream ever runs.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/tests/jack_test_support.h"

namespace norix::testing {

class PipewireSession {
 public:
  PipewireSession() {
    char pattern[] = "/tmp/nxpw-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return;
    root_ = made;
    for (const char* dir : {"/run", "/state", "/config"}) std::filesystem::create_directory(root_ + dir);
    chmod((root_ + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/bus").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PULSE_SERVER");
    start("dbus", {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + root_ + "/bus"});
    if (!waitFor([&] { return std::filesystem::exists(root_ + "/bus"); }, std::chrono::seconds(10))) return;
    start("pipewire", {"/usr/bin/pipewire"});
    if (!waitFor([&] { return std::filesystem::exists(root_ + "/run/pipewire-0"); }, std::chrono::seconds(10)))
      return;
    start("wireplumber", {"/usr/bin/wireplumber"});
    start("pipewire-pulse", {"/usr/bin/pipewire-pulse"});
    // The session is up once the PulseAudio side answers and lists the session's own sink (which
    // WirePlumber's policy makes). A loaded machine may take a while.
    ready_ = waitFor([&] { return std::filesystem::exists(root_ + "/run/pulse/native"); }, std::chrono::seconds(20)) &&
             waitFor([&] {
               lastSinks_ = output({"/usr/bin/pactl", "list", "short", "sinks"}, std::chrono::seconds(5));
               return lastSinks_.find("auto_null") != std::string::npos;
             }, std::chrono::seconds(40));
  }
  ~PipewireSession() {
    // Clients first, the bus last.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stopProcess(*it);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  PipewireSession(const PipewireSession&) = delete;
  PipewireSession& operator=(const PipewireSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& root() const { return root_; }
  std::string logs() const {
    std::string text = "--- pactl list short sinks\n" + lastSinks_;
    for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"})
      text += std::string("--- ") + name + "\n" + readFile(root_ + "/" + name + ".log");
    return text;
  }

  // Stops the PipeWire daemon of the session (its clients lose it), and starts it again.
  void stopDaemon() {
    for (auto& [name, pid] : named_)
      if (name == "pipewire" && pid > 0) {
        stopProcess(pid);
        std::erase(pids_, pid);
        pid = -1;
      }
  }
  // Stops the daemon by SIGSTOP, as a debugger or a hung machine stops it: it keeps its clients
  // and sockets and answers nothing until resumeDaemon().
  void pauseDaemon() { signalDaemon(SIGSTOP); }
  void resumeDaemon() { signalDaemon(SIGCONT); }
  bool startDaemon() {
    start("pipewire", {"/usr/bin/pipewire"});
    return waitFor([&] { return std::filesystem::exists(root_ + "/run/pipewire-0"); }, std::chrono::seconds(10));
  }

  // Runs `args` to its end (at most `limit`) and returns what it printed.
  std::string output(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(10),
                     int* exitStatus = nullptr) const {
    const std::string path = root_ + "/output." + std::to_string(++outputs_);
    const pid_t pid = spawnProcess(args, path);
    int status = -1;
    if (pid > 0 && !waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) status = stopProcess(pid);
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string text = readFile(path);
    std::filesystem::remove(path);
    return text;
  }

 private:
  void signalDaemon(int signal) {
    for (const auto& [name, pid] : named_)
      if (name == "pipewire" && pid > 0) kill(pid, signal);
  }
  void start(const std::string& name, const std::vector<std::string>& args) {
    const pid_t pid = spawnProcess(args, root_ + "/" + name + ".log");
    if (pid > 0) pids_.push_back(pid);
    named_.emplace_back(name, pid);
  }

  std::string root_;
  std::vector<pid_t> pids_;
  std::vector<std::pair<std::string, pid_t>> named_;
  bool ready_ = false;
  std::string lastSinks_;
  mutable int outputs_ = 0;
};

}  // namespace norix::testing
