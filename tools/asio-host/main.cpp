// asio-host: an ASIO host on the command line. Lists the registered drivers,
// loads one through its class factory and calls it in the standard order
// (init, queries, createBuffers, start ... stop, disposeBuffers, Release).
//
//   asio-host list
//   asio-host info DRIVER
//   asio-host run DRIVER --seconds S [--loopback] [--record FILE.wav] [--play FILE.wav] [--latency]
//
// Exit status 0 on success, 1 on a failure (one line on standard error), 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/asio_driver_loader.h"
#include "tools/asio-host/host_session.h"

namespace {

using namespace norix::asiohost;

// Counted over the whole run: the tenth reset is still served, the eleventh makes 11 > 10 and ends
// the run with an error.
constexpr int kMaxResets = 10;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: asio-host list\n"
               "       asio-host info DRIVER\n"
               "       asio-host run DRIVER --seconds S [--loopback] [--record FILE.wav] [--play FILE.wav] "
               "[--latency]\n"
               "                            [--reset-wait S]\n"
               "Drivers are those registered under HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO in the registry store\n"
               "(NORIX_REGISTRY). --loopback copies every input to its output, --record writes all inputs,\n"
               "--play feeds outputs 1-2, --latency measures the round trip of an impulse from output 1 to\n"
               "input 1. On the driver's reset request the driver is made anew, as hosts do; while its\n"
               "device is away (a replug) that is tried again for up to --reset-wait seconds (default 10).\n");
}

// Returns the exit status for a failure, so a command can print its one line and leave with
// "return fail(...)".
int fail(const std::string& text) {
  std::fprintf(stderr, "asio-host: %s\n", text.c_str());
  return 1;
}

// A created and initialised driver, released when it goes.
struct Driver {
  IAsioDriver* object = nullptr;
  ~Driver() { release(); }
  // Clearing the pointer makes a second call harmless, which the destructor relies on after
  // stopDriver. It does not stop the driver or dispose of its buffers; that has to happen before.
  void release() {
    if (object != nullptr) object->lpVtbl->Release(object);
    object = nullptr;
  }
  // Calls go through the C-style function table, so the object is passed again as the first
  // argument: (*driver).start(driver.object). The object must not be null here.
  IAsioDriverVtbl const& operator*() const { return *object->lpVtbl; }
};

// Expects an empty Driver, since the pointer is overwritten without releasing an earlier object.
// After a failure the Driver is empty again.
bool createAndInit(DriverLibrary& library, const std::string& name, Driver& driver, std::string& error) {
  driver.object = library.create(error);
  if (driver.object == nullptr) return false;
  // init answers an ASIOBool, where true means success, unlike the calls below that are compared
  // with ASE_OK.
  if ((*driver).init(driver.object, nullptr) != ASIOTrue) {
    // Zeroed so that a message the driver leaves unwritten reads as empty and adds nothing to the
    // error text. It has to be fetched before the release below, while there is still an object to
    // ask.
    char message[128] = {};
    (*driver).getErrorMessage(driver.object, message);
    error = "init of " + name + " failed" + (message[0] != '\0' ? std::string(": ") + message : std::string()) +
            " (no device, or another host holds its ASIO connection)";
    driver.release();
    return false;
  }
  return true;
}

// The format is complete only when this returns true: the sample rate is written straight into it,
// the other fields at the end.
bool queryFormat(Driver& driver, DriverFormat& format, std::string& error) {
  int32_t inputs = 0, outputs = 0, minimum = 0, maximum = 0, preferred = 0, granularity = 0;
  if ((*driver).getChannels(driver.object, &inputs, &outputs) != ASE_OK ||
      (*driver).getBufferSize(driver.object, &minimum, &maximum, &preferred, &granularity) != ASE_OK ||
      (*driver).getSampleRate(driver.object, &format.sampleRate) != ASE_OK) {
    error = "the driver does not report its channels, buffer size or sample rate";
    return false;
  }
  ASIOChannelInfo info{};
  // The driver counts channels from 0, so channel 0 is the "input 1" of the messages. Its sample
  // type is taken as the type of the whole session.
  info.channel = 0;
  info.isInput = ASIOTrue;
  if (inputs < 1 || (*driver).getChannelInfo(driver.object, &info) != ASE_OK) {
    error = "the driver gives no information on input 1";
    return false;
  }
  format.inputs = inputs;
  format.outputs = outputs;
  format.bufferFrames = preferred;
  format.sampleType = info.type;
  return true;
}

int listCommand() {
  std::vector<std::string> names;
  std::string error;
  if (!listDrivers(names, error)) return fail(error);
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
  return 0;
}

int infoCommand(const std::string& name) {
  // Declared before the driver because locals are destroyed in reverse order: the driver object is
  // released while its library object still exists.
  DriverLibrary library;
  Driver driver;
  std::string error;
  if (!library.load(name, error) || !createAndInit(library, name, driver, error)) return fail(error);
  char driverName[32] = {};
  (*driver).getDriverName(driver.object, driverName);
  int32_t inputs = 0, outputs = 0, minimum = 0, maximum = 0, preferred = 0, granularity = 0, inLatency = 0,
          outLatency = 0;
  double rate = 0;
  (*driver).getChannels(driver.object, &inputs, &outputs);
  (*driver).getBufferSize(driver.object, &minimum, &maximum, &preferred, &granularity);
  (*driver).getSampleRate(driver.object, &rate);
  (*driver).getLatencies(driver.object, &inLatency, &outLatency);
  std::printf("driver: %s (version %d)\n", driverName, int((*driver).getDriverVersion(driver.object)));
  std::printf("library: %s\n", library.libraryPath().c_str());
  std::printf("inputs: %d\noutputs: %d\n", int(inputs), int(outputs));
  std::printf("sample rate: %.0f Hz\n", rate);
  std::printf("buffer size: min %d max %d preferred %d granularity %d frames\n", int(minimum), int(maximum),
              int(preferred), int(granularity));
  std::printf("latencies: input %d output %d frames\n", int(inLatency), int(outLatency));
  ASIOClockSource clocks[4] = {};
  // Goes in as the room in the array and comes back as the driver's count. The loop also stops at
  // 4, so a larger count cannot lead past the array.
  int32_t clockCount = 4;
  if ((*driver).getClockSources(driver.object, clocks, &clockCount) == ASE_OK)
    for (int32_t i = 0; i < clockCount && i < 4; ++i)
      std::printf("clock %d: %s%s\n", int(clocks[i].index), clocks[i].name,
                  clocks[i].isCurrentSource == ASIOTrue ? " (current)" : "");
  for (int direction = 0; direction < 2; ++direction) {
    const int32_t count = direction == 0 ? inputs : outputs;
    for (int32_t c = 0; c < count; ++c) {
      ASIOChannelInfo info{};
      info.channel = c;
      info.isInput = direction == 0 ? ASIOTrue : ASIOFalse;
      if ((*driver).getChannelInfo(driver.object, &info) != ASE_OK) return fail("getChannelInfo failed");
      // Channels are shown from 1, as in the usage text: channel 0 prints as "input 1".
      std::printf("%s %d: %s, %s\n", direction == 0 ? "input" : "output", int(c) + 1, info.name,
                  sampleTypeName(info.type));
    }
  }
  return 0;
}

// Creates buffers and starts; one error line on failure.
bool startDriver(Driver& driver, HostSession& session, std::string& error) {
  // ASIO requires the buffers to exist before start. If start then fails they are still there, and
  // recreate disposes of them before its next try.
  if (!session.attach(driver.object, error)) return false;
  if ((*driver).start(driver.object) != ASE_OK) {
    error = "start failed";
    return false;
  }
  return true;
}

// Undoes the start in reverse: callbacks end before their buffers go, and the object is released
// last. The Driver is then empty, as createAndInit needs it.
void stopDriver(Driver& driver) {
  (*driver).stop(driver.object);
  (*driver).disposeBuffers(driver.object);
  driver.release();
}

// After a reset request: the driver made anew and started. A device that went away (a
// replug) is waited for, up to `waitSeconds`, as a DAW waits for its interface.
bool recreate(DriverLibrary& library, const std::string& name, Driver& driver, HostSession& session,
              double waitSeconds, std::string& error) {
  // A steady clock keeps the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  bool said = false;
  for (;;) {
    DriverFormat again;
    if (createAndInit(library, name, driver, error) && queryFormat(driver, again, error)) {
      // Trying again would not help here, so the wait ends at once. The session sized its buffers
      // for the first format in prepare(), and one recording cannot change format halfway.
      if (!session.sameFormat(again)) {
        error = "the driver reports another format";
        return false;
      }
      if (startDriver(driver, session, error)) return true;
      (*driver).disposeBuffers(driver.object);
    }
    // Reached after every failed try that may be repeated. Without it the next createAndInit would
    // overwrite the pointer and the old object would never be released.
    driver.release();
    // Tested after the try, so a wait of 0 seconds still gives the driver one chance. The error
    // text is that of the last try.
    if (std::chrono::steady_clock::now() >= deadline) {
      error += " (the device did not come back within " + std::to_string(int(waitSeconds)) + " s)";
      return false;
    }
    if (!said) {
      std::fprintf(stderr, "asio-host: waiting up to %d s for the device to come back\n", int(waitSeconds));
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int runCommand(const std::string& name, const RunOptions& options) {
  DriverLibrary library;
  Driver driver;
  HostSession session;
  std::string error;
  DriverFormat format;
  // The order matters: the format must be known before prepare() sizes the session's memory, and
  // that memory must exist before the driver starts calling back. The first step that fails ends
  // the chain.
  if (!library.load(name, error) || !createAndInit(library, name, driver, error) ||
      !queryFormat(driver, format, error) || !session.prepare(options, format, error) ||
      !startDriver(driver, session, error))
    return fail(error);

  // What the driver says the path holds, for the round trip measured against it.
  int32_t inLatency = 0, outLatency = 0;
  (*driver).getLatencies(driver.object, &inLatency, &outLatency);
  int resets = 0;
  // Fixed once, so time spent on resets counts towards the run: with --seconds 10 and a device
  // away for 3 s, about 7 s are streamed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taking the request also clears it, so several requests between two looks lead to one
    // re-creation. It is served here on the main thread, not inside the driver's callback.
    if (!session.takeResetRequest()) continue;
    // As hosts do: drop the driver and make it anew.
    std::fprintf(stderr, "asio-host: %s requested a reset; re-creating it\n", name.c_str());
    stopDriver(driver);
    if (++resets > kMaxResets) return fail(name + " keeps requesting resets");
    if (!recreate(library, name, driver, session, options.resetWaitSeconds, error)) return fail("after a reset: " + error);
  }
  // The results below are read only after the stop, because the buffer thread writes the session's
  // recording and its counters while the driver runs.
  stopDriver(driver);

  std::printf("blocks: %llu, resets: %d\n", static_cast<unsigned long long>(session.blocks()), resets);
  // Comes before the latency check, so a run in which no impulse returned still gets its recording
  // written.
  if (!session.writeRecording(error)) return fail(error);
  if (options.latency) {
    std::string line;
    if (!session.latencySummary(line))
      return fail("no impulse came back on input 1 (route ASIO OUT 1 -> DEVICE OUT 1 and DEVICE IN 1 -> ASIO IN 1, "
                  "with the device looping its output back)");
    std::printf("%s\n", line.c_str());
    // These figures were asked for after the first start and are not renewed after a reset.
    std::printf("reported: input %d output %d frames\n", int(inLatency), int(outLatency));
  }
  if (session.blocks() == 0) return fail("the driver never called bufferSwitch");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without the program name, args[0] is the command, args[1] the driver and the options begin at
  // args[2].
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help") {
    usage(stdout);
    return 0;
  }
  if (args[0] == "list" && args.size() == 1) return listCommand();
  if (args[0] == "info" && args.size() == 2) return infoCommand(args[1]);
  if (args[0] == "run" && args.size() >= 2) {
    RunOptions options;
    bool haveSeconds = false;
    for (size_t i = 2; i < args.size(); ++i) {
      const std::string& a = args[i];
      // An option that needs a value matches only if another word follows; a trailing "--seconds"
      // therefore ends in the "unknown or incomplete" branch.
      const bool hasValue = i + 1 < args.size();
      if (a == "--seconds" && hasValue) {
        char* rest = nullptr;
        // The increment moves onto the value, and the loop then steps past it. strtod leaves rest
        // at the first character it did not use, so "5s" stops at "s" and is refused.
        options.seconds = std::strtod(args[++i].c_str(), &rest);
        // Written as a negated comparison so that "nan" is refused too, since every comparison
        // with NaN is false.
        if (rest == nullptr || *rest != '\0' || !(options.seconds > 0)) {
          std::fprintf(stderr, "asio-host: --seconds wants a positive number\n");
          return 2;
        }
        haveSeconds = true;
      } else if (a == "--reset-wait" && hasValue) {
        char* rest = nullptr;
        options.resetWaitSeconds = std::strtod(args[++i].c_str(), &rest);
        // Unlike --seconds, 0 is allowed: recreate then tries once and does not wait.
        if (rest == nullptr || *rest != '\0' || !(options.resetWaitSeconds >= 0) || options.resetWaitSeconds > 3600) {
          std::fprintf(stderr, "asio-host: --reset-wait wants seconds, 0 to 3600\n");
          return 2;
        }
      } else if (a == "--loopback") {
        options.loopback = true;
      } else if (a == "--latency") {
        options.latency = true;
      } else if (a == "--record" && hasValue) {
        options.recordPath = args[++i];
      } else if (a == "--play" && hasValue) {
        options.playPath = args[++i];
      } else {
        std::fprintf(stderr, "asio-host: unknown or incomplete option %s\n", a.c_str());
        usage(stderr);
        return 2;
      }
    }
    if (!haveSeconds) {
      std::fprintf(stderr, "asio-host: run needs --seconds S\n");
      return 2;
    }
    return runCommand(args[1], options);
  }
  usage(stderr);
  return 2;
}
