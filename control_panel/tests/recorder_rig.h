#pragma once
// What the recorder's tests run against: a dummy-backend JACK server of their
// own and norixd with a virtual device whose microphone plays a sine, bridged
// to that server, so that the recorder device manager finds the device's JACK
// client by its model as the panel does. The test process's libjack (JUCE's
// JACK device) reaches the same server through JACK_DEFAULT_SERVER.
#include <string>
#include <vector>

#include "host/tests/jack_test_support.h"

namespace norix::panel::testing {

using namespace std::chrono_literals;

class RecorderRig {
 public:
  explicit RecorderRig(std::string mic = "sine:1000:-6", std::string model = "r700") : mic_(std::move(mic)), model_(std::move(model)) {
    char pattern[] = "/tmp/recorder-rig-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~RecorderRig() { stop(); std::filesystem::remove_all(root_); }
  RecorderRig(const RecorderRig&) = delete;
  RecorderRig& operator=(const RecorderRig&) = delete;

  // Starts both and waits until the device's client takes connections; false
  // (with the logs in `why`) when something did not come up.
  bool start(std::string& why) {
    setenv("JACK_DEFAULT_SERVER", jack_.name().c_str(), 1);
    if (!jack_.start()) {
      why = "jackd: " + jack_.log();
      return false;
    }
    norixd_ = norix::testing::spawnProcess({NORIXD_PATH, "--runtime-dir", root_ + "/run", "--registry",
                                            root_ + "/registry.db", "--virtual", model_, "--mic", mic_},
                                           root_ + "/norixd.log");
    if (norixd_ <= 0 ||
        !norix::testing::waitFor([&] { return log().find("norixd: ready\n") != std::string::npos; }, 30s)) {
      why = "norixd: " + log();
      return false;
    }
    // The ports show a moment before the client is active and takes connections.
    probe_ = std::make_unique<norix::testing::ToneClient>(jack_.name(), std::vector<norix::testing::ToneClient::Tone>{},
                                                          1, size_t(jack_.rate()) * kListenSeconds);
    if (!probe_->ok()) {
      why = "no probe client";
      return false;
    }
    const bool connected = norix::testing::waitFor(
        [&] {
          client_ = findClient();
          return !client_.empty() && probe_->connect(client_ + ":capture_1", probe_->port("in_1"));
        },
        20s);
    if (!connected) {
      why = "the device's JACK client did not appear: " + log();
      return false;
    }
    probe_->disconnect(client_ + ":capture_1", probe_->port("in_1"));
    return true;
  }

  void stop() {
    probe_.reset();
    if (norixd_ > 0) norix::testing::stopProcess(norixd_);
    norixd_ = -1;
    jack_.stop();
  }

  // "norix R700 ... capture" as the bridge named the capture side of the device's filter, and
  // its playback side.
  const std::string& client() const { return client_; }
  std::string playbackClient() const {
    const std::string side = " capture";
    return client_.substr(0, client_.size() - side.size()) + " playback";
  }
  const std::string& root() const { return root_; }
  uint32_t rate() const { return jack_.rate(); }
  uint32_t period() const { return kPeriod; }
  std::string log() const { return norix::testing::readFile(root_ + "/norixd.log"); }
  // Names of the ports connected to `port`.
  std::vector<std::string> connections(const std::string& port) const {
    std::vector<std::string> names;
    jack_port_t* p = jack_port_by_name(probe_->client(), port.c_str());
    if (p == nullptr) return names;
    if (const char** list = jack_port_get_all_connections(probe_->client(), p)) {
      for (const char** n = list; *n != nullptr; ++n) names.push_back(*n);
      jack_free(list);
    }
    return names;
  }

  // Connects `port` (an output) to the rig's listening input and records it from now on.
  bool listen(const std::string& port) {
    if (!probe_->connect(port, probe_->port("in_1"))) return false;
    probe_->restartRecording();
    return true;
  }
  // Frames the JACK server has run so far (the start of its current period): the clock of the
  // stream, which goes on while the test's own thread is held up, and stands still when the
  // server's thread is.
  uint32_t framesRun() const { return jack_last_frame_time(probe_->client()); }
  // What the listening input heard since listen().
  std::vector<float> heard() const { return probe_->recording(0); }

  static constexpr uint32_t kPeriod = 256;
  static constexpr size_t kListenSeconds = 10;

 private:
  std::string findClient() const {
    std::string found;
    if (const char** ports = jack_get_ports(probe_->client(), ":capture_1$", nullptr, 0)) {
      for (const char** n = ports; *n != nullptr; ++n) {
        const std::string name = *n;
        if (name.rfind("norix ", 0) == 0) found = name.substr(0, name.find(':'));
      }
      jack_free(ports);
    }
    return found;
  }

  std::string mic_;
  std::string model_;
  std::string root_;
  norix::testing::JackServer jack_{48000, kPeriod};
  pid_t norixd_ = -1;
  std::unique_ptr<norix::testing::ToneClient> probe_;
  std::string client_;
};

}  // namespace norix::panel::testing
