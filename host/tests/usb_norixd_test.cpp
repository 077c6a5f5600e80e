// norixd on a USB bus: the real libusb inside norixd talks to an emulated usbfs
// (umockdev) whose devices are the virtual device model, so the R700 the rest of
// the suite streams from answers the same ioctls a kernel would.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_driver.h"
#include "asio/control_device_link.h"
#include "common/control_device.h"
#include "common/control_records.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "host/tests/usbfs_emulator.h"
#include "device/hid_protocol.h"
#include "device/models.h"
#include "outside/hidctrllib/hidctrllib.h"

extern char** environ;

namespace norix {
namespace {

namespace fs = std::filesystem;
using usbtest::EmulatedDevice;
using usbtest::EmulatedDeviceOptions;
using usbtest::EmulatedUsb;

// Waits (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// norixd started under the emulation, with its own device directory and registry.
class Norixd {
 public:
  Norixd(const std::string& scratch, const EmulatedUsb& usb, std::vector<std::string> prefix = {},
         std::vector<std::string> extra = {})
      : runtimeDir_(scratch + "/rt"), log_(scratch + "/norixd.log") {
    std::vector<std::string> args = std::move(prefix);
    for (const char* a : {NORIXD_PATH, "--no-jack", "--runtime-dir"}) args.push_back(a);
    args.push_back(runtimeDir_);
    args.push_back("--registry");
    args.push_back(scratch + "/registry.db");
    for (std::string& a : extra) args.push_back(std::move(a));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) env.push_back(*e);
    for (const std::string& v : usb.childEnvironment()) env.push_back(v);
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out);
  }
  ~Norixd() { stop(); }

  // Stops it (SIGTERM) and waits: its exit status, -1 when it did not exit by itself.
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = -1;
    } else {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    return status_;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string output() const { return readFile(log_); }
  bool said(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }
  const std::string& runtimeDir() const { return runtimeDir_; }

 private:
  std::string runtimeDir_;
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/norix-usb-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- an ASIO host on the buffer thread: what inputs 1 and 2 carried, a tone on output 1 ----------

constexpr int32_t kBlock = 64;
constexpr int kOutputPeriod = 96;  // 500 Hz at 48 kHz on ASIO output 1

struct ToneHost {
  ToneHost() {
    for (auto& channel : recorded) channel.reserve(48000);  // the buffer thread does not allocate
  }
  int16_t* in[2][2] = {};
  int16_t* out[2] = {};
  std::atomic<uint64_t> blocks{0};
  std::atomic<bool> recording{false};
  std::vector<int16_t> recorded[2];
  std::atomic<uint64_t> recordedFrames{0};
  uint64_t phase = 0;

  void onBlock(int half) {
    for (int32_t f = 0; f < kBlock; ++f, ++phase)
      out[half][f] = int16_t(8000.0 * std::sin(2.0 * M_PI * double(phase % kOutputPeriod) / kOutputPeriod));
    if (recording.load() && recorded[0].size() + kBlock <= recorded[0].capacity()) {
      for (int c = 0; c < 2; ++c) recorded[c].insert(recorded[c].end(), in[c][half], in[c][half] + kBlock);
      recordedFrames.fetch_add(kBlock);
    }
    blocks.fetch_add(1);
  }
};

ToneHost* g_host = nullptr;
void bufferSwitch(int32_t half, ASIOBool) { g_host->onBlock(half); }
int32_t asioMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOCallbacks g_callbacks{&bufferSwitch, nullptr, &asioMessage, nullptr};

// Power of one frequency in what an input recorded (Goertzel). Comparing two tones' powers
// tells which one a channel carries, whatever a scheduling hiccup did to a few blocks.
double powerAt(const std::vector<int16_t>& samples, double hz) {
  const double w = 2.0 * M_PI * hz / 48000.0;
  const double k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s0 = double(x) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

constexpr double kDeviceTone = 1000.0;
constexpr double kAsioTone = 48000.0 / kOutputPeriod;

// Input 1 carries the device's tone and input 2 the ASIO output's, each 20 dB above the other
// and louder than an amplitude of 1000.
void expectTonesArrived(const ToneHost& host) {
  for (int c = 0; c < 2; ++c) {
    const double half = 1000.0 * double(host.recorded[c].size()) / 2.0;
    EXPECT_GT(powerAt(host.recorded[c], c == 0 ? kDeviceTone : kAsioTone), half * half) << "input " << c + 1;
  }
  EXPECT_GT(powerAt(host.recorded[0], kDeviceTone), 100.0 * powerAt(host.recorded[0], kAsioTone))
      << "the device's tone on ASIO input 1";
  EXPECT_GT(powerAt(host.recorded[1], kAsioTone), 100.0 * powerAt(host.recorded[1], kDeviceTone))
      << "ASIO output 1 back through the device's loopback on ASIO input 2";
}

class UsbNorixdTest : public ::testing::Test {
 protected:
  // The R700 on the bus: a 1 kHz tone on input 1, output 1 looped back to input 2.
  static EmulatedDeviceOptions r700(uint8_t port = 1) {
    EmulatedDeviceOptions options;
    options.port = port;
    options.sources = {device::Source::sine(1000, -6), device::Source::loopback(0)};
    return options;
  }

  // Routes device input 1 and 2 to ASIO inputs 1 and 2, and ASIO output 1 to device output 1.
  static void routeForTheTest(ControlDevice& control) {
    RoutingTable table;
    table.cells[RoutingTable::cellIndex(kAsioIn, 0, kDeviceIn, 0)] = 1;
    table.cells[RoutingTable::cellIndex(kAsioIn, 1, kDeviceIn, 1)] = 1;
    table.cells[RoutingTable::cellIndex(kDeviceOut, 0, kAsioOut, 0)] = 1;
    std::vector<uint8_t> request(kWireRequestBytes), reply(kWireRequestBytes);
    storeI32(request.data(), WIRE_SET_ROUTING);
    for (size_t i = 0; i < kRoutingCells; ++i) storeU32(request.data() + 4 + 4 * i, table.cells[i]);
    ASSERT_EQ(control.sendWireRequest(request.data(), reply.data()), 0);
  }

  // Starts an ASIO client on norixd's device, plays for a moment, and records the inputs.
  void streamThroughAsio(const std::string& runtimeDir, ToneHost& host, std::unique_ptr<asio::AsioDriver>& driver) {
    g_host = &host;
    driver = std::make_unique<asio::AsioDriver>(nullptr, std::make_unique<asio::ControlDeviceLink>(runtimeDir));
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[3] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 3, kBlock, &g_callbacks), ASE_OK);
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    ASSERT_EQ(info.type, ASIOSTInt16LSB) << "the R700 streams 16-bit samples";
    for (int h = 0; h < 2; ++h) {
      host.in[0][h] = static_cast<int16_t*>(infos[0].buffers[h]);
      host.in[1][h] = static_cast<int16_t*>(infos[1].buffers[h]);
      host.out[h] = static_cast<int16_t*>(infos[2].buffers[h]);
    }
    ASSERT_EQ(driver->start(), ASE_OK);
    // Past the start and the loopback's delay, a second of what the inputs carry.
    ASSERT_TRUE(eventually([&] { return host.blocks.load() > 48000 / kBlock / 2; }));
    host.recording = true;
    ASSERT_TRUE(eventually([&] { return host.recordedFrames.load() >= 48000; }));
    host.recording = false;
  }

  static uint32_t statusWord(ControlDevice& control, int word) {
    uint8_t request[128] = {};
    uint8_t reply[128] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    if (control.sendFormatRequest(request, reply) != 0) return ~0u;
    return loadU32(reply + 4 * word);
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  Scratch scratch;
  EmulatedUsb usb;
};

TEST_F(UsbNorixdTest, TheEmulatedR700IsClaimedStreamsThroughAsioAndGoesBackToItsKernelDrivers) {
  EmulatedDevice& device = usb.plug(r700());
  const std::set<int> boundAtPlug = device.kernelBound();
  ASSERT_EQ(boundAtPlug, (std::set<int>{0, 1, 2, 4})) << "audio control, streaming and HID have kernel drivers";

  Norixd norixd(scratch.path(), usb);
  ASSERT_TRUE(norixd.said("norixd: ready")) << norixd.output();
  EXPECT_NE(norixd.output().find("norixd: usb-1-1: USB\\VID_0416&PID_129B\\usb-1-1 USB device at 1-1 0416:129B"),
            std::string::npos)
      << norixd.output();
  EXPECT_EQ(norixd.output().find("vdev"), std::string::npos) << "a real device replaces the default virtual one";
  EXPECT_NE(readFile(norixd.runtimeDir() + "/usb-1-1/properties").find("instance=USB\\VID_0416&PID_129B\\usb-1-1\n"),
            std::string::npos)
      << "the device's folder says it is the device at 1-1 of the USB bus";

  ControlDevice control(ControlVariant::ControlPanel, norixd.runtimeDir());
  ASSERT_TRUE(control.open());
  routeForTheTest(control);
  ToneHost host;
  std::unique_ptr<asio::AsioDriver> driver;
  streamThroughAsio(norixd.runtimeDir(), host, driver);
  expectTonesArrived(host);
  driver->stop();
  driver->disposeBuffers();
  driver.reset();

  // What norixd said to the kernel from opening the device to its first input URB: each
  // interface taken from its kernel driver before it is claimed, no SET_CONFIGURATION (the
  // kernel configured the device; setting it again would reset it), the descriptors read,
  // the streaming settings selected and every recorded pipe reset, the rate sent to the clock.
  const std::vector<std::string> expected = {
      "detach 0", "claim 0", "detach 1", "claim 1", "detach 2", "claim 2",
      "claim 3",  // the firmware update interface: no kernel driver holds it
      "detach 4", "claim 4",
      "control 80 06 00 01 00 00 12 00",  // device descriptor
      "control 80 06 00 02 00 00 09 00",  // configuration header
      "control 80 06 00 02 00 00 05 01",  // the whole configuration, 261 bytes
      "setinterface 1 1", "clear-halt 01",  // streaming out
      "setinterface 2 1", "clear-halt 82",  // streaming in
      "setinterface 4 0", "clear-halt 83", "clear-halt 04",  // HID interrupt in and out
      "control 21 01 00 01 00 29 04 00 : 80 bb 00 00",  // SET_CUR 48000 Hz to clock entity 0x29
      "iso-in 82 32x192",                               // 4 ms of high-speed packets
  };
  std::vector<std::string> upToStream;
  for (const std::string& line : device.chat()) {
    upToStream.push_back(line);
    if (line.rfind("iso-in", 0) == 0) break;
  }
  EXPECT_EQ(upToStream, expected) << "norixd said:\n" << joined(upToStream) << "expected:\n" << joined(expected);

  EXPECT_EQ(norixd.stop(), 0) << norixd.output();
  EXPECT_EQ(device.kernelBound(), boundAtPlug) << "every interface went back to its kernel driver\n" << joined(device.chat());
  EXPECT_TRUE(device.claimed().empty());
}

TEST_F(UsbNorixdTest, UnpluggingMidStreamIsASurpriseRemovalAndPluggingAgainBringsItBack) {
  EmulatedDevice& first = usb.plug(r700());
  Norixd norixd(scratch.path(), usb);
  ASSERT_TRUE(norixd.said("norixd: ready")) << norixd.output();
  const std::string folder = norixd.runtimeDir() + "/usb-1-1";
  ASSERT_TRUE(fs::exists(folder));
  {
    ControlDevice control(ControlVariant::ControlPanel, norixd.runtimeDir());
    ASSERT_TRUE(control.open());
    routeForTheTest(control);
    ToneHost host;
    std::unique_ptr<asio::AsioDriver> driver;
    streamThroughAsio(norixd.runtimeDir(), host, driver);
    ASSERT_EQ(statusWord(control, StatusRecord::kStreamsStopped), 0u);

    usb.unplug(first);
    ASSERT_TRUE(norixd.said("norixd: usb-1-1: removed")) << norixd.output();
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); })) << "the device's folder goes";
    EXPECT_EQ(statusWord(control, StatusRecord::kStreamsStopped), 1u) << "the open connection learns the streams stopped";
    const uint64_t blocks = host.blocks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host.blocks.load(), blocks) << "no audio moves once the device is gone";
    driver->stop();
    driver->disposeBuffers();
  }
  EXPECT_TRUE(norixd.said("norixd: usb-1-1: gone")) << "the context goes once its last connection closed";
  EXPECT_TRUE(norixd.running()) << "norixd serves on";

  EmulatedDevice& second = usb.plug(r700());
  ASSERT_TRUE(eventually([&] { return count(norixd.output(), "USB device at 1-1 0416:129B") == 2; }))
      << norixd.output();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder + "/properties"); }));
  ControlDevice control(ControlVariant::ControlPanel, norixd.runtimeDir());
  ASSERT_TRUE(control.open());
  routeForTheTest(control);
  ToneHost host;
  std::unique_ptr<asio::AsioDriver> driver;
  streamThroughAsio(norixd.runtimeDir(), host, driver);
  expectTonesArrived(host);
  EXPECT_GT(second.isoSubmitted(), 0u);
  driver->stop();
  driver->disposeBuffers();
  EXPECT_EQ(norixd.stop(), 0) << norixd.output();
}


// A device norixd cannot take gets one line naming it, the interface and why; what it had
// taken goes back to the kernel drivers, and the next device on the bus is served.
TEST_F(UsbNorixdTest, ADeviceThatCannotBeTakenIsNamedInOneLineAndTheOthersAreServed) {
  struct Case {
    const char* what;
    std::set<int> busy;
    unsigned nodeMode;
    std::vector<std::string> prefix;  // how norixd is started
    std::string line;                 // what it says about the first device
    bool another;                     // a second device that can be taken is on the bus
  };
  const Case cases[] = {
      {"another program holds the streaming input", {2}, 0666, {},
       "norixd: usb 1-1 0416:129B: cannot claim interface 2 (audio streaming): busy, another program holds it\n",
       true},
      // As root the node's mode is no obstacle: norixd runs in a user namespace of its own,
      // where the node's owner is nobody it knows, as for a user without the udev rule.
      {"the node may not be opened", {}, 0, {"unshare", "--user", "--"},
       "(insufficient permissions) (no udev rule gives this user the device: see docs/usb.md)\n", true},
      // Alone on the bus, the refused device is not replaced by the default virtual one.
      {"the only device is refused", {1}, 0666, {},
       "norixd: usb 1-1 0416:129B: cannot claim interface 1 (audio streaming): busy, another program holds it\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmulatedUsb bus;
    EmulatedDeviceOptions refused = r700(1);
    refused.busyInterfaces = c.busy;
    refused.nodeMode = c.nodeMode;
    EmulatedDevice& first = bus.plug(refused);
    const std::set<int> boundAtPlug = first.kernelBound();
    EmulatedDevice* second = c.another ? &bus.plug(r700(2)) : nullptr;
    Scratch where;
    Norixd norixd(where.path(), bus, c.prefix);
    ASSERT_TRUE(norixd.said("norixd: ready")) << norixd.output();
    const std::string out = norixd.output();
    const size_t at = out.find(c.line);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t start = out.rfind('\n', at);
    const std::string line = out.substr(start == std::string::npos ? 0 : start + 1, at + c.line.size() - start - 1);
    EXPECT_EQ(line.rfind("norixd: usb 1-1 0416:129B: ", 0), 0u) << "one line, naming the device: " << line;
    EXPECT_EQ(out.find("usb-1-1"), std::string::npos) << "the refused device is not served\n" << out;
    if (second != nullptr) {
      EXPECT_NE(out.find("norixd: usb-1-2: USB\\VID_0416&PID_129B\\usb-1-2"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("vdev"), std::string::npos) << out;
    EXPECT_EQ(first.kernelBound(), boundAtPlug) << "what was taken went back\n" << joined(first.chat());
    EXPECT_TRUE(first.claimed().empty());
    if (second != nullptr) {
      EXPECT_GT(second->claimed().size(), 0u);
    }
    EXPECT_EQ(norixd.stop(), 0) << norixd.output();
  }
}

// The panel's HID library reaches the emulated device through norixd: its reports are
// interrupt transfers through libusb, answered by the model's HID firmware.
TEST_F(UsbNorixdTest, ThePanelsHidLibraryReadsTheParameterBlockAndWritesAByteTheDeviceHolds) {
  EmulatedDevice& device = usb.plug(r700());
  ASSERT_NE(device.hid(), nullptr);
  Norixd norixd(scratch.path(), usb);
  ASSERT_TRUE(norixd.said("norixd: ready")) << norixd.output();

  setenv("NORIX_RUNTIME_DIR", norixd.runtimeDir().c_str(), 1);
  void* library = dlopen(HIDCTRLLIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto init = reinterpret_cast<InitHidCtrlFunction>(dlsym(library, hidctrl::kInitHidCtrlName));
  auto get = reinterpret_cast<GetUiParaFunction>(dlsym(library, hidctrl::kGetUiParaName));
  auto send = reinterpret_cast<SendUiParaFunction>(dlsym(library, hidctrl::kSendUiParaName));
  ASSERT_TRUE(init && get && send);
  static std::atomic<int> parameters{0};
  init([](int event) {
    if ((event & 0xFF) == hidctrl::ParametersChanged) parameters.fetch_add(1);
    return 0;
  });
  ASSERT_TRUE(eventually([] { return parameters.load() > 0; })) << "the library read the parameter block";
  unsigned char block[hid::kParaBlockBytes] = {};
  ASSERT_EQ(get(block), 0);
  const auto held = device.hid()->paraBlock();
  EXPECT_EQ(std::vector<uint8_t>(block, block + sizeof block), std::vector<uint8_t>(held.begin(), held.end()));

  const uint8_t wanted = uint8_t(block[4] + 17);
  block[4] = wanted;
  ASSERT_EQ(send(block), 0);
  EXPECT_TRUE(eventually([&] { return device.hid()->paraBlock()[4] == wanted; })) << "the device holds the new byte";
  size_t written = 0;
  for (const std::string& line : device.chat()) written += line.rfind("interrupt-out 04 8", 0) == 0;
  EXPECT_GT(written, 0u) << "the reports went out as interrupt transfers\n" << joined(device.chat());
  EXPECT_EQ(norixd.stop(), 0) << norixd.output();
}

// The device in its firmware-download state: one interface, served control-only, and the
// download tool's class requests reach it through the wire channel as control transfers.
TEST_F(UsbNorixdTest, AFirmwareStateDeviceIsServedControlOnlyAndPassesClassRequestsThrough) {
  EmulatedDeviceOptions options = r700();
  options.model = device::findModel("firmware");
  EmulatedDevice& device = usb.plug(options);
  Norixd norixd(scratch.path(), usb);
  ASSERT_TRUE(norixd.said("norixd: ready")) << norixd.output();
  EXPECT_NE(norixd.output().find("usb-1-1: USB\\VID_0416&PID_129B\\usb-1-1 USB device at 1-1 0416:129B \"norix R700\", "
                                 "control-only (firmware state), interfaces: xmosctl"),
            std::string::npos)
      << norixd.output();
  ControlDevice control(ControlVariant::ControlPanel, norixd.runtimeDir());
  ASSERT_TRUE(control.open());
  // DFU_GETSTATUS, a class request to interface 0, device to host, 6 bytes.
  std::vector<uint8_t> request(kWireRequestBytes), reply(kWireRequestBytes);
  storeI32(request.data(), WIRE_CONTROL_TRANSFER);
  request[4] = 0x1B;
  request[8] = 3;
  storeU32(request.data() + 20, 6);
  request[24] = 1;
  EXPECT_EQ(control.sendWireRequest(request.data(), reply.data()), 0);
  // A request the device does not know is stalled: the caller gets the stall's status, and
  // the control pipe works again for the next request.
  request[8] = 0x55;
  NtStatus status = 0;
  EXPECT_EQ(control.sendWireRequest(request.data(), reply.data(), &status), -2);
  EXPECT_EQ(status, STATUS_DEVICE_DATA_ERROR);
  request[8] = 3;
  EXPECT_EQ(control.sendWireRequest(request.data(), reply.data()), 0);
  const std::vector<std::string> chat = device.chat();
  EXPECT_NE(std::find(chat.begin(), chat.end(), "control a1 03 00 00 00 00 06 00"), chat.end()) << joined(chat);
  EXPECT_EQ(device.claimed(), (std::set<int>{0})) << joined(chat);
  EXPECT_EQ(norixd.stop(), 0) << norixd.output();
}

// Input transfers that fail end the input stream with their status in the status record. An
// isochronous endpoint has no STALL handshake: the kernel reports a failed transaction, which
// libusb gives as an error, and the driver sees STATUS_UNSUCCESSFUL.
TEST_F(UsbNorixdTest, FailingInputTransfersEndTheInputStreamWithTheirStatus) {
  EmulatedDevice& device = usb.plug(r700());
  Norixd norixd(scratch.path(), usb);
  ASSERT_TRUE(norixd.said("norixd: ready")) << norixd.output();
  ControlDevice control(ControlVariant::ControlPanel, norixd.runtimeDir());
  ASSERT_TRUE(control.open());
  ASSERT_TRUE(eventually([&] { return device.isoSubmitted() > 20; })) << "it streams";
  EXPECT_EQ(statusWord(control, StatusRecord::kLastInputStatus), 0u);
  device.model().stallEndpoint(0x82);
  EXPECT_TRUE(eventually([&] {
    return statusWord(control, StatusRecord::kLastInputStatus) == uint32_t(STATUS_UNSUCCESSFUL);
  })) << std::hex << statusWord(control, StatusRecord::kLastInputStatus);
  EXPECT_TRUE(norixd.running());
  EXPECT_EQ(norixd.stop(), 0) << norixd.output();
}

// The emulated node polls writable exactly while a reap would return a URB, as a usbfs node
// does, and an empty REAPURBNDELAY answers at once. libusb's event thread reaps with its list
// of open devices locked: while the node always polled ready, and an empty reap waited a few
// milliseconds for a URB, that thread held the lock nearly all the time a device streamed, and
// libusb_open of the next device on the bus waited for it for seconds.
TEST(UsbfsEmulator, TheNodePollsWritableExactlyWhileAUrbWaitsToBeReaped) {
  EmulatedUsb bus;
  EmulatedDevice& device = bus.plug(EmulatedDeviceOptions{});
  const int fd = open(device.node().c_str(), O_RDWR | O_CLOEXEC);  // into the testbed, by the preload
  ASSERT_GE(fd, 0) << device.node() << ": " << std::strerror(errno);
  auto writable = [fd](int timeoutMs) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT) != 0;
  };
  EXPECT_FALSE(writable(50)) << "nothing was submitted";
  usbdevfs_urb* reaped = nullptr;
  EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
  EXPECT_EQ(errno, EAGAIN);

  // GET_DESCRIPTOR of the device, 18 bytes: the model answers it at once.
  unsigned char buffer[8 + 18] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_CONTROL;
  urb.buffer = buffer;
  urb.buffer_length = sizeof buffer;
  ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0) << std::strerror(errno);
  EXPECT_TRUE(writable(2000)) << "a URB is done";
  ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0) << std::strerror(errno);
  EXPECT_EQ(reaped, &urb);
  EXPECT_EQ(urb.status, 0);
  EXPECT_EQ(urb.actual_length, 18);
  EXPECT_EQ(buffer[8], 18) << "bLength of a device descriptor";
  EXPECT_EQ(buffer[9], 1) << "bDescriptorType DEVICE";
  EXPECT_FALSE(writable(50)) << "nothing is left to reap";
  close(fd);
}

// The udev rule gives the user every device norixd serves, and nothing else.
TEST(UdevRule, GivesTheUserExactlyTheDevicesNorixdServes) {
  std::set<std::pair<unsigned, unsigned>> served, ruled;
  for (const device::Model& model : device::models()) served.emplace(model.vendorId, model.productId);
  std::istringstream rules(readFile(UDEV_RULES_PATH));
  for (std::string line; std::getline(rules, line);) {
    unsigned vendor = 0, product = 0;
    if (std::sscanf(line.c_str(), "ATTR{idVendor}==\"%x\", ATTR{idProduct}==\"%x\", TAG+=\"uaccess\"", &vendor,
                    &product) == 2)
      ruled.emplace(vendor, product);
  }
  EXPECT_EQ(ruled, served);
}

}  // namespace
}  // namespace norix

// The test runs under umockdev's preload library itself: the udev events it sends name the
// devices by their /sys paths, which only the preload resolves into the testbed.
int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    execv("/proc/self/exe", argv);
    std::perror("usb_norixd_test: cannot run itself under libumockdev-preload");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
