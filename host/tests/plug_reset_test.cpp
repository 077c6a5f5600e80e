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

namespace norix::host {
namespace {

namespace fs = std::filesystem;

// One norixd's device side, as the fuzz target has it: one r700 on the manual clock, so
// nothing but the commands changes the devices.
class Norixd {
 public:
  Norixd() {
    char pattern[] = "/tmp/norix-plug-reset-XXXXXX";
    root_ = mkdtemp(pattern);
    std::string error;
    registry_ = RegistryStore::open(root_ + "/registry.db", error);
    if (!registry_) throw std::runtime_error(error);
    kernel_ = std::make_unique<LinuxKernel>(registry_);
    kernel_->delayHook = [](int64_t) {};
    kernel_->timedWaitHook = [](int64_t) { return true; };
    if (driver_.entry(*kernel_, kServiceKeyPath) != STATUS_SUCCESS) throw std::runtime_error("driver entry");
    server_ = std::make_unique<ControlServer>(nullptr);
    directory_ = DeviceDirectory::open(root_ + "/run", *server_, error);
    if (!directory_) throw std::runtime_error(error);
    plug = std::make_unique<PlugManager>(driver_, *kernel_, *directory_, nullptr);
    CableOptions options;
    options.model = device::findModel("r700");
    options.clock = device::ClockMode::Manual;
    if (!plug->plugCable(options, error)) throw std::runtime_error(error);
  }
  ~Norixd() {
    plug->removeAll();
    server_->shutdown();
    plug.reset();
    directory_.reset();
    server_.reset();
    fs::remove_all(root_);
  }

  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::vector<std::string> replies;
    for (const std::string& command : commands) replies.push_back(command + " -> " + plug->command(command));
    return replies;
  }

 private:
  std::string root_;
  std::shared_ptr<RegistryStore> registry_;
  std::unique_ptr<LinuxKernel> kernel_;
  driver::Driver driver_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<DeviceDirectory> directory_;

 public:
  std::unique_ptr<PlugManager> plug;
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
    ASSERT_TRUE(reused.plug->resetToFirstCable());
    const std::vector<std::string> replies = reused.run(kProbe);
    for (size_t i = 0; i < kProbe.size(); ++i) EXPECT_EQ(replies[i], expected[i]);
    // The probe itself changed everything again: the next case starts from its reset.
    ASSERT_TRUE(reused.plug->resetToFirstCable());
  }
}

}  // namespace
}  // namespace norix::host
