// A plug manager reset to its first device's arrival answers every admin command as a
// manager made anew does, whatever was done to it before: the admin-command fuzz target
// starts each input from such a reset instead of a new manager.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_store.h"
#include "device/models.h"
#include "host/control_server.h"
#include "host/device_directory.h"
#include "host/linux_kernel.h"
#include "host/plug_manager.h"
#include "host/tests/plug_world.h"

namespace norix::host {
namespace {

namespace fs = std::filesystem;

// One norixd's device side, as the fuzz target has it: one r700 on the manual clock, so
// nothing but the commands changes the devices.
class Norixd {
 public:
  PlugManager& plug() { return world_.plug(); }
  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::vector<std::string> replies;
    for (const std::string& command : commands) replies.push_back(command + " -> " + plug().command(command));
    return replies;
  }

 private:
  testing::PlugWorld world_{"norix-plug-reset"};
};

// What a later case sees of the state: the devices and their instance names (a new device,
// the firmware state), counters, every record of the HID firmware and its update offer.
const std::vector<std::string> kProbe = {
    "list",        "counters",   "hid-block",   "hid-info",  "hid-sound 2", "hid-withdraw",
    "hid-update fail", "plug r6s", "list",      "firmware",  "list",        "normal 1",
    "list",        "plug r7s",   "list",        "counters 2", "hid-block 2", "stall in",
    "unplug",      "list",       "plug",        "list",      "counters"};

TEST(PlugReset, AResetManagerAnswersEveryCommandAsANewOne) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"faults injected", {"fail-input 5", "fail-output 3"}},
      {"an endpoint stalled", {"stall in", "stall int-in"}},
      {"the HID firmware changed", {"hid-set 10 7", "hid-battery 3", "hid-charge 2", "hid-offer 2.0 4.2 new"}},
      {"more devices", {"plug r6s", "plug r7s", "firmware 2", "unplug 3"}},
      {"unplugged", {"unplug"}},
      {"in the firmware state", {"firmware"}},
      {"through the firmware state and back", {"firmware", "normal 1", "plug"}},
      {"all of it", {"plug r6s", "hid-set 40 1", "stall out", "fail-input 2", "firmware", "hid-offer 1 2"}},
  };
  Norixd fresh;
  const std::vector<std::string> expected = fresh.run(kProbe);
  Norixd reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reused.run(c.before);
    ASSERT_TRUE(reused.plug().resetToFirstCable());
    const std::vector<std::string> replies = reused.run(kProbe);
    for (size_t i = 0; i < kProbe.size(); ++i) EXPECT_EQ(replies[i], expected[i]);
    // The probe itself changed everything again: the next case starts from its reset.
    ASSERT_TRUE(reused.plug().resetToFirstCable());
  }
}

}  // namespace
}  // namespace norix::host
