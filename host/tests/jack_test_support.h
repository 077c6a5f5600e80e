#pragma once
// What the JACK bridge tests share: a dummy-backend JACK server of the test's own (its own name,
// so that tests running at once never meet), a JACK client that plays tones into ports and
// records ports, waits with a bound, and tone measurement.
#include <dirent.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/dies_with_test.h"
#include "common/tests/jack_server_slots.h"

extern char** environ;

namespace norix::testing {

// Polls `condition` every 20 ms until it holds or `limit` passed; true when it held.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// How many entries a folder holds (a process's threads in /proc/PID/task, its descriptors in
// /proc/PID/fd).
inline size_t countEntries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// Names of the threads of process `pid` (0: this one) that start with `prefix`.
inline std::vector<std::string> threadsNamed(const std::string& prefix, pid_t pid = 0) {
  const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names;
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

// Starts `args` with its output (and errors) appended to `logPath`; the child ends with the test
// (common/tests/dies_with_test.h).
inline pid_t spawnProcess(const std::vector<std::string>& programArgs, const std::string& logPath) {
  const std::vector<std::string> args = diesWithTest(programArgs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then SIGKILL when the process has not ended within `grace`; its exit status, or
// 128 + the signal that ended it.
inline int stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, grace);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One command on norixd's admin socket in `runtimeDir`; its reply, or "" when the socket failed.
inline std::string adminCommand(const std::string& runtimeDir, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/norixd.admin", runtimeDir.c_str());
  std::string reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size())) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.assign(buffer, size_t(n));
  }
  close(fd);
  return reply;
}

// The sockets left under `dir`.
inline std::vector<std::string> socketsUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->is_socket()) found.push_back(it->path().string());
  return found;
}

// `jackd --realtime -n NAME [-p PORTMAX] -d dummy -r RATE -p PERIOD`, owned by the test.
class JackServer {
 public:
  // `portMax`: the most ports the server holds (its own 4 included); 0: jackd's default.
  JackServer(uint32_t rate = 48000, uint32_t period = 256, uint32_t portMax = 0)
      : rate_(rate), period_(period), portMax_(portMax) {
    static std::atomic<int> serial{0};
    name_ = "norixtest-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    logPath_ = "/tmp/" + name_ + ".jackd.log";
  }
  ~JackServer() {
    if (crashed_) start();
    stop();
    std::remove(logPath_.c_str());
    // A crashed server leaves its socket and semaphores behind; they carry its name.
    if (DIR* shm = opendir("/dev/shm")) {
      while (dirent* entry = readdir(shm)) {
        const std::string file = entry->d_name;
        if (file.find("_" + name_ + "_") != std::string::npos) std::remove(("/dev/shm/" + file).c_str());
      }
      closedir(shm);
    }
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& name() const { return name_; }
  uint32_t rate() const { return rate_; }

  // Starts the server and waits until a client can open on it. JACK has room for a few servers
  // per machine: the slots of dead servers are freed first, and a start refused for want of room
  // is tried again, for at most 30 s in all. What could not be freed ends up in log().
  bool start() {
    if (pid_ > 0) return true;
    // Each probe before the server answers would print libjack's complaint.
    jack_set_error_function([](const char*) {});
    JackSlotReport slots = reclaimDeadJackServers(JACKD_PATH);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Real-time where the system allows (JACK runs on without it where it does not): a loaded
      // machine then holds back neither the server's cycles nor the device's clock.
      std::vector<std::string> args = {JACKD_PATH, "--realtime", "-n", name_};
      if (portMax_ != 0) args.insert(args.end(), {"-p", std::to_string(portMax_)});
      args.insert(args.end(), {"-d", "dummy", "-r", std::to_string(rate_), "-p", std::to_string(period_)});
      pid_ = spawnProcess(args, logPath_);
      if (pid_ <= 0) return false;
      bool ended = false;
      const bool answered = waitFor(
          [&] {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return ended = true;
            jack_status_t status{};
            jack_client_t* probe = jack_client_open("probe", jack_options_t(JackNoStartServer | JackServerName),
                                                    &status, name_.c_str());
            if (probe == nullptr) return false;
            jack_client_close(probe);
            return true;
          },
          std::chrono::seconds(10));
      if (answered && !ended) {
        crashed_ = false;
        return true;
      }
      if (!ended) break;
      pid_ = -1;
      // A server killed meanwhile may hold the last slot.
      slots = reclaimDeadJackServers(JACKD_PATH);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop();
    std::ofstream(logPath_, std::ios::app) << slots.text();
    return false;
  }
  // A clean stop (of a paused server too).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      stopProcess(pid_);
    }
    pid_ = -1;
  }
  // Stopped by SIGSTOP, as a debugger or a hung machine stops it: it keeps its clients and its
  // sockets and answers nothing (libjack's calls to it wait) until resume().
  void pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // Killed as by a crash: clients find the server gone. The server's entry in JACK's registry
  // stays taken until a server of the same name starts and stops cleanly, which the
  // destructor does when the test did not (and any later start() when the destructor never ran).
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    kill(pid_, SIGCONT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    crashed_ = true;
  }
  std::string log() const { return readFile(logPath_); }

 private:
  uint32_t rate_;
  uint32_t period_;
  uint32_t portMax_;
  std::string name_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool crashed_ = false;
};

// A JACK client with output ports out_1.. playing one tone each and input ports in_1..
// recording into buffers sized at construction.
class ToneClient {
 public:
  struct Tone {
    double hz = 0;
    double amplitude = 0;  // of full scale
  };

  ToneClient(const std::string& server, std::vector<Tone> tones, int inputs, size_t recordFrames)
      : tones_(std::move(tones)), phases_(tones_.size(), 0.0), recordFrames_(recordFrames) {
    jack_status_t status{};
    client_ = jack_client_open("tones", jack_options_t(JackNoStartServer | JackServerName), &status, server.c_str());
    if (client_ == nullptr) return;
    rate_ = jack_get_sample_rate(client_);
    for (size_t i = 0; i < tones_.size(); ++i)
      outputs_.push_back(jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsOutput, 0));
    for (int i = 0; i < inputs; ++i) {
      inputs_.push_back(jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0));
      recordings_.emplace_back(recordFrames_, 0.0f);
    }
    jack_set_process_callback(client_, &ToneClient::process, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~ToneClient() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  ToneClient(const ToneClient&) = delete;
  ToneClient& operator=(const ToneClient&) = delete;

  bool ok() const { return client_ != nullptr; }
  jack_client_t* client() const { return client_; }
  uint32_t rate() const { return rate_; }
  std::string port(const std::string& shortName) const { return std::string(jack_get_client_name(client_)) + ":" + shortName; }

  // Connects (or disconnects) and waits until the graph shows it, so that every client reads
  // the same connections afterwards.
  bool connect(const std::string& from, const std::string& to) { return change(from, to, true); }
  bool disconnect(const std::string& from, const std::string& to) { return change(from, to, false); }

  // Recording starts over, from the next period; returns once the client's callback took it up
  // (at most 2 s), so that no later read meets the callback writing over what it reads.
  void restartRecording() {
    restart_.store(true, std::memory_order_release);
    waitFor([&] { return !restart_.load(std::memory_order_acquire); }, std::chrono::seconds(2));
  }
  size_t recordedFrames() const { return recorded_.load(std::memory_order_acquire); }
  // Frames recorded on input `index` (0-based) so far.
  std::vector<float> recording(int index) const {
    const size_t n = recordedFrames();
    return std::vector<float>(recordings_[size_t(index)].begin(), recordings_[size_t(index)].begin() + long(n));
  }

 private:
  bool change(const std::string& from, const std::string& to, bool connected) {
    const int rc = connected ? jack_connect(client_, from.c_str(), to.c_str())
                             : jack_disconnect(client_, from.c_str(), to.c_str());
    if (rc != 0 && rc != EEXIST) return false;
    jack_port_t* port = jack_port_by_name(client_, from.c_str());
    if (port == nullptr) return false;
    return waitFor([&] { return bool(jack_port_connected_to(port, to.c_str())) == connected; },
                   std::chrono::seconds(5));
  }

  static int process(jack_nframes_t frames, void* arg) {
    auto& self = *static_cast<ToneClient*>(arg);
    for (size_t i = 0; i < self.outputs_.size(); ++i) {
      auto* out = static_cast<float*>(jack_port_get_buffer(self.outputs_[i], frames));
      const double step = 2 * M_PI * self.tones_[i].hz / self.rate_;
      for (jack_nframes_t k = 0; k < frames; ++k) {
        out[k] = float(self.tones_[i].amplitude * std::sin(self.phases_[i]));
        self.phases_[i] = std::fmod(self.phases_[i] + step, 2 * M_PI);
      }
    }
    if (self.restart_.load(std::memory_order_acquire)) {
      self.recorded_.store(0, std::memory_order_relaxed);
      self.restart_.store(false, std::memory_order_release);
    }
    const size_t at = self.recorded_.load(std::memory_order_relaxed);
    const size_t n = std::min<size_t>(frames, self.recordFrames_ - at);
    for (size_t i = 0; i < self.inputs_.size(); ++i) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(self.inputs_[i], frames));
      std::copy(in, in + n, self.recordings_[i].begin() + long(at));
    }
    self.recorded_.store(at + n, std::memory_order_release);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  uint32_t rate_ = 48000;
  std::vector<Tone> tones_;
  std::vector<double> phases_;
  std::vector<jack_port_t*> outputs_;
  std::vector<jack_port_t*> inputs_;
  const size_t recordFrames_;
  std::vector<std::vector<float>> recordings_;
  std::atomic<size_t> recorded_{0};
  std::atomic<bool> restart_{false};
};

struct ToneMeasure {
  bool found = false;  // a stretch of signal long enough to measure
  double hz = 0;
  double peak = 0;  // of full scale
};

// Measures `window` samples of the first stretch of `samples` whose magnitude passes
// `threshold`, beginning `settle` samples into it (past the fade-in of a starting stream).
inline ToneMeasure measureTone(const std::vector<float>& samples, uint32_t rate, size_t settle, size_t window,
                               float threshold = 0.01f) {
  ToneMeasure m;
  size_t start = 0;
  while (start < samples.size() && std::fabs(samples[start]) < threshold) ++start;
  start += settle;
  if (start + window > samples.size()) return m;
  m.found = true;
  // The tone's period is the median distance between rising zero crossings (interpolated), so
  // that a glitch (a dropped or silent block) moves one or two distances and not the result.
  std::vector<double> crossings;
  for (size_t i = start + 1; i < start + window; ++i) {
    m.peak = std::max(m.peak, double(std::fabs(samples[i])));
    if (samples[i - 1] < 0 && samples[i] >= 0)
      crossings.push_back(double(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
  }
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  if (periods.empty()) return m;
  std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
  m.hz = rate / periods[periods.size() / 2];
  return m;
}

}  // namespace norix::testing
