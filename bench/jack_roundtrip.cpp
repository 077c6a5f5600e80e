// norix-jack-roundtrip: the Windows-endpoint path through JACK, measured in real time. A JACK
// client plays into playback_1/2 of the bridge and records capture_1/2 while a virtual device
// on a real-time clock loops its output back to its input (default routes: WIN OUT 1-2 to
// DEVICE OUT 1-2, DEVICE IN 1-2 to WIN IN 1-2). Starts its own JACK server (dummy backend)
// and prints: the driver's FIFO counters and the bridge's pin counters, the render FIFO fill
// and the JACK edges' fill and ratio over time, the round-trip latency from JACK output to JACK
// input beside what the ports report, and the bridge's figures beside their targets. The
// device's clock may run fast or slow (--clock-ppm) so the edges' loops have a known drift to
// follow.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_store.h"
#include "device/virtual_device.h"
#include "driver/context.h"
#include "driver/usb_stream.h"
#include "host/jack_bridge.h"
#include "host/jack_pin.h"
#include "host/ks_host.h"
#include "host/linux_kernel.h"

// Passed to posix_spawnp below, so jackd runs with this process's own environment, PATH included.
extern char** environ;

namespace {

using namespace norix;
using Clock = std::chrono::steady_clock;

constexpr const char kUsage[] =
    "usage: norix-jack-roundtrip [--seconds N] [--model MODEL] [--period FRAMES] [--usbbuf MS] [--clock-ppm N]\n"
    "Streams N seconds (default 60) of a JACK loop through the bridge and a looped-back virtual\n"
    "device (default r700, JACK period 256, 4 ms USB transfers, the device's clock N ppm fast,\n"
    "default 0) and prints what it measured.\n";

// The edges' loops settle in about 20 s; their fill is judged from then on.
constexpr double kSettleSeconds = 30;

// Impulses on out_1, one every half second; one sample at this level.
constexpr float kImpulse = 0.8f;
// Half the emitted level: the edges resample, so a returning impulse can land between two samples
// and lose part of its peak. A return peaking at 0.5 still counts, one at 0.3 does not.
constexpr float kDetect = 0.4f;

// The measuring JACK client. Its process callback emits impulses, detects them coming back and
// keeps the latencies; everything it touches is sized before activation.
class LoopClient {
 public:
  // JackNoStartServer makes the open fail while no server answers, so main can retry by building a
  // new object; JackServerName is what makes JACK read the extra name argument. After any failure
  // client_ is null and ok() is false. The latency slots are allocated here because the process
  // callback must not allocate.
  LoopClient(const std::string& server, size_t maxImpulses) : latencies_(maxImpulses) {
    jack_status_t status{};
    client_ = jack_client_open("roundtrip", jack_options_t(JackNoStartServer | JackServerName), &status, server.c_str());
    if (client_ == nullptr) return;
    rate_ = jack_get_sample_rate(client_);
    spacing_ = rate_ / 2;
    for (int i = 0; i < 2; ++i) {
      out_[i] = jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                   JackPortIsOutput, 0);
      in_[i] = jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsInput, 0);
    }
    // The callback may run as soon as the client is activated, so the ports, the rate and the
    // spacing have to be in place before this point.
    jack_set_process_callback(client_, &LoopClient::process, this);
    if (jack_activate(client_) != 0) {
      // Closing and clearing the pointer here keeps the destructor from closing the same client a
      // second time.
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  // Closing the client ends the callbacks, which use this object through their argument, before
  // the members are destroyed.
  ~LoopClient() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  jack_client_t* client() const { return client_; }
  uint32_t rate() const { return rate_; }
  // Asks JACK for the client's name because the server may have changed "roundtrip" to a unique
  // one. Needs ok().
  std::string port(const char* name) const { return std::string(jack_get_client_name(client_)) + ":" + name; }

  // nextAt_ is still 0, so the first impulse goes out at the first frame handled after this. The
  // ports must be connected by then, or that impulse is lost.
  void start() { running_ = true; }
  uint64_t emitted() const { return emitted_.load(); }
  std::vector<uint32_t> latencies() const {
    // The acquire pairs with the release in process(): the first n entries are completely written,
    // and the callback may go on filling later slots while these are copied.
    const size_t n = found_.load(std::memory_order_acquire);
    return std::vector<uint32_t>(latencies_.begin(), latencies_.begin() + long(n));
  }

 private:
  // Walks the cycle frame by frame: it first looks for the outstanding impulse on in_1, then emits
  // the next one if it is due. In that order, a return arriving at the very frame of the next
  // emission is still measured against its own sentAt_.
  static int process(jack_nframes_t frames, void* arg) {
    // JACK process thread.
    auto& self = *static_cast<LoopClient*>(arg);
    float* out[2];
    const float* in[2];
    for (int i = 0; i < 2; ++i) {
      out[i] = static_cast<float*>(jack_port_get_buffer(self.out_[i], frames));
      in[i] = static_cast<const float*>(jack_port_get_buffer(self.in_[i], frames));
      // JACK does not clear output buffers, so without this whatever the buffer last held would be
      // played between the impulses.
      std::memset(out[i], 0, sizeof(float) * frames);
    }
    // now_ runs on across cycles, so a latency may span many periods. With a period of 256, an
    // impulse sent at frame 300 (offset 44 of the second cycle) and seen again at frame 1500 gives
    // 1200 frames.
    for (jack_nframes_t k = 0; k < frames; ++k, ++self.now_) {
      // waiting_ lets one impulse count once, even when resampling spreads it over several samples
      // above the threshold.
      if (self.waiting_ && std::fabs(in[0][k]) > kDetect) {
        // Relaxed is enough here, as only this thread writes found_.
        const size_t n = self.found_.load(std::memory_order_relaxed);
        if (n < self.latencies_.size()) {
          self.latencies_[n] = uint32_t(self.now_ - self.sentAt_);
          // Stored after the entry itself, so a reader that sees the new count also sees the
          // latency behind it.
          self.found_.store(n + 1, std::memory_order_release);
        }
        // Cleared even when the slots are full: further returns are then dropped rather than
        // written past the end.
        self.waiting_ = false;
      }
      if (self.running_ && self.now_ >= self.nextAt_) {
        out[0][k] = out[1][k] = kImpulse;
        self.sentAt_ = self.now_;
        // A latency of spacing_ frames or more cannot be measured, because sentAt_ now belongs to
        // the new impulse. At 48000 Hz that limit is 24000 frames, half a second.
        self.nextAt_ = self.now_ + self.spacing_;
        self.waiting_ = true;  // an impulse not back before the next one counts as lost
        self.emitted_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* out_[2] = {};
  jack_port_t* in_[2] = {};
  uint32_t rate_ = 48000;
  uint64_t spacing_ = 24000;
  std::atomic<bool> running_{false};
  // This and the next three fields are plain because only the process callback touches them once
  // the client is active. What crosses threads goes through the atomics running_, emitted_ and
  // found_.
  uint64_t now_ = 0;
  uint64_t nextAt_ = 0;
  uint64_t sentAt_ = 0;
  bool waiting_ = false;
  std::atomic<uint64_t> emitted_{0};
  std::vector<uint32_t> latencies_;
  std::atomic<size_t> found_{0};
};

// One look at the path, taken about every 100 ms. The fields are read one after another while the
// streams run, so they are close in time but not from one single instant.
struct Sample {
  double seconds;
  uint32_t renderFill;  // bytes in render FIFO 1
  uint32_t captureFill;
  uint32_t renderQueued;  // frames in the render pin's ring
  // The JACK edges: the fill each holds its path at, its target, and its ratio.
  int32_t renderEdgeFill, captureEdgeFill, renderTarget, captureTarget;
  // 1.0 is nominal. The report prints the distance from it in ppm, so 1.00005 shows as +50.0.
  double renderRatio, captureRatio;
};

// Running totals, not figures of the run: main reads them before and after and prints the
// differences. The subtractions are unsigned, so a 32-bit counter that wraps in between still
// gives the right difference.
struct Counters {
  uint32_t renderDropped[4], renderSilent[4], captureDropped[4];
  uint32_t noPacket;
  uint64_t pinDropped, pinSilent, pinPadded, pinSkipped, pinHeld;
  device::DeviceCounters device;
};

// Collects the totals from the driver's FIFOs, from the bridge and from the device. The bridge's
// figures are summed over the pins of all its clients.
Counters read(driver::DeviceContext& context, host::JackEndpoints& bridge, device::VirtualDevice& device) {
  Counters c{};
  for (int i = 0; i < 4; ++i) {
    c.renderDropped[i] = context.renderFifos[i].refusedAppends.load();
    c.renderSilent[i] = context.renderFifos[i].shortTakes.load();
    c.captureDropped[i] = context.captureFifos[i].refusedAppends.load();
  }
  c.noPacket = context.droppedBlocks.load();
  for (const auto& client : bridge.status())
    for (const auto& pin : client.pins) {
      // periodsSilent means two things by direction: on a capture pin a period recorded as
      // silence, on a render pin a period padded with it. The two are kept apart because each has
      // its own target.
      c.pinDropped += pin.periodsDropped;
      (pin.capture ? c.pinSilent : c.pinPadded) += pin.periodsSilent;
      c.pinSkipped += pin.framesSkipped;
      c.pinHeld += pin.cyclesHeld;
    }
  c.device = device.counters();
  return c;
}

}  // namespace

// Sets up the chain in order (jackd, driver and device, bridge, measuring client), samples it for
// the given time, prints the report and takes the chain down in reverse. Returns 2 for bad
// arguments, and 1 when the set-up fails or a target is missed.
int main(int argc, char** argv) {
  int seconds = 60;
  std::string modelName = "r700";
  uint32_t period = 256;
  int usbMs = 4;
  int clockPpm = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value matches none of the branches that need one, so it
    // ends in the usage text and exit status 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--seconds" && hasValue) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--model" && hasValue) {
      modelName = argv[++i];
    } else if (arg == "--period" && hasValue) {
      period = uint32_t(std::atoi(argv[++i]));
    } else if (arg == "--usbbuf" && hasValue) {
      usbMs = std::atoi(argv[++i]);
    } else if (arg == "--clock-ppm" && hasValue) {
      clockPpm = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const device::Model* model = device::findModel(modelName);
  // atoi reads text that is no number as 0, so a mistyped --seconds or --period is turned away
  // here.
  if (model == nullptr || seconds < 5 || period == 0 || !driver::validUsbBuffer(usbMs) ||
      clockPpm < device::kMinClockPpm || clockPpm > device::kMaxClockPpm) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Writing to a JACK server that has gone would otherwise end the process with SIGPIPE; ignored,
  // the write just returns an error.
  signal(SIGPIPE, SIG_IGN);
  // The client is opened again and again while jackd comes up, and JACK would print an error for
  // each failed try.
  jack_set_error_function([](const char*) {});

  // A JACK server of our own.
  const std::string server = "norix-roundtrip-" + std::to_string(getpid());
  // mkdtemp writes the final name into this array, so it cannot be a string literal. The folder
  // holds jackd's log and the registry file.
  char pattern[] = "/tmp/nxrt-XXXXXX";
  const std::string root = mkdtemp(pattern);
  // Real-time where the system allows; jackd runs on without it where it does not.
  std::vector<std::string> jackArgs = {"jackd", "--realtime", "-n", server, "-d", "dummy", "-r", "48000",
                                       "-p", std::to_string(period)};
  // These pointers lead into the strings of jackArgs, which must stay unchanged until the spawn.
  // The list has to end with a null pointer.
  std::vector<char*> jackArgv;
  for (std::string& a : jackArgs) jackArgv.push_back(a.data());
  jackArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added: standard output is opened on the log first,
  // then standard error is made a copy of it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root + "/jackd.log").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t jackd = -1;
  // Returns an error number rather than -1, hence the comparison with 0.
  if (posix_spawnp(&jackd, "jackd", &actions, nullptr, jackArgv.data(), environ) != 0) {
    std::fprintf(stderr, "norix-jack-roundtrip: cannot start jackd\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Waits for jackd to end before deleting the folder, so that it no longer has its log open
  // there.
  const auto stopJack = [&] {
    kill(jackd, SIGTERM);
    waitpid(jackd, nullptr, 0);
    std::filesystem::remove_all(root);
  };

  // The driver core and a looped-back virtual device, in this process.
  std::string error;
  std::shared_ptr<RegistryStore> registry = RegistryStore::open(root + "/registry.db", error);
  host::LinuxKernel kernel(registry);
  const std::string serviceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";
  // The settings are written before driver.entry and DeviceContext::add, so whatever either of
  // them reads is already in place.
  kernel.createKey(serviceKey);
  kernel.setDword(serviceKey, "rate", 48000);
  kernel.setDword(serviceKey, "usbbuf", uint32_t(usbMs));
  kernel.setDword(serviceKey, "asiobuf", 64);
  driver::Driver driver;
  driver.entry(kernel, serviceKey);
  device::DeviceOptions options;
  options.clock = device::ClockMode::RealTime;
  // 50 ppm at 48000 Hz is 2.4 frames per second, or 144 a minute, which the edges have to take up
  // by resampling.
  options.clockPpm = clockPpm;
  device::VirtualDevice device(*model, options);
  // The modulo wraps round when there are more inputs than outputs: with 8 outputs, input 8
  // (counted from 0) records output 0 again.
  for (uint32_t c = 0; c < model->inputChannels; ++c)
    device.setSource(c, device::Source::loopback(uint8_t(c % model->outputChannels)));
  host::HostKsDevice ks(device, {"USB\\VID_0416&PID_129B"}, "rt1");
  // The bridge is built after the driver has started, and ks may report changes before that. While
  // this is null they are skipped.
  host::JackEndpoints* bridgePtr = nullptr;
  ks.onChange = [&] {
    if (bridgePtr != nullptr) bridgePtr->filtersChanged("rt1");
  };
  driver::DeviceContext* context = nullptr;
  if (!ntSuccess(driver::DeviceContext::add(driver, ks, context))) return 1;
  context->start();
  // The FIFO fills come in bytes, and this frame size turns them into frames: 1536 bytes are 192
  // frames of 8 bytes, or 384 of 4.
  const bool packed = context->containerBits.load() != 16;
  const uint32_t fifoFrameBytes = packed ? 8 : 4;

  // Declared before the bridge, which appends to it through its callback, so it outlives the
  // bridge. The lines are printed only when the set-up fails.
  std::vector<std::string> log;
  host::JackEndpoints::Options bridgeOptions;
  bridgeOptions.serverName = server;
  bridgeOptions.retryMs = 100;
  auto bridge = std::make_unique<host::JackEndpoints>([&](const std::string& line) { log.push_back(line); },
                                                      bridgeOptions);
  bridgePtr = bridge.get();
  bridge->deviceArrived("rt1", driver::identityFor(model->vendorId, model->productId).displayName, ks, *context);

  int status = 0;
  {
    // The server answers after a moment; so does the bridge's client.
    std::unique_ptr<LoopClient> loop;
    // Each try waits 100 ms and then builds a fresh client, since one that failed to open stays
    // unusable. The waits add up to 10 s at most.
    for (int attempt = 0; attempt < 100 && !(loop && loop->ok()); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Two impulses a second plus 16 spare slots for the overrun at the end: 136 for a run of 60
      // s.
      loop = std::make_unique<LoopClient>(server, size_t(seconds) * 2 + 16);
    }
    std::string playback, capture;  // the filter's two clients
    for (int attempt = 0; attempt < 100 && (playback.empty() || capture.empty()); ++attempt) {
      bridge->settle();
      // The names are taken from the bridge, and only from connected clients, because the
      // connections below need the names under which the ports really exist.
      for (const auto& client : bridge->status())
        if (client.connected) (client.capture ? capture : playback) = client.name;
      if (playback.empty() || capture.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!loop || !loop->ok() || playback.empty() || capture.empty()) {
      std::fprintf(stderr, "norix-jack-roundtrip: no JACK server or no bridge client\n");
      for (const std::string& line : log) std::fprintf(stderr, "%s\n", line.c_str());
      status = 1;
    } else {
      // jack_connect takes the source first. The bridge's playback ports are fed by our outputs,
      // while its capture ports feed our inputs, so the argument order turns round for the last
      // two calls.
      jack_connect(loop->client(), loop->port("out_1").c_str(), (playback + ":playback_1").c_str());
      jack_connect(loop->client(), loop->port("out_2").c_str(), (playback + ":playback_2").c_str());
      jack_connect(loop->client(), (capture + ":capture_1").c_str(), loop->port("in_1").c_str());
      jack_connect(loop->client(), (capture + ":capture_2").c_str(), loop->port("in_2").c_str());
      // Whatever the capture FIFO held from before the pin ran is skipped in the first second.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bridge->settle();
      // Read before the first impulse and after the waiting second, so glitches from connecting
      // the ports do not count against the run.
      const Counters before = read(*context, *bridge, device);
      loop->start();
      const auto started = Clock::now();
      std::vector<Sample> samples;
      while (Clock::now() - started < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Zeroed, so a pin missing from the bridge's status leaves zeros in its fields.
        Sample s{};
        s.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        s.renderFill = context->renderFifos[0].fill();
        s.captureFill = context->captureFifos[0].fill();
        // Pin 0 is the render pin under test and pin 2 the capture pin; the others are passed
        // over.
        for (const auto& client : bridge->status())
          for (const auto& pin : client.pins)
            if (!pin.capture && pin.pinId == 0) {
              s.renderQueued = pin.queuedFrames;
              s.renderEdgeFill = pin.fillFrames;
              s.renderTarget = pin.targetFrames;
              s.renderRatio = pin.ratio;
            } else if (pin.capture && pin.pinId == 2) {
              s.captureEdgeFill = pin.fillFrames;
              s.captureTarget = pin.targetFrames;
              s.captureRatio = pin.ratio;
            }
        samples.push_back(s);
      }
      // Read as soon as the sampling ends, so that glitches during the printing are left out.
      const Counters after = read(*context, *bridge, device);
      const std::vector<uint32_t> latencies = loop->latencies();
      const auto startedNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
      // Read after the latencies, so it cannot be smaller than the number that came back. An
      // impulse still on its way at the end makes it one larger, for example 120 sent and 119
      // back.
      const uint64_t emitted = loop->emitted();
      const auto clients = bridge->status();

      const uint32_t rate = loop->rate();
      const auto ms = [&](double frames) { return frames * 1000.0 / rate; };
      std::printf(
          "norix-jack-roundtrip: %d s, %s (%s), JACK dummy %u Hz, period %u, USB transfers of %d ms, device clock "
          "%+d ppm\n",
          seconds, modelName.c_str(), packed ? "packed 24-bit" : "16-bit", rate, period, usbMs, clockPpm);

      std::printf("\ndriver FIFO counters over the run (blocks):\n");
      std::printf("  %-14s %8s %8s\n", "fifo", "dropped", "silent");
      for (int i = 0; i < 4; ++i) {
        std::printf("  render %d       %8u %8u\n", i + 1, after.renderDropped[i] - before.renderDropped[i],
                    after.renderSilent[i] - before.renderSilent[i]);
      }
      for (int i = 0; i < 4; ++i)
        std::printf("  capture %d      %8u %8s\n", i + 1, after.captureDropped[i] - before.captureDropped[i], "-");
      std::printf("  output blocks lost for want of a packet: %u\n", after.noPacket - before.noPacket);
      std::printf("  (render 2-4 and capture 2 have no pin: their counts are every block)\n");
      std::printf("bridge: render periods dropped %llu, padded with silence %llu, capture periods silent %llu, "
                  "capture frames skipped %llu\n",
                  (unsigned long long)(after.pinDropped - before.pinDropped),
                  (unsigned long long)(after.pinPadded - before.pinPadded),
                  (unsigned long long)(after.pinSilent - before.pinSilent),
                  (unsigned long long)(after.pinSkipped - before.pinSkipped));
      // A pin's count of held cycles starts with the pin, which opened before the run.
      std::printf("bridge: cycles the edges held their loops over (late cycle or device, or an outlier): %llu\n",
                  (unsigned long long)after.pinHeld);
      std::printf("device: starved packets %u, unmirrored input transfers %u, loopback underflows %u, clock slips %u\n",
                  after.device.starvedPackets - before.device.starvedPackets,
                  after.device.unmirroredInputTransfers - before.device.unmirroredInputTransfers,
                  after.device.loopbackUnderflows - before.device.loopbackUnderflows,
                  after.device.clockSlips - before.device.clockSlips);

      // Each glitch as the edge saw it: the path's fill, the ring, the FIFO, and how late the
      // parts of the path were (the callback into its cycle, the cycle from the one before, the
      // device's last transfer, the driver's worker's last pass), so that a glitch of a thread
      // that came late tells itself from one of the code's own.
      std::printf("\nglitches as the edges saw them (the first %u of each pin; times in microseconds):\n",
                  host::JackEdge::kGlitchRecords);
      std::printf("  %8s %-4s %6s %6s %6s %6s %6s %6s %8s %8s %8s %s\n", "at s", "kind", "frames", "fill", "target",
                  "ring", "fifo", "age", "spacing", "block", "worker", "");
      size_t shown = 0;
      for (const auto& client : clients)
        for (const auto& pin : client.pins)
          for (const auto& g : pin.glitches) {
            // The records also hold glitches from before the run. Both times are compared in
            // nanoseconds on one scale, and the table shows seconds since the start.
            if (g.atNs < startedNs) continue;
            ++shown;
            std::printf("  %8.3f %-4c %6d %6d %6d %6d %6d %6d %8d %8d %8d %s\n", double(g.atNs - startedNs) / 1e9, g.kind,
                        g.frames, g.fill, g.target, g.ring, g.fifo, g.ageFrames, g.spacingUsecs, g.sinceBlockUsecs,
                        g.sinceWorkerUsecs, g.disturbed ? "disturbed" : "");
          }
      if (shown == 0) std::printf("  none\n");

      std::printf("\nrender FIFO 1 fill (frames), per 10 s:\n");
      // A run that is no multiple of ten seconds gets a shorter last segment: 65 s gives seven,
      // the last labelled 60-70. A sample taken just past the end of a 60 s run falls in none.
      for (int segment = 0; segment * 10 < seconds; ++segment) {
        uint32_t lo = UINT32_MAX, hi = 0;
        double sum = 0;
        int n = 0;
        uint32_t queuedHi = 0;
        for (const Sample& s : samples) {
          if (s.seconds < segment * 10 || s.seconds >= (segment + 1) * 10) continue;
          lo = std::min(lo, s.renderFill);
          hi = std::max(hi, s.renderFill);
          sum += s.renderFill;
          queuedHi = std::max(queuedHi, s.renderQueued);
          ++n;
        }
        // Without samples the mean would divide by zero and the minimum would print as UINT32_MAX.
        if (n == 0) continue;
        std::printf("  %3d-%3d s  min %5u  mean %7.1f  max %5u   render ring max %u frame(s)\n", segment * 10,
                    (segment + 1) * 10, lo / fifoFrameBytes, sum / n / fifoFrameBytes, hi / fifoFrameBytes, queuedHi);
      }
      // The edges' own view: the fill each holds (device frames at the cycle's start) against
      // its target, and the ratio it resamples at (in ppm from nominal).
      std::printf("\nJACK edge fill (frames) and ratio (ppm), per 10 s:\n");
      for (int segment = 0; segment * 10 < seconds; ++segment) {
        // The limits start at the far ends of the signed range, so the first sample replaces both.
        // rt and ct end up with the target of the segment's last sample.
        int32_t rlo = INT32_MAX, rhi = INT32_MIN, clo = INT32_MAX, chi = INT32_MIN, rt = 0, ct = 0;
        double rr = 0, cr = 0;
        int n = 0;
        for (const Sample& s : samples) {
          if (s.seconds < segment * 10 || s.seconds >= (segment + 1) * 10) continue;
          rlo = std::min(rlo, s.renderEdgeFill);
          rhi = std::max(rhi, s.renderEdgeFill);
          clo = std::min(clo, s.captureEdgeFill);
          chi = std::max(chi, s.captureEdgeFill);
          rt = s.renderTarget;
          ct = s.captureTarget;
          rr += s.renderRatio;
          cr += s.captureRatio;
          ++n;
        }
        if (n == 0) continue;
        std::printf("  %3d-%3d s  render %5d..%-5d (target %d, ratio %+7.1f)  capture %5d..%-5d (target %d, ratio %+7.1f)\n",
                    segment * 10, (segment + 1) * 10, rlo, rhi, rt, (rr / n - 1) * 1e6, clo, chi, ct,
                    (cr / n - 1) * 1e6);
      }
      // Least-squares slope of the fill from `from` seconds on, in frames per minute.
      const auto trend = [&](double from) {
        // Sums for the usual slope formula, per second, times 60 at the end. Fills of 100 at 0 s
        // and 106 at 60 s give (2*6360 - 60*206) / (2*3600 - 60*60) = 0.1, so 6 frames per minute.
        // Fewer than two samples have no slope and give 0.
        double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
        for (const Sample& s : samples) {
          if (s.seconds < from) continue;
          const double y = double(s.renderFill) / fifoFrameBytes;
          sx += s.seconds;
          sy += y;
          sxx += s.seconds * s.seconds;
          sxy += s.seconds * y;
          ++n;
        }
        return n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60 : 0.0;
      };
      std::printf("  trend %+.2f frames per minute over the run, %+.2f after the first 10 s\n", trend(0), trend(10));

      std::vector<uint32_t> sorted = latencies;
      std::sort(sorted.begin(), sorted.end());
      std::printf("\nround trip, JACK out_1 to JACK in_1: %zu of %llu impulses came back\n", sorted.size(),
                  (unsigned long long)emitted);
      if (!sorted.empty()) {
        // With an even count the median is the upper of the two middle values: entry 60, counted
        // from 0, of 120.
        const uint32_t lo = sorted.front(), mid = sorted[sorted.size() / 2], hi = sorted.back();
        std::printf("  min %u  median %u  max %u frames  (%.2f / %.2f / %.2f ms)\n", lo, mid, hi, ms(lo), ms(mid),
                    ms(hi));
      }

      // What the ports report against what was measured.
      uint32_t playbackLatency = 0, captureLatency = 0;
      for (const auto& client : clients)
        for (const auto& pin : client.pins) {
          if (pin.pinId == 0) playbackLatency = pin.latencyFrames;
          if (pin.pinId == 2) captureLatency = pin.latencyFrames;
        }
      std::printf("\nport latencies: playback_1 %u + capture_1 %u = %u frames (%.2f ms)\n", playbackLatency,
                  captureLatency, playbackLatency + captureLatency, ms(playbackLatency + captureLatency));
      // Both sides become int before the subtraction, so a median below the reported latency
      // prints as a negative number instead of wrapping round.
      if (!sorted.empty())
        std::printf("  measured median minus reported: %+d frames (up to 2 ms of it the virtual device's "
                    "loopback)\n",
                    int(sorted[sorted.size() / 2]) - int(playbackLatency + captureLatency));

      // The figures with their targets. The loops settle in about 20 s; the fill is judged
      // from 30 s on.
      int32_t worstRender = 0, worstCapture = 0;
      // The largest distance in either direction, above or below the target. A run of 20 s has no
      // sample late enough and leaves both at 0.
      for (const Sample& s : samples) {
        if (s.seconds < kSettleSeconds) continue;
        worstRender = std::max(worstRender, std::abs(s.renderEdgeFill - s.renderTarget));
        worstCapture = std::max(worstCapture, std::abs(s.captureEdgeFill - s.captureTarget));
      }
      const uint64_t silent = after.pinSilent - before.pinSilent;
      const uint64_t skipped = after.pinSkipped - before.pinSkipped;
      const uint64_t padded = after.pinPadded - before.pinPadded;
      // Adds periods and blocks of different lengths, so the sum is no amount of audio; it only
      // has to be 0 for the target to be met.
      const uint64_t dropped = (after.pinDropped - before.pinDropped) +
                               (after.renderSilent[0] - before.renderSilent[0]) +
                               (after.renderDropped[0] - before.renderDropped[0]) + (after.noPacket - before.noPacket);
      int missed = 0;
      // Prints one line and counts a miss. The caller works out `ok` itself; `target` is just the
      // text shown beside the value.
      const auto row = [&](const char* what, long long value, const char* target, bool ok) {
        std::printf("  %-58s %8lld   %-12s %s\n", what, value, target, ok ? "ok" : "MISSED");
        missed += !ok;
      };
      char belowPeriod[32];
      std::snprintf(belowPeriod, sizeof belowPeriod, "< %u", period);
      std::printf("\ntargets over %d s (device clock %+d ppm):\n", seconds, clockPpm);
      row("capture periods silent", (long long)silent, "0", silent == 0);
      row("capture frames skipped", (long long)skipped, "0", skipped == 0);
      row("render blocks dropped (bridge, FIFO 1, no packet, short takes)", (long long)dropped, "0", dropped == 0);
      row("render periods padded with silence (the path nearly ran dry)", (long long)padded, "0", padded == 0);
      row("render fill, farthest from its target after 30 s (frames)", worstRender, belowPeriod,
          worstRender < int32_t(period));
      row("capture fill, farthest from its target after 30 s (frames)", worstCapture, belowPeriod,
          worstCapture < int32_t(period));
      std::printf("targets: %d met, %d missed\n", 5 - missed, missed);
      // A missed target also shows in the exit status, so a script can tell without reading the
      // table.
      if (missed != 0) status = 1;
    }
  }

  // The order matters: the measuring client has already closed with the block above, the bridge
  // lets go of ks and the context before these are removed, and jackd stops last, when no client
  // needs it any more.
  bridge->deviceLeaving("rt1");
  bridge.reset();
  context->remove();
  driver::DeviceContext::destroy(context);
  stopJack();
  return status;
}
