// norixd: the driver host. Loads the driver core, plugs the virtual devices,
// publishes their device interfaces in the device directory and serves them,
// until SIGINT or SIGTERM.
#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/device_interfaces.h"
#include "common/registry_store.h"
#include "device/models.h"
#include "device/virtual_device.h"
#include "driver/context.h"
#include "host/admin_server.h"
#include "host/control_server.h"
#include "host/device_directory.h"
#include "host/jack_bridge.h"
#include "host/usb_devices.h"
#include "host/linux_kernel.h"
#include "host/pipewire_endpoints.h"
#include "host/log_sink.h"
#include "host/plug_manager.h"

namespace {

constexpr const char kUsage[] =
    "usage: norixd [--runtime-dir DIR] [--registry FILE] [--virtual MODEL]... [--mic SOURCE]\n"
    "              [--clock-ppm N] [--record-output FILE.wav] [--no-pipewire] [--no-jack] [--no-usb]\n"
    "              [--log FILE]\n"
    "\n"
    "Hosts the norix driver core, serves the family's devices on the USB bus and\n"
    "any virtual devices, and publishes their device interfaces as Unix sockets in\n"
    "the device directory.\n"
    "\n"
    "  --runtime-dir DIR       device directory (default $NORIX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/norix)\n"
    "  --registry FILE         registry store (default $NORIX_REGISTRY, else $XDG_CONFIG_HOME/norix/registry.db)\n"
    "  --virtual MODEL         plug a virtual device; may be repeated (default: one r700 when\n"
    "                          no device of the family is on the USB bus at start)\n"
    "                          MODEL: r700, r700-old, r700-4ch, r7s, r6s, xmos6, xmos8, fullspeed, firmware\n"
    "                          (r700-old: an R700 of hardware 3.2.0, the older R700)\n"
    "  --mic SOURCE            what the devices capture: silence, sine:HZ[:DBFS], wav:FILE, loopback\n"
    "  --clock-ppm N           the virtual devices' clocks run N parts per million fast (or slow,\n"
    "                          when negative) against this machine's clock; -1000 to 1000, default 0\n"
    "  --record-output FILE    write what the first device plays to a WAV file\n"
    "  --no-pipewire           do not publish the audio endpoints as PipeWire nodes\n"
    "  --no-jack               do not bridge the audio endpoints to JACK\n"
    "  --no-usb                serve no real devices (the USB bus is not opened)\n"
    "  --log FILE              write the log to FILE instead of standard output; at 4 MiB it\n"
    "                          becomes FILE.1 and a new FILE begins\n"
    "\n"
    "The audio endpoints are published to a PipeWire daemon and to a JACK server, to\n"
    "each once it answers. A JACK library that is PipeWire's own reaches the same\n"
    "daemon: then the endpoints are published once, as PipeWire nodes.\n"
    "\n"
    "Lines alike (the same event again) are logged at most 5 times in 10 s; how many more\n"
    "came is said after.\n"
    "Prints \"norixd: ready\" once every device is published. The admin socket\n"
    "norixd.admin in the device directory plugs, unplugs and injects faults.\n"
    "The device directory must be norixd's own: a folder that holds anything else, is a\n"
    "link, belongs to another user or may be written by others is refused (exit status 2).\n";

// Set before any thread logs; lines before (usage errors) go to standard error.
norix::host::LogSink* gLog = nullptr;

// Whether the JACK library this process runs is PipeWire's (pw-jack, or PipeWire's libjack
// installed as the system's): its JACK server is then the PipeWire daemon.
bool jackIsPipewire() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 || info.dli_fname == nullptr) return false;
  return std::string(info.dli_fname).find("pipewire") != std::string::npos;
}

void logLine(const std::string& line) {
  if (gLog != nullptr) gLog->line(line);
}

// How long norixd's stop waits for its publishers to close their clients and nodes.
constexpr auto kPublishersStopLimit = std::chrono::seconds(3);

// Closes the publishers on a thread of their own, waiting at most kPublishersStopLimit: a server
// that answers nothing (a stopped jackd: libjack waits for it without limit) would otherwise hold
// norixd's stop up for ever. False when they did not close in time, with `heldBy` naming the
// server that did not answer; they are then left to the ending process, their clients to the
// server.
bool stopPublishers(std::unique_ptr<norix::host::JackEndpoints> jack,
                    std::unique_ptr<norix::host::PipewireEndpoints> pipewire, std::string& heldBy) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable closed;
    bool jackClosed = false;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread closer;
  try {
    closer = std::thread([shared, jack = std::move(jack), pipewire = std::move(pipewire)]() mutable {
      jack.reset();
      {
        std::lock_guard lock(shared->mutex);
        shared->jackClosed = true;
      }
      pipewire.reset();
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->closed.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the publishers went with the closer's work, closed here without a bound.
    return true;
  }
  std::unique_lock lock(shared->mutex);
  if (shared->closed.wait_for(lock, kPublishersStopLimit, [&] { return shared->done; })) {
    lock.unlock();
    closer.join();
    return true;
  }
  heldBy = shared->jackClosed ? "PipeWire daemon" : "JACK server";
  closer.detach();
  return false;
}

// Returns 2, the exit status for a bad command line; a failed start exits with 1.
int usageError(const std::string& message) {
  std::fprintf(stderr, "norixd: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norix;

  // Every thread inherits this mask; the main thread alone takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string runtimeDir;
  std::string registryPath;
  std::vector<std::string> models;
  std::string micText;
  std::string recordPath;
  bool noJack = false;
  bool noUsb = false;
  bool noPipewire = false;
  std::string logPath;
  int32_t clockPpm = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--runtime-dir") {
      if (!value(runtimeDir)) return usageError("--runtime-dir needs a folder");
    } else if (arg == "--registry") {
      if (!value(registryPath)) return usageError("--registry needs a file");
    } else if (arg == "--virtual") {
      if (!value(text)) return usageError("--virtual needs a model");
      if (device::findModel(text) == nullptr) return usageError("unknown model " + text);
      models.push_back(text);
    } else if (arg == "--mic") {
      if (!value(micText)) return usageError("--mic needs a source");
    } else if (arg == "--clock-ppm") {
      const std::string range = "--clock-ppm needs a whole number from " + std::to_string(device::kMinClockPpm) +
                                " to " + std::to_string(device::kMaxClockPpm);
      if (!value(text)) return usageError(range);
      char* end = nullptr;
      errno = 0;
      const long ppm = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || ppm < device::kMinClockPpm || ppm > device::kMaxClockPpm)
        return usageError(range);
      clockPpm = int32_t(ppm);
    } else if (arg == "--record-output") {
      if (!value(recordPath)) return usageError("--record-output needs a file");
    } else if (arg == "--no-jack") {
      noJack = true;
    } else if (arg == "--no-usb") {
      noUsb = true;
    } else if (arg == "--no-pipewire") {
      noPipewire = true;
    } else if (arg == "--log") {
      if (!value(logPath)) return usageError("--log needs a file");
    } else {
      return usageError("unknown argument " + arg);
    }
  }
  const bool defaultVirtual = models.empty();
  if (runtimeDir.empty()) runtimeDir = devices::defaultRuntimeDir();
  if (registryPath.empty()) registryPath = RegistryStore::defaultPath();

  host::MicSource mic;
  if (!micText.empty()) {
    std::string error;
    std::optional<host::MicSource> parsed = host::parseMicSource(micText, error);
    if (!parsed) return usageError(error);
    mic = *parsed;
  }

  // Sockets, folders and files of the device directory are the user's alone.
  umask(0077);

  std::string error;
  host::LogSink log(logPath);
  if (!log.open(error)) {
    std::fprintf(stderr, "norixd: %s\n", error.c_str());
    return 1;
  }
  gLog = &log;
  std::shared_ptr<RegistryStore> registry = RegistryStore::open(registryPath, error);
  if (!registry) {
    std::fprintf(stderr, "norixd: %s\n", error.c_str());
    return 1;
  }

  // Every thread norixd needs from the start is made before it is ready; without them it
  // refuses to start (exit 1) and leaves nothing behind.
  auto noThread = [](const char* what, const std::system_error& e) {
    std::fprintf(stderr, "norixd: cannot start the %s (%s)\n", what, e.what());
  };
  std::unique_ptr<host::ControlServer> server;
  try {
    server = std::make_unique<host::ControlServer>(logLine);
  } catch (const std::system_error& e) {
    noThread("control server's thread", e);
    return 1;
  }
  bool refused = false;
  std::unique_ptr<host::DeviceDirectory> directory = host::DeviceDirectory::open(runtimeDir, *server, error, &refused);
  if (!directory) {
    std::fprintf(stderr, "norixd: %s\n", error.c_str());
    return refused ? 2 : 1;
  }

  host::LinuxKernel kernel(registry);
  kernel.log = logLine;
  driver::Driver driver;
  const NtStatus loaded = driver.entry(kernel, host::kServiceKeyPath);
  if (!ntSuccess(loaded)) {
    std::fprintf(stderr, "norixd: driver entry failed with %08X\n", unsigned(loaded));
    return 1;
  }

  // Where the audio endpoints go. PipeWire's JACK library reaches the PipeWire daemon: the
  // endpoints would show twice, so the JACK bridge stays off then.
  const bool jackViaPipewire = !noJack && jackIsPipewire();
  const bool useJack = !noJack && !(jackViaPipewire && !noPipewire);
  const std::string choice = !noPipewire && useJack ? "PipeWire nodes and JACK clients"
                             : !noPipewire          ? "PipeWire nodes"
                             : useJack              ? "JACK clients"
                                                    : "none";
  logLine("norixd: audio endpoints: " + choice +
          (jackViaPipewire && !noPipewire ? " (the JACK library is PipeWire's: published once, as nodes)" : ""));
  const std::string endpointsPath = runtimeDir + "/" + host::kEndpointsFileName;
  std::ofstream(endpointsPath) << choice << "\n";

  // The publishers outlive the plugging: a device's pins close while it leaves.
  std::unique_ptr<host::PipewireEndpoints> pipewire;
  std::unique_ptr<host::JackEndpoints> jack;
  std::unique_ptr<host::EndpointObservers> endpoints;
  std::unique_ptr<host::PlugManager> plug;
  int status = 0;
  const char* starting = "PipeWire publisher's thread";
  try {
    if (!noPipewire) pipewire = std::make_unique<host::PipewireEndpoints>(logLine);
    starting = "JACK bridge's thread";
    if (useJack) jack = std::make_unique<host::JackEndpoints>(logLine);
    starting = "plug-and-play thread";
    endpoints = std::make_unique<host::EndpointObservers>(std::vector<host::EndpointObserver*>{pipewire.get(), jack.get()});
    plug = std::make_unique<host::PlugManager>(driver, kernel, *directory, logLine);
    plug->setEndpointObserver(endpoints.get());
  } catch (const std::system_error& e) {
    noThread(starting, e);
    status = 1;
  }
  // Real devices first: without any on the bus, and without a --virtual, a virtual R700
  // stands in. A device that is there but could not be taken is not replaced by a virtual
  // one: its line says what to do.
  std::unique_ptr<host::UsbDevices> usb;
  if (status == 0 && !noUsb) {
    try {
      usb = host::UsbDevices::start(*plug, logLine, error);
      if (!usb) logLine("norixd: " + error + "; serving virtual devices only");
      plug->settle();
    } catch (const std::system_error& e) {
      noThread("USB event thread", e);
      status = 1;
    }
  }
  if (status == 0 && defaultVirtual && (!usb || usb->arrivals() == 0)) models.push_back("r700");
  bool first = true;
  for (const std::string& name : models) {
    if (status != 0) break;
    host::CableOptions options;
    options.model = device::findModel(name);
    options.mic = mic;
    options.clockPpm = clockPpm;
    if (first) options.recordPath = recordPath;
    first = false;
    if (!plug->plugCable(options, error)) {
      std::fprintf(stderr, "norixd: cannot plug %s: %s\n", name.c_str(), error.c_str());
      status = 1;
      break;
    }
  }

  host::AdminServer admin([&plug](const std::string& command) { return plug->command(command); });
  if (status == 0 && !admin.start(runtimeDir + "/" + host::kAdminSocketName, error)) {
    std::fprintf(stderr, "norixd: %s\n", error.c_str());
    status = 1;
  }

  if (status == 0) {
    logLine("norixd: ready");
    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    logLine(std::string("norixd: ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM") + ", removing devices");
  }

  // Removal as at a shutdown: devices leave and their streams stop, then every
  // connection is ended (which lets each removed context go), then the rest.
  admin.stop();
  if (usb) usb->stopWatching();
  if (plug) plug->removeAll();
  server->shutdown();
  plug.reset();
  usb.reset();
  std::remove(endpointsPath.c_str());
  endpoints.reset();
  std::string heldBy;
  if (!stopPublishers(std::move(jack), std::move(pipewire), heldBy)) {
    // Their thread may still be inside a call to the server: nothing it can reach is freed, and
    // the process ends without running its destructors.
    logLine("norixd: the " + heldBy + " did not answer within " + std::to_string(kPublishersStopLimit.count()) +
            " s; norixd stops without closing its clients there");
    directory.reset();
    if (status == 0) logLine("norixd: stopped");
    std::fflush(nullptr);
    _exit(status);
  }
  directory.reset();
  driver.unload();
  server.reset();
  if (status == 0) logLine("norixd: stopped");
  gLog = nullptr;
  return status;
}
