#pragma once
// Kernel operations on Linux: the home the driver core gets inside norixd, the
// offline renderer and the tests.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/registry_store.h"
#include "driver/platform/kernel.h"

namespace norix::host {

class LinuxKernel final : public platform::Kernel {
 public:
  // `registry` may be nullptr: settings then read as missing and writes fail.
  explicit LinuxKernel(std::shared_ptr<RegistryStore> registry);
  ~LinuxKernel() override;

  void* allocateNonPaged(size_t bytes) override;
  void freeNonPaged(void* block) override;
  std::unique_ptr<platform::Event> createEvent() override;
  std::unique_ptr<platform::SystemThread> createThread(std::string_view name, platform::ThreadPriority priority,
                                                       std::function<void()> body) override;
  void delay(int64_t interval100ns) override;
  uint64_t performanceCounter() override;
  uint64_t performanceFrequency() override { return 1000000000ull; }
  void setTimerResolution(uint32_t units100ns) override { timerResolution100ns = units100ns; }

  NtStatus createKey(std::string_view path) override;
  bool keyExists(std::string_view path) override;
  NtStatus queryDword(std::string_view path, std::string_view name, uint32_t& value) override;
  NtStatus setDword(std::string_view path, std::string_view name, uint32_t value) override;
  NtStatus setString(std::string_view path, std::string_view name, std::string_view value) override;

  RegistryStore* registry() const { return registry_.get(); }

  // Receives one line when a setting cannot be stored (the store's reason); the same
  // failure again is not said again until a write succeeds. May be empty.
  std::function<void(const std::string&)> log;

  // Freed non-paged blocks are kept on a lookaside list, by size, up to this many bytes in
  // all, and handed out again zeroed: a device's arrival after a leave (a replug) writes its
  // megabyte of buffers into memory that is mapped and resident already instead of fresh pages
  // that fault in. A block beyond the bound is given back to the system.
  static constexpr size_t kLookasideBytes = size_t(4) << 20;
  // Bytes kept on the lookaside list now.
  size_t lookasideBytes() const;

  // Test hooks. Allocation number `n` (counted from 0) and every later one fail; -1: none fail.
  void failAllocationsFrom(int64_t n) { failFrom_ = n; }
  // Replaces sleeping: receives each requested delay instead (virtual time).
  std::function<void(int64_t interval100ns)> delayHook;
  // Replaces timed waiting: called with the timeout when a timed wait finds its event
  // not set; true makes the wait time out at once (virtual time: the hook counts the
  // interval), false waits as usual. Called on the waiting thread.
  std::function<bool(int64_t timeout100ns)> timedWaitHook;
  // Replaces the clock of performanceCounter().
  std::function<uint64_t()> counterHook;
  std::atomic<uint32_t> timerResolution100ns{0};

 private:
  // A write's status, the store's failure reported (see `log`).
  NtStatus stored(RegStatus status);

  std::shared_ptr<RegistryStore> registry_;
  std::mutex logMutex_;
  std::string lastLogged_;  // the store failure said last, "" after a write that succeeded
  std::atomic<int64_t> allocations_{0};
  std::atomic<int64_t> failFrom_{-1};
  mutable std::mutex poolMutex_;
  std::unordered_map<void*, size_t> blockBytes_;                // every block handed out
  std::unordered_map<size_t, std::vector<void*>> lookaside_;  // freed blocks, by size
  size_t lookasideBytes_ = 0;
};

}  // namespace norix::host
