#pragma once
// One virtual device plugged into the driver core, as plug and play would do
// it: a registry file of its own, the driver loaded, the context added and
// started. Virtual time: the core's waits return at once.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/control_records.h"
#include "common/registry_store.h"
#include "common/wire_format.h"
#include "device/virtual_device.h"
#include "driver/context.h"
#include "host/io_request.h"
#include "host/ks_host.h"
#include "host/linux_kernel.h"

namespace norix::driver::testing {

class DriverFixture {
 public:
  static std::string serviceKey() { return "SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv"; }
  static std::string serviceRegistryPath() { return "\\Registry\\Machine\\" + serviceKey(); }

  explicit DriverFixture(std::string_view model, std::function<void(RegistryStore&)> preset = {},
                         std::optional<uint16_t> vendorId = {}, std::optional<uint16_t> productId = {},
                         device::DeviceOptions options = {})
      : modelName_(model), vendorId_(vendorId), productId_(productId), options_(options) {
    dir_ = makeTemporaryFolder("norix-driver");
    std::string error;
    registry_ = std::shared_ptr<RegistryStore>(RegistryStore::open(dir_ + "/registry.db", error).release());
    if (!registry_) throw std::runtime_error(error);
    if (preset) preset(*registry_);
    kernel_ = std::make_unique<host::LinuxKernel>(registry_);
    // Virtual time on the test's own thread only: the core's other threads
    // (pin workers) really sleep, or they would spin.
    kernel_->delayHook = [this, owner = std::this_thread::get_id()](int64_t interval) {
      if (std::this_thread::get_id() == owner)
        virtualTime100ns_ += interval;
      else
        std::this_thread::sleep_for(std::chrono::nanoseconds(interval * 100));
    };
    if (driver_.entry(*kernel_, serviceRegistryPath()) != STATUS_SUCCESS) throw std::runtime_error("driver entry");
    plug();
  }

  ~DriverFixture() {
    unplugContext();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  DriverFixture(const DriverFixture&) = delete;
  DriverFixture& operator=(const DriverFixture&) = delete;

  // Timed waits on the test's own thread time out at once when their event is not
  // set, counted in virtual time. Right for the manual clock alone: nothing but this
  // thread completes a transfer then, so a wait that finds its event unset would only
  // run out its timeout. Other threads (pin workers) wait as usual.
  void useVirtualTimeouts() {
    kernel_->timedWaitHook = [this, owner = std::this_thread::get_id()](int64_t timeout) {
      if (std::this_thread::get_id() != owner) return false;
      virtualTime100ns_ += timeout;
      return true;
    };
  }

  DeviceContext& context() { return *context_; }
  host::LinuxKernel& kernel() { return *kernel_; }
  RegistryStore& registry() { return *registry_; }
  device::VirtualDevice& device() { return *device_; }
  host::HostKsDevice& ksDevice() { return *ks_; }
  int64_t virtualTime100ns() const { return virtualTime100ns_; }

  // The device leaves and a new one of the same model arrives.
  void replug() {
    unplugContext();
    plug();
  }
  // The same, with the hardware identifiers plug and play reports given, and
  // the hardware keys `keys` (below HKEY_LOCAL_MACHINE) made beforehand.
  void replugWithHardwareIds(std::vector<std::string> ids, const std::vector<std::string>& keys) {
    unplugContext();
    hardwareIdsGiven_ = std::move(ids);
    for (const std::string& key : keys) registry_->createKey(RegistryHive::LocalMachine, key);
    plug();
  }
  const std::string& hardwareKeyName() const { return keyName_; }

  // Sends one request with buffers exactly as long as given (an empty buffer
  // goes as a null pointer), through `handle`. A completed request must report 0 bytes.
  NtStatus send(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, uint64_t handle = 0) {
    host::HostIoRequest request(code, in.empty() ? nullptr : in.data(), uint32_t(in.size()),
                                out.empty() ? nullptr : out.data(), uint32_t(out.size()));
    request.handle = handle;
    const NtStatus status = context_->deviceControl(request);
    if (status == STATUS_PENDING) return status;
    if (!request.completed()) throw std::logic_error("request neither pending nor completed");
    if (request.information() != 0) throw std::logic_error("completed request reported bytes transferred");
    if (request.status() != status) throw std::logic_error("completion status differs from the returned one");
    return status;
  }

  NtStatus format(int32_t command, int32_t item, int32_t value, std::vector<uint8_t>* reply = nullptr) {
    std::vector<uint8_t> in(kFormatRequestBytes, 0);
    storeI32(in.data(), command);
    storeI32(in.data() + 4, item);
    storeI32(in.data() + 8, value);
    std::vector<uint8_t> local(kFormatRequestBytes, 0);
    return send(IOCTL_FORMAT_CHANNEL, in, reply ? *reply : local);
  }

  StatusRecord status() {
    std::vector<uint8_t> reply(kFormatRequestBytes, 0);
    if (format(FORMAT_GET, ITEM_STATUS, 0, &reply) != STATUS_SUCCESS) throw std::logic_error("status failed");
    StatusRecord record{};
    readRecord(reply.data(), reply.size(), record);
    return record;
  }

  // Reference strings of the enabled factories, in the order they were created.
  std::vector<std::string> publishedReferences() const {
    std::vector<std::string> out;
    for (const host::PublishedFactory& factory : ks_->factories())
      if (factory.enabled) out.push_back(factory.referenceString);
    return out;
  }
  std::string publishedFriendlyName(std::string_view reference) const {
    host::PublishedFactory factory;
    if (!ks_->findEnabled(reference, factory)) return {};
    auto it = factory.values.find("FriendlyName");
    return it == factory.values.end() ? std::string() : it->second;
  }

  // The hardware key under HKEY_LOCAL_MACHINE that plug and play made for the device.
  std::string hardwareKey() const { return "SYSTEM\\CurrentControlSet\\Enum\\" + hardwareIds_[0] + "\\" + keyName_; }

  size_t controlRequestCount() const { return device_->controlRequests().size(); }
  void clearControlRecord() { device_->clearControlRequests(); }
  size_t isochronousSubmitted() const { return device_->pendingInput().size() + device_->pendingOutput().size(); }

  // The rate of the last sampling-frequency request the device saw; 0 when none.
  uint32_t lastSampleRateRequest() const {
    uint32_t hz = 0;
    for (const device::ControlRecord& record : device_->controlRequests()) {
      if (record.deviceToHost || record.request != 1 || record.value != 0x0100 || record.data.size() < 3) continue;
      hz = uint32_t(record.data[0]) | uint32_t(record.data[1]) << 8 | uint32_t(record.data[2]) << 16;
      if (record.data.size() >= 4) hz |= uint32_t(record.data[3]) << 24;
    }
    return hz;
  }

  // Add with every non-paged allocation from number `n` on failing; the status Add returned.
  static NtStatus addWithAllocationsFailingFrom(int64_t n) {
    const std::string dir = makeTemporaryFolder("norix-add");
    NtStatus status;
    {
      host::LinuxKernel kernel(nullptr);
      Driver driver;
      driver.entry(kernel, serviceRegistryPath());
      device::VirtualDevice device(*device::findModel("r700"));
      host::HostKsDevice ks(device, {"USB\\VID_0416&PID_129B"}, "0000");
      kernel.failAllocationsFrom(n);
      DeviceContext* context = nullptr;
      status = DeviceContext::add(driver, ks, context);
      if (context != nullptr) DeviceContext::destroy(context);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
  }

 private:
  // Memory-backed where the system has it: the registry syncs every change.
  static std::string makeTemporaryFolder(const char* prefix) {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
    std::string pattern = base + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
  }

  void plug() {
    const device::Model* model = device::findModel(modelName_);
    if (model == nullptr) throw std::runtime_error("unknown model " + modelName_);
    device_ = std::make_unique<device::VirtualDevice>(*model, options_);
    device::DescriptorSet set = device_->descriptors();
    uint16_t vid = model->vendorId, pid = model->productId;
    if (vendorId_ || productId_) {
      vid = vendorId_.value_or(vid);
      pid = productId_.value_or(pid);
      storeU16(set.device.data() + 8, vid);
      storeU16(set.device.data() + 10, pid);
      device_->setDescriptors(set.device, set.configuration);
    }
    const uint16_t release = loadU16(set.device.data() + 2);
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, release);
    hardwareIds_ = {id};
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", vid, pid);
    hardwareIds_.push_back(id);
    keyName_ = std::to_string(++instance_);
    if (!hardwareIdsGiven_.empty())
      hardwareIds_ = hardwareIdsGiven_;
    else
      registry_->createKey(RegistryHive::LocalMachine, hardwareKey());
    ks_ = std::make_unique<host::HostKsDevice>(*device_, hardwareIds_, keyName_);
    if (DeviceContext::add(driver_, *ks_, context_) != STATUS_SUCCESS) throw std::runtime_error("add failed");
    context_->start();
  }

  void unplugContext() {
    if (context_ == nullptr) return;
    context_->remove();
    DeviceContext::destroy(context_);
    context_ = nullptr;
    ks_.reset();
    device_.reset();
  }

  std::string modelName_;
  std::optional<uint16_t> vendorId_, productId_;
  device::DeviceOptions options_;
  std::string dir_;
  std::shared_ptr<RegistryStore> registry_;
  std::unique_ptr<host::LinuxKernel> kernel_;
  Driver driver_;
  std::unique_ptr<device::VirtualDevice> device_;
  std::unique_ptr<host::HostKsDevice> ks_;
  DeviceContext* context_ = nullptr;
  std::vector<std::string> hardwareIds_;
  std::vector<std::string> hardwareIdsGiven_;
  std::string keyName_;
  int instance_ = 0;
  int64_t virtualTime100ns_ = 0;
};

}  // namespace norix::driver::testing
