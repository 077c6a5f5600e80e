// The admin socket's command interpreter on any text, message by message as a
// peer sends them, against a plug manager with a virtual device on the manual
// clock: plugging, re-enumerating, faults, counters and the HID firmware's
// commands. Every reply is "ok ..." or "error ...".
//
// Nothing steps the devices' clocks here, so no transfer completes on its own:
// the core's delays return at once and a timed wait that finds its event unset
// times out at once, on every thread. Commands that wait for the plug-and-play
// thread (plug, unplug, firmware, normal) then finish in the time the work takes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/registry_store.h"
#include "device/models.h"
#include "host/admin_server.h"
#include "host/control_server.h"
#include "host/device_directory.h"
#include "host/linux_kernel.h"
#include "host/plug_manager.h"

namespace {

using namespace norix;
using namespace norix::host;

// Messages taken from one input: each waits for the plug-and-play thread at most once.
constexpr size_t kMaxMessages = 8;
// Once in so many inputs the manager is made anew instead of reset (both give the same
// state, host/tests/plug_reset_test.cpp), so that its making and ending stay covered; that
// costs about four device arrivals.
constexpr uint32_t kInputsPerWorld = 1024;

// One norixd's device side: registry, driver, device directory, plug manager and a
// first device (r700) on the manual clock. "plug MODEL" takes the first device's clock.
class World {
 public:
  World() {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
    std::string pattern = base + "norix-admin-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    std::string error;
    registry_ = std::shared_ptr<RegistryStore>(RegistryStore::open(root_ + "/registry.db", error).release());
    if (!registry_) throw std::runtime_error(error);
    kernel_ = std::make_unique<LinuxKernel>(registry_);
    kernel_->delayHook = [](int64_t) {};
    kernel_->timedWaitHook = [](int64_t) { return true; };
    if (driver_.entry(*kernel_, kServiceKeyPath) != STATUS_SUCCESS) throw std::runtime_error("driver entry");
    server_ = std::make_unique<ControlServer>(nullptr);
    directory_ = DeviceDirectory::open(root_ + "/run", *server_, error);
    if (!directory_) throw std::runtime_error(error);
    plug_ = std::make_unique<PlugManager>(driver_, *kernel_, *directory_, nullptr);
    CableOptions options;
    options.model = device::findModel("r700");
    options.clock = device::ClockMode::Manual;
    if (!plug_->plugCable(options, error)) throw std::runtime_error(error);
  }

  ~World() {
    plug_->removeAll();
    server_->shutdown();
    plug_.reset();
    directory_.reset();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  PlugManager& plug() { return *plug_; }

 private:
  std::string root_;
  std::shared_ptr<RegistryStore> registry_;
  std::unique_ptr<LinuxKernel> kernel_;
  driver::Driver driver_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<DeviceDirectory> directory_;
  std::unique_ptr<PlugManager> plug_;
};

std::unique_ptr<World>& world() {
  static std::unique_ptr<World> w = std::make_unique<World>();
  return w;
}

// Destroyed at exit: every device is removed and the temporary folder goes.
struct ResetAtExit {
  ~ResetAtExit() { world().reset(); }
} resetAtExit;

bool wellFormed(const std::string& reply) {
  return reply == "ok" || reply.starts_with("ok ") || reply.starts_with("ok\n") || reply.starts_with("error ");
}

// Every input starts from the same state, that of a manager whose first device has just
// arrived: the devices it plugged leave, the first device's faults and HID firmware are
// reset, and the first device arrives again only where the input unplugged, re-enumerated
// or stalled it (host/tests/plug_reset_test.cpp: the reset manager answers every command as
// a new one does).
void restore() {
  static uint32_t inputs = 0;
  if (++inputs < kInputsPerWorld && world()->plug().resetToFirstCable()) return;
  inputs = 0;
  world().reset();
  world() = std::make_unique<World>();
}

}  // namespace

// Input: messages, each up to and with its line break (the server strips it).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = *world();
  const AdminServer::Handler handler = [&w](const std::string& command) { return w.plug().command(command); };
  const char* at = reinterpret_cast<const char*>(data);
  const char* end = at + size;
  for (size_t n = 0; n < kMaxMessages && at < end; ++n) {
    const char* stop = at;
    while (stop < end && *stop != '\n') ++stop;
    if (stop < end) ++stop;  // the line break belongs to the message
    if (!wellFormed(adminReply(handler, at, size_t(stop - at)))) __builtin_trap();
    at = stop;
  }
  restore();
  return 0;
}
