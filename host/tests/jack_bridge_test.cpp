// The JACK bridge in-process against the driver core on a virtual device with a real-time clock,
// and a JACK server of the dummy backend that each test starts and stops itself.
#include "host/jack_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>

#include "common/control_records.h"
#include "common/registry_store.h"
#include "device/virtual_device.h"
#include "driver/context.h"
#include "host/io_request.h"
#include "host/jack_edge.h"
#include "host/ks_host.h"
#include "host/linux_kernel.h"
#include "host/tests/jack_test_support.h"

namespace norix::host {
namespace {

using namespace std::chrono_literals;
using testing::JackServer;
using testing::measureTone;
using testing::ToneClient;
using testing::waitFor;

// The same name is used for the device and for every call to the bridge; arrival, filter changes
// and leaving have to agree on it.
constexpr char kInstance[] = "dev1";

struct ModelCase {
  const char* model;
  const char* client;  // the filter's part of both clients' names
  int playbackPorts;
  int capturePorts;
  const char* why;
};
constexpr ModelCase kModels[] = {
    {"r700", "norix R700 2in 4out Audio Pro", 4, 2, "16-bit stereo layout"},
    {"xmos6", "norix 6in 6out 6in 6out Audio Pro", 6, 6, "packed 24-bit layout"},
};

// One device plugged into the driver core, its filters offered to a bridge.
class Rig {
 public:
  // Builds the driver core around one device and returns once the bridge has dealt with its
  // arrival. modelName has to be one that findModel knows, as the result is dereferenced at once.
  // A short retryMs suits tests that start or restart the server; clockPpm sets the device's
  // drift.
  Rig(const std::string& server, const char* modelName, int64_t retryMs = 5000, int32_t clockPpm = 0)
      : model_(*device::findModel(modelName)) {
    char pattern[] = "/tmp/nxjack-XXXXXX";
    root_ = mkdtemp(pattern);
    std::string error;
    registry_ = RegistryStore::open(root_ + "/registry.db", error);
    kernel_ = std::make_unique<LinuxKernel>(registry_);
    driver_.entry(*kernel_, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv");
    device::DeviceOptions options;
    options.clock = device::ClockMode::RealTime;
    options.clockPpm = clockPpm;
    device_ = std::make_unique<device::VirtualDevice>(model_, options);
    sink_ = std::make_shared<device::RingSink>(size_t(model_.rates[1]) * 20, model_.outputChannels);
    device_->setSink(sink_);
    ks_ = std::make_unique<HostKsDevice>(*device_, std::vector<std::string>{"USB\\VID_0416&PID_129B"}, kInstance);
    // Installed before the context starts, while the bridge does not exist yet. Changes made
    // during the start find endpoints_ null and are passed over; the bridge learns of the filters
    // present then from deviceArrived.
    ks_->onChange = [this] {
      if (endpoints_) endpoints_->filtersChanged(kInstance);
    };
    // Fills in context_, which start() and the bridge then use; the destructor gives it back
    // through destroy().
    driver::DeviceContext::add(driver_, *ks_, context_);
    context_->start();
    JackEndpoints::Options bridgeOptions;
    bridgeOptions.retryMs = retryMs;
    bridgeOptions.serverName = server;
    endpoints_ = std::make_unique<JackEndpoints>(
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_.push_back(line);
        },
        bridgeOptions);
    endpoints_->deviceArrived(kInstance, driver::identityFor(model_.vendorId, model_.productId).displayName, *ks_,
                              *context_);
    // Waits for the bridge to finish the arrival, so a test sees the client, or the lack of a
    // server, right after construction.
    endpoints_->settle();
  }

  // Takes things down from the outside in. The bridge leaves first, while the filters and the
  // context it was given still exist. Once endpoints_ is null, changes raised by the context's
  // removal go nowhere. The KS device refers to the virtual device and so goes before it.
  ~Rig() {
    endpoints_->deviceLeaving(kInstance);
    endpoints_.reset();
    context_->remove();
    driver::DeviceContext::destroy(context_);
    ks_.reset();
    device_.reset();
    std::filesystem::remove_all(root_);
  }

  const device::Model& model() const { return model_; }
  device::VirtualDevice& device() { return *device_; }
  JackEndpoints& endpoints() { return *endpoints_; }

  // Settles the bridge, then its two clients: the playback and the capture side of the filter.
  std::vector<JackEndpoints::ClientStatus> clients() {
    endpoints_->settle();
    const auto clients = endpoints_->status();
    EXPECT_EQ(clients.size(), 2u);
    return clients;
  }
  JackEndpoints::ClientStatus client(bool capture) {
    for (const auto& c : clients())
      if (c.capture == capture) return c;
    return {};
  }
  // Both clients' pins in one: pin identifiers tell the sides apart.
  JackEndpoints::ClientStatus client() {
    JackEndpoints::ClientStatus both = client(false);
    for (const auto& pin : client(true).pins) both.pins.push_back(pin);
    return both;
  }
  // How many of the two clients are connected.
  int connectedClients() {
    int n = 0;
    for (const auto& c : clients()) n += c.connected ? 1 : 0;
    return n;
  }
  std::set<uint32_t> openPins() {
    std::set<uint32_t> open;
    for (const auto& pin : client().pins)
      if (pin.open) open.insert(pin.pinId);
    return open;
  }
  std::string port(const std::string& shortName) {
    return client(shortName.rfind("capture_", 0) == 0).name + ":" + shortName;
  }

  // Counts lines and not occurrences, under the lock because the bridge may be logging meanwhile.
  size_t logLines(const std::string& part) {
    std::lock_guard lock(logMutex_);
    return size_t(std::count_if(log_.begin(), log_.end(),
                                [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
  std::string logText() {
    std::lock_guard lock(logMutex_);
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

  // The device leaves the bridge and comes back (the same context: the rig keeps it).
  void leave() { endpoints_->deviceLeaving(kInstance); }
  void arrive() {
    endpoints_->deviceArrived(kInstance, driver::identityFor(model_.vendorId, model_.productId).displayName, *ks_,
                              *context_);
  }

  // The control channel's sample-rate item, as a client sends it.
  NtStatus setRate(int32_t hz) { return setFormat(ITEM_SAMPLE_RATE, hz); }
  // Hands the request straight to the driver context on the calling thread, without a control
  // server between. The request and its buffers are on this stack frame, so it suits only requests
  // that complete before deviceControl returns.
  NtStatus setFormat(int32_t item, int32_t value) {
    uint8_t request[kFormatRequestBytes] = {};
    const FormatRequest format{FORMAT_SET, item, value};
    std::memcpy(request, &format, sizeof format);
    uint8_t reply[kFormatRequestBytes] = {};
    HostIoRequest io(IOCTL_FORMAT_CHANNEL, request, sizeof request, reply, sizeof reply);
    return context_->deviceControl(io);
  }

  // What the device played on `channel` (0-based) since the last call, as floats of full scale.
  std::vector<float> played(uint32_t channel) {
    // New frames are added to the history of every channel, and the whole history of the asked
    // channel is returned. That is why played(1) straight after played(0) still has the frames the
    // first call took from the sink.
    const std::vector<int32_t> frames = sink_->readAll();
    // Two-byte samples are scaled by 32767. The others are 24-bit values in the upper bits of a
    // 32-bit integer, so full scale is 8388607 * 256 = 2147483392.
    const double fullScale = model_.containerBytes == 2 ? 32767.0 : 8388607.0 * 256;
    // The samples are interleaved: each step of i is one frame, and i + c is channel c within it.
    for (size_t i = 0; i < frames.size(); i += model_.outputChannels)
      for (uint32_t c = 0; c < model_.outputChannels; ++c)
        playedChannels_[c].push_back(float(frames[i + c] / fullScale));
    return playedChannels_[channel];
  }

 private:
  const device::Model& model_;
  std::string root_;
  std::shared_ptr<RegistryStore> registry_;
  std::unique_ptr<LinuxKernel> kernel_;
  driver::Driver driver_;
  std::unique_ptr<device::VirtualDevice> device_;
  std::shared_ptr<device::RingSink> sink_;
  std::unique_ptr<HostKsDevice> ks_;
  // A plain pointer, as the driver core creates and destroys the context itself.
  driver::DeviceContext* context_ = nullptr;
  std::unique_ptr<JackEndpoints> endpoints_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  // One history per output channel, indexed without a check, so a model used here may have at most
  // eight.
  std::vector<float> playedChannels_[8];
};

// Reads the process's thread names as a set, to be compared with threadsFor(). Two threads of the
// same name would count once.
std::set<std::string> pinThreads() {
  const auto names = testing::threadsNamed("norix pin");
  return {names.begin(), names.end()};
}

// The names expected for a set of open pins: {0, 2} gives "norix pin 0" and "norix pin 2", and an
// empty set gives none.
std::set<std::string> threadsFor(const std::set<uint32_t>& pins) {
  std::set<std::string> names;
  for (uint32_t id : pins) names.insert("norix pin " + std::to_string(id));
  return names;
}

// Every test gets a JACK server of its own, so a test may crash it or change its period without
// touching the next one. If the server does not start, the test body is not run.
class JackBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.log(); }
  JackServer server_;
};

TEST_F(JackBridgeTest, EachFilterIsAPlaybackAndACaptureClientWithTwoPortsPerStreamingPin) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.why);
    Rig rig(server_.name(), c.model);
    const std::string playbackClient = std::string(c.client) + " playback";
    const std::string captureClient = std::string(c.client) + " capture";
    for (const auto& client : rig.clients()) {
      EXPECT_EQ(client.name, client.capture ? captureClient : playbackClient);
      EXPECT_TRUE(client.connected) << rig.logText();
      EXPECT_TRUE(client.formatMatches);
    }
    ToneClient probe(server_.name(), {}, 0, 0);
    ASSERT_TRUE(probe.ok());
    struct Side {
      std::string client;
      const char* kind;
      int count;
      bool inputs;
    } sides[] = {
        {playbackClient, "playback_", c.playbackPorts, true},
        {captureClient, "capture_", c.capturePorts, false},
    };
    for (const Side& side : sides) {
      std::vector<std::string> expected;
      for (int i = 1; i <= side.count; ++i) expected.push_back(side.client + ":" + side.kind + std::to_string(i));
      std::vector<std::string> found;
      const char** ports = jack_get_ports(probe.client(), ("^" + side.client + ":").c_str(), nullptr, 0);
      for (const char** p = ports; p != nullptr && *p != nullptr; ++p) found.push_back(*p);
      jack_free(ports);
      EXPECT_EQ(found, expected) << "each side's client holds that side's ports only";
      for (const std::string& name : expected) {
        jack_port_t* port = jack_port_by_name(probe.client(), name.c_str());
        ASSERT_NE(port, nullptr) << name;
        EXPECT_EQ((jack_port_flags(port) & JackPortIsInput) != 0, side.inputs) << name << ": playback ports are inputs";
      }
    }
    EXPECT_TRUE(pinThreads().empty()) << "nothing connected, no pin";
  }
}

TEST_F(JackBridgeTest, ASineOnPlaybackReachesTheDeviceOutputByTheDefaultRoutes) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.why);
    Rig rig(server_.name(), c.model);
    // Different pitches and levels on the two channels, so that swapped or mixed channels would
    // show in both measurements.
    ToneClient tones(server_.name(), {{1000, 0.5}, {1500, 0.25}}, 0, 0);
    ASSERT_TRUE(tones.ok());
    ASSERT_TRUE(tones.connect(tones.port("out_1"), rig.port("playback_1")));
    ASSERT_TRUE(tones.connect(tones.port("out_2"), rig.port("playback_2")));
    // Two connections but one pin: playback ports 1 and 2 are the two channels of pin 0.
    EXPECT_EQ(rig.openPins(), std::set<uint32_t>{0});

    const uint32_t rate = tones.rate();
    // A tenth of a second to start, a quarter to measure.
    const size_t settle = rate / 10, window = rate / 4;
    std::vector<float> left, right;
    // The lambda refills left and right on every attempt, so after success they hold the very
    // samples that are measured below.
    ASSERT_TRUE(waitFor(
        [&] {
          left = rig.played(0);
          right = rig.played(1);
          return measureTone(left, rate, settle, window).found && measureTone(right, rate, settle, window).found;
        },
        10s))
        << "the device played " << left.size() << " frames";
    const auto l = measureTone(left, rate, settle, window);
    const auto r = measureTone(right, rate, settle, window);
    // The pitch may be off by 1 % (10 of 1000 Hz) and the peak by 3 % (0.015 of 0.5); the second
    // channel has the same proportions.
    EXPECT_NEAR(l.hz, 1000, 10) << "WIN OUT 1 to DEVICE OUT 1";
    EXPECT_NEAR(l.peak, 0.5, 0.015);
    EXPECT_NEAR(r.hz, 1500, 15) << "WIN OUT 2 to DEVICE OUT 2";
    EXPECT_NEAR(r.peak, 0.25, 0.0075);
  }
}

TEST_F(JackBridgeTest, TheMicrophoneReachesTheCapturePorts) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.why);
    Rig rig(server_.name(), c.model);
    // Levels are in decibels of full scale: -6 dB is 10^(-6/20), about 0.501, and -12 dB about
    // 0.251, which the peaks below are held against.
    rig.device().setSource(0, device::Source::sine(440, -6));
    rig.device().setSource(1, device::Source::sine(660, -12));
    // Two inputs, with room for ten seconds of recording at the server's rate, which covers the
    // time the wait below allows.
    ToneClient tones(server_.name(), {}, 2, size_t(server_.rate()) * 10);
    ASSERT_TRUE(tones.ok());
    ASSERT_TRUE(tones.connect(rig.port("capture_1"), tones.port("in_1")));
    ASSERT_TRUE(tones.connect(rig.port("capture_2"), tones.port("in_2")));
    EXPECT_EQ(rig.openPins(), std::set<uint32_t>{2});

    const uint32_t rate = tones.rate();
    // Half a second to start: what the capture FIFO held from before the pin ran is skipped
    // in the meantime; a quarter to measure.
    const size_t settle = rate / 2, window = rate / 4;
    ASSERT_TRUE(waitFor(
        [&] {
          return measureTone(tones.recording(0), rate, settle, window).found &&
                 measureTone(tones.recording(1), rate, settle, window).found;
        },
        10s));
    const auto l = measureTone(tones.recording(0), rate, settle, window);
    const auto r = measureTone(tones.recording(1), rate, settle, window);
    EXPECT_NEAR(l.hz, 440, 4.4) << "DEVICE IN 1 to WIN IN 1";
    EXPECT_NEAR(l.peak, std::pow(10.0, -6 / 20.0), 0.015);
    EXPECT_NEAR(r.hz, 660, 6.6) << "DEVICE IN 2 to WIN IN 2";
    EXPECT_NEAR(r.peak, std::pow(10.0, -12 / 20.0), 0.0075);
  }
}

TEST_F(JackBridgeTest, APinLivesWhileOneOfItsPortsIsConnected) {
  Rig rig(server_.name(), "r700");
  ToneClient tones(server_.name(), {{440, 0.1}, {440, 0.1}}, 1, 0);
  ASSERT_TRUE(tones.ok());
  const std::string out1 = tones.port("out_1"), out2 = tones.port("out_2"), in1 = tones.port("in_1");
  const std::string playback1 = rig.port("playback_1"), playback2 = rig.port("playback_2");
  const std::string capture2 = rig.port("capture_2");
  // One connect or disconnect and the pins that must be open after it. The steps build on each
  // other, so their order is part of the test: pin 0 is held by port 1, then by both, then by port
  // 2 alone, and closes when that goes.
  struct Step {
    bool connect;
    std::string from, to;
    std::set<uint32_t> open;
    const char* why;
  } steps[] = {
      {true, out1, playback1, {0}, "a connection creates the render pin and runs it"},
      {true, out2, playback2, {0}, "a second port of the same pin"},
      {false, out1, playback1, {0}, "one port is still connected"},
      {true, capture2, in1, {0, 2}, "the capture pin, by its second port"},
      {false, out2, playback2, {2}, "the last render connection went: the pin closed"},
      {false, capture2, in1, {}, "nothing connected"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    ASSERT_TRUE(step.connect ? tones.connect(step.from, step.to) : tones.disconnect(step.from, step.to));
    // Needs no waiting, as openPins() settles the bridge first; the thread list below does.
    EXPECT_EQ(rig.openPins(), step.open);
    // A joined thread leaves the process's task list a moment after its join returned.
    EXPECT_TRUE(waitFor([&] { return pinThreads() == threadsFor(step.open); }, 5s))
        << "each open pin has its worker, a closed one none; threads: " << pinThreads().size();
  }
  // Counted over all the steps: one start and one close prove that adding the second port and
  // dropping the first left the running pin alone.
  EXPECT_EQ(rig.logLines("pin 0 running"), 1u) << rig.logText();
  EXPECT_EQ(rig.logLines("pin 0 closed"), 1u) << rig.logText();
}

TEST_F(JackBridgeTest, ANewJackPeriodMakesTheOpenPinsAgainForIt) {
  Rig rig(server_.name(), "r700");
  rig.device().setSource(0, device::Source::sine(440, -6));
  ToneClient tones(server_.name(), {}, 1, size_t(server_.rate()) * 10);
  ASSERT_TRUE(tones.ok());
  ASSERT_TRUE(tones.connect(rig.port("capture_1"), tones.port("in_1")));
  // The frame size of the first open pin, or 0 if none is open; 0 matches no expected size, so a
  // wait simply goes on while the pin is being made again.
  const auto frameBytes = [&] {
    for (const auto& pin : rig.client().pins)
      if (pin.open) return pin.frameBytes;
    return 0u;
  };
  // A stereo frame of 16-bit samples is 4 bytes, so 256 frames make 1024 bytes.
  EXPECT_EQ(frameBytes(), 256u * 4) << "one 256-frame period per pin frame";

  ASSERT_EQ(jack_set_buffer_size(tones.client(), 64), 0);
  // Four periods of 64 frames at 4 bytes are 1024 bytes again, the same as before the change. The
  // period in the client's status and the second "running" line below are what tell the new pin
  // from the old one.
  ASSERT_TRUE(waitFor([&] { return frameBytes() == 4u * 64 * 4; }, 5s)) << rig.logText();
  EXPECT_EQ(rig.client().periodFrames, 64u);
  EXPECT_EQ(rig.logLines("pin 2 running"), 2u) << rig.logText();
  // Drops what was recorded before and during the change, so the tone is measured on the new pin's
  // frames alone.
  tones.restartRecording();
  const uint32_t rate = tones.rate();
  ASSERT_TRUE(waitFor([&] { return measureTone(tones.recording(0), rate, rate / 2, rate / 4).found; }, 10s));
  EXPECT_NEAR(measureTone(tones.recording(0), rate, rate / 2, rate / 4).hz, 440, 4.4) << "frames of four periods";
}

TEST_F(JackBridgeTest, ARateMismatchKeepsThePinsStoppedUntilTheDeviceTakesJacksRate) {
  Rig rig(server_.name(), "r700");
  ASSERT_EQ(rig.setRate(44100), STATUS_SUCCESS);
  auto client = rig.client();
  EXPECT_EQ(client.filterRate, 44100u) << "the client was made again for the 44.1 kHz filter";
  EXPECT_EQ(client.jackRate, 48000u);
  EXPECT_FALSE(client.formatMatches);
  EXPECT_EQ(rig.logLines("JACK runs at 48000 Hz, the device at 44100 Hz"), 2u) << "one line per client\n"
                                                                               << rig.logText();

  rig.device().setSource(0, device::Source::sine(440, -6));
  ToneClient tones(server_.name(), {}, 1, size_t(server_.rate()) * 10);
  ASSERT_TRUE(tones.ok());
  ASSERT_TRUE(tones.connect(rig.port("capture_1"), tones.port("in_1")));
  EXPECT_TRUE(rig.openPins().empty()) << "connected, but the rates differ";
  EXPECT_TRUE(pinThreads().empty());

  // The device takes JACK's rate: the filter and the client are replaced, the connection stays.
  ASSERT_EQ(rig.setRate(48000), STATUS_SUCCESS);
  ASSERT_TRUE(waitFor([&] { return rig.openPins() == std::set<uint32_t>{2}; }, 5s)) << rig.logText();
  client = rig.client();
  EXPECT_EQ(client.filterRate, 48000u);
  EXPECT_TRUE(client.formatMatches);
  EXPECT_EQ(client.name, "norix R700 2in 4out Audio Pro playback");
  EXPECT_EQ(rig.client(true).name, "norix R700 2in 4out Audio Pro capture");
  tones.restartRecording();
  const uint32_t rate = tones.rate();
  ASSERT_TRUE(waitFor([&] { return measureTone(tones.recording(0), rate, rate / 2, rate / 4).found; }, 10s));
  EXPECT_NEAR(measureTone(tones.recording(0), rate, rate / 2, rate / 4).hz, 440, 4.4);
  EXPECT_EQ(rig.logLines("keeps its pins stopped"), 2u) << "once per client and mismatch: " << rig.logText();
}

TEST_F(JackBridgeTest, AServerThatGoesAwayStopsThePinsAndIsFoundAgain) {
  Rig rig(server_.name(), "r700", 100);
  {
    ToneClient tones(server_.name(), {{440, 0.1}}, 1, 0);
    ASSERT_TRUE(tones.ok());
    ASSERT_TRUE(tones.connect(tones.port("out_1"), rig.port("playback_1")));
    ASSERT_TRUE(tones.connect(rig.port("capture_1"), tones.port("in_1")));
    ASSERT_EQ(rig.openPins(), (std::set<uint32_t>{0, 2}));
    server_.crash();
    ASSERT_TRUE(waitFor([&] { return rig.connectedClients() == 0 && rig.openPins().empty(); }, 10s)) << rig.logText();
  }
  EXPECT_TRUE(waitFor([&] { return pinThreads().empty(); }, 5s)) << "the workers ended with their pins";
  EXPECT_EQ(rig.logLines("the server went away"), 1u) << rig.logText();

  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(waitFor([&] { return rig.connectedClients() == 2; }, 10s)) << rig.logText();
  EXPECT_EQ(rig.logLines("server found"), 1u) << rig.logText();
  EXPECT_EQ(rig.logLines("the server went away"), 1u) << "one line per outage, whatever the attempts";
}

// A server stopped by SIGSTOP answers no call, and libjack waits for it without limit: the
// bridge thread hangs in the first call it makes. A device that leaves meanwhile is let go
// within the bridge's bound all the same: its pins close on the leaving thread (their workers
// end), the clients' ports go silent, and once the server resumes the bridge goes on and
// publishes a device that arrives. (A server killed while the bridge thread waits in
// jack_client_close can leave libjack's own lock held by one of its threads that ended, about
// one run in ten here: every later libjack call of the process then waits for ever. The
// bridge cannot undo that; the bounds keep norixd serving and stopping.)
TEST_F(JackBridgeTest, ALeavingDeviceIsLetGoWithinItsBoundWhileTheServerAnswersNothing) {
  using Clock = std::chrono::steady_clock;
  {
    ASSERT_TRUE(server_.start()) << server_.log();
    Rig rig(server_.name(), "r700", 100);
    {
      auto tones = std::make_unique<ToneClient>(server_.name(), std::vector<ToneClient::Tone>{{440, 0.1}}, 1, 0);
      ASSERT_TRUE(tones->ok());
      ASSERT_TRUE(tones->connect(tones->port("out_1"), rig.port("playback_1")));
      ASSERT_TRUE(tones->connect(rig.port("capture_1"), tones->port("in_1")));
      ASSERT_EQ(rig.openPins(), (std::set<uint32_t>{0, 2}));
      server_.pause();
      // A failed assertion below leaves the scope with the server resumed: the rig's end closes
      // its clients, which would wait for a stopped server for ever.
      struct Resume {
        JackServer& server;
        ~Resume() { server.resume(); }
      } resumeOnExit{server_};
      // A rate change replaces the filter: the bridge thread closes the playback client's pin,
      // then hangs closing that client, with the capture client's pin still open.
      ASSERT_EQ(rig.setRate(44100), STATUS_SUCCESS);
      ASSERT_TRUE(waitFor([&] { return pinThreads() == threadsFor({2}); }, 5s)) << rig.logText();
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(pinThreads(), threadsFor({2})) << "the bridge thread waits for the server";

      const auto before = Clock::now();
      rig.leave();
      const auto took = Clock::now() - before;
      EXPECT_GE(took, std::chrono::milliseconds(JackEndpoints::kLeavingMs));
      EXPECT_LT(took, std::chrono::milliseconds(JackEndpoints::kLeavingMs) + 2s) << "bounded";
      EXPECT_EQ(rig.logLines("the leaving device's pins close without it"), 1u) << rig.logText();
      EXPECT_EQ(rig.logLines("pin 2 closed without the JACK server"), 1u) << rig.logText();
      EXPECT_TRUE(pinThreads().empty()) << "the pin's worker ended before the leaving thread went on";

      server_.resume();
      ASSERT_TRUE(rig.endpoints().settle()) << rig.logText();
      EXPECT_TRUE(rig.endpoints().status().empty()) << "the leaving device's clients are gone";
      // The bridge is healthy: the device comes back at its new rate and is published again.
      ASSERT_EQ(rig.setRate(48000), STATUS_SUCCESS);
      rig.arrive();
      ASSERT_TRUE(waitFor([&] { return rig.connectedClients() == 2; }, 10s)) << rig.logText();
      ToneClient player(server_.name(), {{440, 0.1}}, 0, 0);
      ASSERT_TRUE(player.ok());
      ASSERT_TRUE(player.connect(player.port("out_1"), rig.port("playback_1")));
      EXPECT_TRUE(waitFor([&] { return rig.openPins() == std::set<uint32_t>{0}; }, 5s)) << rig.logText();
    }
    server_.stop();
  }
}

// A client the server answers but cannot set up (here: it has no room for its ports; under load
// it may also give up waiting for its own cycle to activate a client) is set up again soon, not
// at the next attempt to find a server: first after FilterBridge::kSetUpRetryMs, then at
// intervals that double. The line says which step failed, and nothing says the server is missing.
TEST(JackBridgeSetUp, AClientTheServerCannotSetUpIsTriedAgainSoonAndSaysWhy) {
  // The server's 4 ports, the playback client's 4, and 4 of another client: no room for the
  // capture client's 2.
  JackServer server(48000, 256, 14);
  ASSERT_TRUE(server.start()) << server.log();
  auto hog = std::make_unique<ToneClient>(server.name(),
                                          std::vector<ToneClient::Tone>{{440, 0.1}, {440, 0.1}, {440, 0.1}, {440, 0.1}},
                                          0, 0);
  ASSERT_TRUE(hog->ok());
  // The attempts to find a server come a minute apart: only the prompt one can set it up.
  Rig rig(server.name(), "r700", 60000);
  ASSERT_EQ(rig.connectedClients(), 1) << rig.logText();
  EXPECT_EQ(rig.logLines("JACK client \"norix R700 2in 4out Audio Pro capture\" could not be set up: registering its "
                         "ports failed"),
            1u)
      << rig.logText();
  EXPECT_EQ(rig.logLines("no server answers"), 0u) << "the server answered: " << rig.logText();
  hog.reset();
  ASSERT_TRUE(waitFor([&] { return rig.connectedClients() == 2; }, 10s)) << rig.logText();
  EXPECT_EQ(rig.client(true).name, "norix R700 2in 4out Audio Pro capture");
}

TEST(JackBridgeWithoutServer, NoServerIsOneLineAndTheClientComesWithTheServer) {
  JackServer server;
  Rig rig(server.name(), "r700", 50);
  EXPECT_EQ(rig.connectedClients(), 0);
  EXPECT_EQ(rig.logLines("no server answers"), 1u) << rig.logText();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitFor([&] { return rig.connectedClients() == 2; }, 10s)) << rig.logText();
  EXPECT_EQ(rig.logLines("no server answers"), 1u) << "attempts every 50 ms said nothing more: " << rig.logText();
  EXPECT_EQ(rig.client().name, "norix R700 2in 4out Audio Pro playback");
}

// What the scheduler did while a test ran, judged outside the code under test: stalls longer
// than `stall` that a watchdog thread on each processor the test may run on saw (each asks for
// the real-time priority the driver's pin workers ask for and, like them, runs on at normal
// priority where the system refuses), JACK cycles that a client's process thread (at the
// server's lower real-time priority) ran late into or that came off their spacing, and the JACK
// server's own xruns (a cycle its clock could not keep), each with when it happened.
class SchedulerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  SchedulerWatch(const std::string& server, std::chrono::microseconds stall) : stall_(stall) {
    jack_status_t status{};
    client_ = jack_client_open("watch", jack_options_t(JackNoStartServer | JackServerName), &status, server.c_str());
    if (client_ != nullptr) {
      jack_set_xrun_callback(client_, &SchedulerWatch::xrun, this);
      jack_set_process_callback(client_, &SchedulerWatch::process, this);
      jack_activate(client_);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) threads_.emplace_back([this, cpu] { watch(cpu); });
  }
  ~SchedulerWatch() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    if (client_ != nullptr) jack_client_close(client_);
  }
  SchedulerWatch(const SchedulerWatch&) = delete;
  SchedulerWatch& operator=(const SchedulerWatch&) = delete;

  bool ok() const { return client_ != nullptr; }
  // True when a stall longer than `longer` overlapped [from, to], or an xrun [xrunsFrom, to].
  bool disturbed(Clock::time_point from, Clock::time_point to) const { return disturbed(from, from, to, stall_); }
  bool disturbed(Clock::time_point from, Clock::time_point xrunsFrom, Clock::time_point to,
                 std::chrono::microseconds longer) const {
    std::lock_guard lock(mutex_);
    for (const Event& e : events_) {
      if (!e.xrun && e.end - e.begin - std::chrono::milliseconds(1) <= longer) continue;
      if (e.begin <= to && e.end >= (e.xrun ? xrunsFrom : from)) return true;
    }
    return false;
  }
  // True when a watchdog thread (not JACK's cycles) stalled longer than `longer` within [from, to]:
  // for a test that stalls the JACK server itself.
  bool threadStalled(Clock::time_point from, Clock::time_point to, std::chrono::microseconds longer) const {
    std::lock_guard lock(mutex_);
    for (const Event& e : events_)
      if (e.watchdog && e.end - e.begin - std::chrono::milliseconds(1) > longer && e.begin <= to && e.end >= from)
        return true;
    return false;
  }
  std::string summary() const {
    std::lock_guard lock(mutex_);
    return std::to_string(stalls_) + " stalls over " + std::to_string(stall_.count()) + " us, " +
           std::to_string(lateCycles_) + " JACK cycles as late, " + std::to_string(xruns_) + " server xruns";
  }

 private:
  void watch(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    constexpr auto kTick = std::chrono::milliseconds(1);
    while (!stop_) {
      const auto before = Clock::now();
      std::this_thread::sleep_for(kTick);
      const auto after = Clock::now();
      if (after - before - kTick > stall_) {
        std::lock_guard lock(mutex_);
        events_.push_back({before, after, false, true});
        ++stalls_;
      }
    }
  }
  static int process(jack_nframes_t, void* arg) {
    // A client's process thread, at the server's real-time priority (below the watchdogs'): a
    // cycle it ran late into, or that began off its period's spacing, is a stall of JACK's
    // threads that the watchdogs above them do not see.
    auto& self = *static_cast<SchedulerWatch*>(arg);
    jack_nframes_t frames = 0;
    jack_time_t start = 0, next = 0;
    float periodUsecs = 0;
    if (jack_get_cycle_times(self.client_, &frames, &start, &next, &periodUsecs) != 0) return 0;
    const auto now = Clock::now();
    const auto late = std::chrono::microseconds(jack_get_time() - start);
    const auto period = std::chrono::microseconds(int64_t(periodUsecs));
    const auto off = self.lastStart_ != 0
                         ? std::chrono::abs(std::chrono::microseconds(int64_t(start - self.lastStart_)) - period)
                         : std::chrono::microseconds(0);
    self.lastStart_ = start;
    if (late > self.stall_ || off > self.stall_) {
      std::lock_guard lock(self.mutex_);
      self.events_.push_back({now - std::max(late, off) - std::chrono::milliseconds(1), now, false, false});
      ++self.lateCycles_;
    }
    return 0;
  }
  static int xrun(void* arg) {
    // JACK's notification thread.
    auto& self = *static_cast<SchedulerWatch*>(arg);
    const auto now = Clock::now();
    std::lock_guard lock(self.mutex_);
    // The cycle it lost lay within the period before.
    self.events_.push_back({now - std::chrono::milliseconds(20), now, true, false});
    ++self.xruns_;
    return 0;
  }

  const std::chrono::microseconds stall_;
  jack_client_t* client_ = nullptr;
  mutable std::mutex mutex_;
  struct Event {
    Clock::time_point begin, end;
    bool xrun;
    bool watchdog;  // a watchdog thread's stall (else a JACK cycle's or an xrun)
  };
  std::vector<Event> events_;
  size_t stalls_ = 0;
  size_t lateCycles_ = 0;
  size_t xruns_ = 0;
  jack_time_t lastStart_ = 0;  // the process thread's
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The glitches a pin's edge recorded, one line each: what the path held and how late each of its
// threads was, for a failure to show whose glitch it was.
std::string glitchLines(const JackEndpoints::PinStatus& pin) {
  std::string text;
  for (const JackEdge::Glitch& g : pin.glitches)
    text += "\n  pin " + std::to_string(pin.pinId) + " (" + g.kind + ") " + JackEdge::describe(g);
  return text;
}

// Whether every glitch `pin` recorded within [from, to] is a capture period the ring could not
// fill while the FIFO held more than a transfer and a worker's pass, the worker having come by
// within its pass: what it found at that pass it moved, so the device delivered more than one
// transfer within a pass, which a device whose thread ran late does (the virtual device's
// thread sits below the watchdogs' priority, so a stall of it may go unseen there).
bool onlyALateDevice(const JackEndpoints::PinStatus& pin, std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to) {
  const auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const int32_t transfer = 48000 * driver::kDefaultUsbBufferMs / 1000, pass = 48000 * JackEdge::kPassMs / 1000;
  bool any = false;
  for (const JackEdge::Glitch& g : pin.glitches) {
    if (g.atNs < ns(from) || g.atNs > ns(to)) continue;
    if (g.kind != 'S' || g.fifo <= transfer + pass || g.sinceWorkerUsecs < 0 ||
        g.sinceWorkerUsecs > int32_t(1000 * JackEdge::kPassMs) + 500)
      return false;
    any = true;
  }
  return any;
}

// The device's clock drifts against JACK's; the edges' loops follow it. Each case: a second for
// the start (the capture FIFO's backlog from before the pin ran goes then), 30 s for the loops
// to settle (they settle within a few frames in about 20 s), then at least 29 s in which the fill
// must be held within one period of its target: sampled every 100 ms, each second's mean (a
// single sample also shows a scheduler's stall of a few milliseconds, which the loop then rides
// out). From the start on, no capture period may be silent, no captured frame skipped and no
// render period dropped by the code itself.
//
// A loaded machine stalls threads, and a stall longer than what the path holds loses audio
// whatever the code does. A watchdog (SchedulerWatch) records the stalls and the JACK server's
// xruns: a glitch within a second after one is the scheduler's and is not counted, and so is a
// silent capture period whose record shows a device that delivered late (onlyALateDevice); a second's
// fill is judged only with no stall of a period in it and no xrun in it or in the 5 s before (an xrun is time
// the server's clock lost, a step of the fill, which the loop takes back within that). Where stalls leave too few seconds to judge, the measurement runs on, up
// to 90 s. The two cases together also show that the ratios follow the device: whatever JACK's
// own drift, the render ratios of +500 and -500 ppm differ by about 1000 ppm.
TEST_F(JackBridgeTest, TheLoopsHoldTheFillWhileTheDeviceClockDrifts) {
  using Clock = SchedulerWatch::Clock;
  struct Case {
    int32_t ppm;
    const char* why;
  } cases[] = {
      {+500, "the device runs 500 ppm fast"},
      {-500, "the device runs 500 ppm slow"},
  };
  constexpr int kJudgedSeconds = 29;
  double settledRenderRatio[2] = {0, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    Rig rig(server_.name(), "r700", 5000, c.ppm);
    rig.device().setSource(0, device::Source::sine(440, -6));
    ToneClient tones(server_.name(), {{1000, 0.5}}, 1, 0);
    ASSERT_TRUE(tones.ok());
    ASSERT_TRUE(tones.connect(tones.port("out_1"), rig.port("playback_1")));
    ASSERT_TRUE(tones.connect(rig.port("capture_1"), tones.port("in_1")));
    ASSERT_EQ(rig.openPins(), (std::set<uint32_t>{0, 2}));

    const auto pinOf = [](const JackEndpoints::ClientStatus& client, uint32_t id) {
      for (const auto& pin : client.pins)
        if (pin.pinId == id) return pin;
      return JackEndpoints::PinStatus{};
    };
    std::this_thread::sleep_for(1s);
    const auto first = rig.client();
    const uint32_t period = first.periodFrames;
    // Stalls longer than the slack the path keeps for a late thread, one of the worker's passes
    // (its target holds another for the pass's own lag): one that long can leave the pin's ring
    // dry, or full, whatever the code does. The fill is judged in seconds without a stall of a
    // period, which a second's mean shows.
    SchedulerWatch watch(server_.name(), std::chrono::milliseconds(JackEdge::kPassMs));
    const auto periodLong = std::chrono::microseconds(1000000ull * period / server_.rate());
    ASSERT_TRUE(watch.ok());

    auto previous = first;
    auto previousAt = Clock::now();
    const auto started = previousAt;
    uint64_t ownSilent = 0, ownSkipped = 0, ownDropped = 0, theirs = 0, lateDevice = 0;
    double worstRender = 0, worstCapture = 0;
    double ratioSum = 0;
    int ratioSamples = 0, judged = 0;
    double renderSecond = 0, captureSecond = 0;
    int inSecond = 0;
    auto secondStarted = started;
    while (Clock::now() - started < 59s || (judged < kJudgedSeconds && Clock::now() - started < 90s)) {
      std::this_thread::sleep_for(100ms);
      const auto now = rig.client();
      const auto at = Clock::now();
      const auto render = pinOf(now, 0), capture = pinOf(now, 2);
      const auto renderBefore = pinOf(previous, 0), captureBefore = pinOf(previous, 2);
      const uint64_t silent = capture.periodsSilent - captureBefore.periodsSilent;
      const uint64_t skipped = capture.framesSkipped - captureBefore.framesSkipped;
      // Render: dropped, or padded with silence.
      const uint64_t dropped = render.periodsDropped - renderBefore.periodsDropped + render.periodsSilent -
                               renderBefore.periodsSilent;
      if (silent + skipped + dropped > 0) {
        if (watch.disturbed(previousAt - 1s, at)) {
          ++theirs;
        } else if (skipped + dropped == 0 && onlyALateDevice(capture, previousAt, at)) {
          ++lateDevice;
        } else {
          ownSilent += silent;
          ownSkipped += skipped;
          ownDropped += dropped;
        }
      }
      previous = now;
      previousAt = at;
      if (at - started < 30s) {
        secondStarted = at;
        continue;
      }
      renderSecond += render.fillFrames - render.targetFrames;
      captureSecond += capture.fillFrames - capture.targetFrames;
      if (++inSecond == 10) {
        if (!watch.disturbed(secondStarted, secondStarted - 5s, at, periodLong)) {
          worstRender = std::max(worstRender, std::fabs(renderSecond / inSecond));
          worstCapture = std::max(worstCapture, std::fabs(captureSecond / inSecond));
          ++judged;
        }
        renderSecond = captureSecond = 0;
        inSecond = 0;
        secondStarted = at;
      }
      ratioSum += render.ratio;
      ++ratioSamples;
    }
    const auto last = rig.client();
    const auto render1 = pinOf(last, 0), capture1 = pinOf(last, 2);
    const std::string scheduler = "the scheduler: " + watch.summary() + "; intervals with its glitches: " +
                                  std::to_string(theirs) + ", with a late device's: " + std::to_string(lateDevice) +
                                  "; cycles held: render " +
                                  std::to_string(render1.cyclesHeld) + ", capture " +
                                  std::to_string(capture1.cyclesHeld) + "; glitches:" + glitchLines(render1) +
                                  glitchLines(capture1);
    std::printf("%s: %d s judged; %s\n", c.why, judged, scheduler.c_str());
    EXPECT_EQ(ownSilent, 0u) << scheduler;
    EXPECT_EQ(ownSkipped, 0u) << scheduler;
    EXPECT_EQ(ownDropped, 0u) << scheduler;
    EXPECT_GT(capture1.periodsMoved - pinOf(first, 2).periodsMoved, 0u);
    EXPECT_GE(judged, 1) << "no second without a stall to judge the fill by; " << scheduler;
    EXPECT_LT(worstRender, period) << "render fill from its target " << render1.targetFrames << "; " << scheduler;
    EXPECT_LT(worstCapture, period) << "capture fill from its target " << capture1.targetFrames << "; " << scheduler;
    ASSERT_GT(ratioSamples, 0);
    settledRenderRatio[i] = ratioSum / ratioSamples;

    // The bridge's own counter lines say the same.
    const std::string lines = rig.endpoints().counterLines(kInstance);
    EXPECT_NE(lines.find("jack-capture1-silent " + std::to_string(capture1.periodsSilent) + "\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("jack-render1-dropped " + std::to_string(render1.periodsDropped) + "\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("jack-render1-fill "), std::string::npos) << lines;
    EXPECT_NE(lines.find("jack-capture4-ratio 1.000000\n"), std::string::npos) << "a pair without a pin\n" << lines;
  }
  const double apart = (settledRenderRatio[0] - settledRenderRatio[1]) * 1e6;
  EXPECT_NEAR(apart, 1000, 300) << "render ratios of +500 and -500 ppm, " << settledRenderRatio[0] << " and "
                                << settledRenderRatio[1];
}

// A server that stops for a while (SIGSTOP here; a machine that stalls JACK's threads does the
// same) leaves the device's capture of that time in the driver's FIFO, far more than the pin's
// ring holds. The edge lets the backlog go as the worker brings it into the ring, keeping a
// period's input each cycle: after the stall no period is silent, and the path is back at its
// target within a second. A stall of the scheduler after the resume's first cycles (seen by the
// watch) excuses that round and another is made; at least one round must be judged.
TEST_F(JackBridgeTest, AfterAStalledServerTheCaptureBacklogGoesWithoutSilentPeriods) {
  Rig rig(server_.name(), "r700");
  rig.device().setSource(0, device::Source::sine(440, -6));
  ToneClient listener(server_.name(), {}, 1, 0);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener.connect(rig.port("capture_1"), listener.port("in_1")));
  ASSERT_EQ(rig.openPins(), (std::set<uint32_t>{2}));
  const auto capturePin = [&] {
    for (const auto& pin : rig.client(true).pins)
      if (pin.pinId == 2) return pin;
    return JackEndpoints::PinStatus{};
  };
  std::this_thread::sleep_for(1s);
  SchedulerWatch watch(server_.name(), std::chrono::milliseconds(JackEdge::kPassMs));
  ASSERT_TRUE(watch.ok());
  // Rounds go on until three are judged; a loaded machine may stall the watch's threads in
  // several of them.
  int judged = 0;
  for (int round = 0; round < 12 && judged < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = capturePin();
    server_.pause();
    std::this_thread::sleep_for(200ms);
    server_.resume();
    const auto resumed = SchedulerWatch::Clock::now();
    std::this_thread::sleep_for(1s);
    const auto after = capturePin();
    EXPECT_GT(after.framesSkipped, before.framesSkipped) << "the backlog went";
    EXPECT_GT(after.periodsMoved, before.periodsMoved + 50) << "audio flows again";
    EXPECT_LT(std::abs(after.fillFrames - after.targetFrames), int32_t(after.targetFrames))
        << "the path is back near its target";
    // JACK's own cycles come off their spacing for a while after the resume: only the threads
    // the test does not stall are judged.
    if (watch.threadStalled(resumed, SchedulerWatch::Clock::now(), std::chrono::milliseconds(JackEdge::kPassMs)))
      continue;
    ++judged;
    EXPECT_EQ(after.periodsSilent, before.periodsSilent)
        << "silent periods after the stall; " << watch.summary() << "; glitches:" << glitchLines(after) << "\n"
        << rig.logText();
  }
  EXPECT_GE(judged, 1) << "every round had a stall of the scheduler: " << watch.summary();
}

TEST_F(JackBridgeTest, PortsReportThePathsLatencyAndFollowTheTransferLength) {
  Rig rig(server_.name(), "r700");
  ToneClient probe(server_.name(), {}, 0, 0);
  ASSERT_TRUE(probe.ok());
  const auto latency = [&](const char* port, jack_latency_callback_mode_t mode) {
    jack_latency_range_t range{};
    jack_port_t* p = jack_port_by_name(probe.client(), rig.port(port).c_str());
    if (p != nullptr) jack_port_get_latency_range(p, mode, &range);
    return range;
  };
  struct Case {
    int32_t ms;
    uint32_t playback, capture;  // frames at period 256, 48000 Hz
    const char* why;
  } cases[] = {
      // The edge holds a period, a transfer and two 2 ms passes, and its resampler delays by 32
      // frames; a played block then waits for the transfer ahead of it and plays over its own.
      {4, 256 + 192 + 192 + 32 + 2 * 192, 256 + 192 + 192 + 32, "4 ms transfers"},
      {1, 256 + 48 + 192 + 32 + 2 * 48, 256 + 48 + 192 + 32, "1 ms transfers"},
      {8, 256 + 384 + 192 + 32 + 2 * 384, 256 + 384 + 192 + 32, "8 ms transfers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(rig.setFormat(ITEM_USB_BUFFER, c.ms), STATUS_SUCCESS);
    // The two sides are two clients: each recomputes its ports' latency in its own time.
    EXPECT_TRUE(waitFor([&] {
      return latency("playback_1", JackPlaybackLatency).max == c.playback &&
             latency("capture_1", JackCaptureLatency).max == c.capture;
    }, 5s)) << latency("playback_1", JackPlaybackLatency).max << " " << latency("capture_1", JackCaptureLatency).max;
    for (const char* port : {"playback_1", "playback_4"}) {
      EXPECT_EQ(latency(port, JackPlaybackLatency).min, c.playback) << port;
      EXPECT_EQ(latency(port, JackPlaybackLatency).max, c.playback) << port;
    }
    for (const char* port : {"capture_1", "capture_2"}) {
      EXPECT_EQ(latency(port, JackCaptureLatency).min, c.capture) << port;
      EXPECT_EQ(latency(port, JackCaptureLatency).max, c.capture) << port;
    }
  }
}

}  // namespace
}  // namespace norix::host
