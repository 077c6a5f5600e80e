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
#include "host/tests/plug_world.h"

namespace {

using namespace norix;
using namespace norix::host;

// Messages taken from one input: each waits for the plug-and-play thread at most once.
constexpr size_t kMaxMessages = 8;
// Once in so many inputs the manager is made anew instead of reset (both give the same
// state, host/tests/plug_reset_test.cpp), so that its making and ending stay covered; that
// costs about four device arrivals.
constexpr uint32_t kInputsPerWorld = 1024;

// One norixd's device side (host/tests/plug_world.h). "plug MODEL" takes the first device's
// clock.
using World = testing::PlugWorld;

std::unique_ptr<World>& world() {
  static std::unique_ptr<World> w = std::make_unique<World>("norix-admin-fuzz");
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
  world() = std::make_unique<World>("norix-admin-fuzz");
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
