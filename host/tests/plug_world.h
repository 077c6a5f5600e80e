#pragma once
// One norixd's device side without its sockets' clients: registry, driver, device directory,
// plug manager and a first device (r700) on the manual clock, in a temporary folder of its
// own. Nothing steps the devices' clocks, so no transfer completes on its own: the core's
// delays return at once and a timed wait that finds its event unset times out at once. Used
// by the admin-command fuzz target and by the test that a reset manager answers as a new one.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/registry_store.h"
#include "device/models.h"
#include "host/control_server.h"
#include "host/device_directory.h"
#include "host/linux_kernel.h"
#include "host/plug_manager.h"

namespace norix::testing {

class PlugWorld {
 public:
  // `folder`: the temporary folder's name, made under /dev/shm where there is one, else /tmp.
  explicit PlugWorld(const std::string& folder) {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
    std::string pattern = base + folder + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    std::string error;
    registry_ = std::shared_ptr<RegistryStore>(RegistryStore::open(root_ + "/registry.db", error).release());
    if (!registry_) throw std::runtime_error(error);
    kernel_ = std::make_unique<host::LinuxKernel>(registry_);
    kernel_->delayHook = [](int64_t) {};
    kernel_->timedWaitHook = [](int64_t) { return true; };
    if (driver_.entry(*kernel_, host::kServiceKeyPath) != STATUS_SUCCESS) throw std::runtime_error("driver entry");
    server_ = std::make_unique<host::ControlServer>(nullptr);
    directory_ = host::DeviceDirectory::open(root_ + "/run", *server_, error);
    if (!directory_) throw std::runtime_error(error);
    plug_ = std::make_unique<host::PlugManager>(driver_, *kernel_, *directory_, nullptr);
    host::CableOptions options;
    options.model = device::findModel("r700");
    options.clock = device::ClockMode::Manual;
    if (!plug_->plugCable(options, error)) throw std::runtime_error(error);
  }
  // Every device is removed and the folder goes.
  ~PlugWorld() {
    plug_->removeAll();
    server_->shutdown();
    plug_.reset();
    directory_.reset();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PlugWorld(const PlugWorld&) = delete;
  PlugWorld& operator=(const PlugWorld&) = delete;

  host::PlugManager& plug() { return *plug_; }

 private:
  std::string root_;
  std::shared_ptr<RegistryStore> registry_;
  std::unique_ptr<host::LinuxKernel> kernel_;
  driver::Driver driver_;
  std::unique_ptr<host::ControlServer> server_;
  std::unique_ptr<host::DeviceDirectory> directory_;
  std::unique_ptr<host::PlugManager> plug_;
};

}  // namespace norix::testing
