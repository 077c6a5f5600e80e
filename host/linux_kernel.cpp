/*
 * Implements the driver core's kernel calls with standard threads, heap memory and a registry
 * store. Events and threads are handed out as separate objects; an event keeps a reference to the
 * kernel for its timed-wait hook, so the kernel must outlive its events. Pool blocks move between
 * a map of blocks in use and a size-keyed list of freed ones, both guarded by poolMutex_. Registry
 * calls first split the path into hive and key, and value writes also pass through stored(), which
 * logs store failures and picks their status.
 */
#include "host/linux_kernel.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace norix::host {

using namespace norix::platform;

namespace {

// Stays signalled until reset(): wait() does not clear the flag, so one set() releases every
// waiter and later waits return at once.
class LinuxEvent final : public Event {
 public:
  explicit LinuxEvent(const LinuxKernel& kernel) : kernel_(kernel) {}
  void set() override {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    cv_.notify_all();
  }
  void reset() override {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  // A negative timeout waits without limit, 0 only polls, and a positive one is relative in units
  // of 100 ns: 10000 becomes 1000000 ns, or 1 ms.
  NtStatus wait(int64_t timeout100ns) override {
    std::unique_lock lock(mutex_);
    if (timeout100ns < 0) {
      cv_.wait(lock, [&] { return signalled_; });
      return STATUS_SUCCESS;
    }
    if (signalled_) return STATUS_SUCCESS;
    // The hook runs with mutex_ held, so it must not call set(), reset() or wait() on this same
    // event.
    if (kernel_.timedWaitHook && kernel_.timedWaitHook(timeout100ns)) return STATUS_TIMEOUT;
    const auto limit = std::chrono::nanoseconds(timeout100ns * 100);
    return cv_.wait_for(lock, limit, [&] { return signalled_; }) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }

 private:
  const LinuxKernel& kernel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

class LinuxThread final : public SystemThread {
 public:
  explicit LinuxThread(std::thread thread) : thread_(std::move(thread)) {}
  ~LinuxThread() override { join(); }
  void join() override {
    // After one join the thread is no longer joinable, so an explicit join() followed by the
    // destructor's is harmless. A call from the thread's own body returns without waiting, since a
    // thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Asks for SCHED_FIFO; where the system refuses, says so once and runs on.
void raisePriority(std::thread& thread) {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
  // The pthread call returns its error instead of setting errno, hence strerror(error) below.
  const int error = pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
  static std::atomic<bool> told{false};
  if (error != 0 && !told.exchange(true))
    std::fprintf(stderr, "norix: real-time priority refused (%s); threads run at normal priority\n",
                 std::strerror(error));
}

// Kernel registry paths name the hive in their first two components.
bool splitPath(std::string_view path, RegistryHive& hive, std::string& key) {
  return RegistryStore::parsePath(path, hive, key);
}

// A value of the wrong type reads as missing, so callers need one fallback for both cases.
NtStatus fromRegistry(RegStatus status) {
  switch (status) {
    case RegStatus::Ok:
      return STATUS_SUCCESS;
    case RegStatus::NotFound:
    case RegStatus::WrongType:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case RegStatus::InvalidArgument:
      return STATUS_INVALID_PARAMETER;
    case RegStatus::StoreError:
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

LinuxKernel::LinuxKernel(std::shared_ptr<RegistryStore> registry) : registry_(std::move(registry)) {}

namespace {

// A block on the lookaside list belongs to nobody: under AddressSanitizer a use of it after
// its free is still reported, as it would be for memory given back to the system.
void keepUntouched(void* block, size_t bytes) { ASAN_POISON_MEMORY_REGION(block, bytes); }

void handOut(void* block, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }

}  // namespace

// Frees only what the lookaside list owns. Blocks still in use must have come back through
// freeNonPaged() before this.
LinuxKernel::~LinuxKernel() {
  for (auto& [bytes, blocks] : lookaside_)
    for (void* block : blocks) {
      handOut(block, bytes);
      std::free(block);
    }
}

void* LinuxKernel::allocateNonPaged(size_t bytes) {
  // Failed calls are counted too. With failFrom_ at 3, allocations 0, 1 and 2 go on and number 3
  // and later return nullptr.
  const int64_t number = allocations_++;
  const int64_t failFrom = failFrom_.load();
  if (failFrom >= 0 && number >= failFrom) return nullptr;
  // A request for 0 bytes gets a real one-byte block, so nullptr always means failure.
  const size_t size = bytes == 0 ? 1 : bytes;
  void* block = nullptr;
  {
    std::lock_guard lock(poolMutex_);
    // Only an exact size matches: a kept block of 4096 bytes does not serve a request for 4000.
    if (auto kept = lookaside_.find(size); kept != lookaside_.end() && !kept->second.empty()) {
      block = kept->second.back();
      kept->second.pop_back();
      lookasideBytes_ -= size;
      handOut(block, size);
    }
  }
  // malloc and the zeroing run outside poolMutex_, so other threads do not wait while pages fault
  // in.
  if (block == nullptr) block = std::malloc(size);
  if (block == nullptr) return nullptr;
  // Memory the audio path touches must not fault in later: every page is written now (a
  // recycled block is zeroed again).
  std::memset(block, 0, size);
  std::lock_guard lock(poolMutex_);
  // freeNonPaged() receives only the pointer; this entry tells it which size list the block
  // belongs to.
  blockBytes_[block] = size;
  return block;
}

void LinuxKernel::freeNonPaged(void* block) {
  if (block == nullptr) return;
  std::lock_guard lock(poolMutex_);
  const auto known = blockBytes_.find(block);
  if (known == blockBytes_.end()) {
    std::free(block);
    return;
  }
  const size_t size = known->second;
  blockBytes_.erase(known);
  // The bound is inclusive: with 3 MiB kept, a 1 MiB block still fits the 4 MiB, and one byte more
  // goes back to the system.
  if (lookasideBytes_ + size > kLookasideBytes) {
    std::free(block);
    return;
  }
  lookaside_[size].push_back(block);
  lookasideBytes_ += size;
  // Done before the lock is released; otherwise another thread could already have taken the block
  // and would find it poisoned in its hands.
  keepUntouched(block, size);
}

size_t LinuxKernel::lookasideBytes() const {
  std::lock_guard lock(poolMutex_);
  return lookasideBytes_;
}

std::unique_ptr<Event> LinuxKernel::createEvent() { return std::make_unique<LinuxEvent>(*this); }

// The name and priority are set after the thread has started, so the body may already be running
// at normal priority.
std::unique_ptr<SystemThread> LinuxKernel::createThread(std::string_view name, ThreadPriority priority,
                                                        std::function<void()> body) {
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;  // out of threads: the caller refuses what needed it
  }
  // Linux allows 16 bytes for a thread name with its terminator and refuses longer ones, so 15
  // characters are kept.
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(thread.native_handle(), shortName.c_str());
  if (priority == ThreadPriority::RealTime) raisePriority(thread);
  return std::make_unique<LinuxThread>(std::move(thread));
}

void LinuxKernel::delay(int64_t interval100ns) {
  if (delayHook) {
    delayHook(interval100ns);
    return;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(interval100ns * 100));
}

uint64_t LinuxKernel::performanceCounter() {
  if (counterHook) return counterHook();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds, to agree with performanceFrequency(): 5 s and 20 ns give 5000000020.
  return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

NtStatus LinuxKernel::createKey(std::string_view path) {
  RegistryHive hive;
  std::string key;
  if (!registry_ || !splitPath(path, hive, key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return fromRegistry(registry_->createKey(hive, key));
}

bool LinuxKernel::keyExists(std::string_view path) {
  RegistryHive hive;
  std::string key;
  return registry_ && splitPath(path, hive, key) && registry_->keyExists(hive, key);
}

NtStatus LinuxKernel::queryDword(std::string_view path, std::string_view name, uint32_t& value) {
  RegistryHive hive;
  std::string key;
  if (!registry_ || !splitPath(path, hive, key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return fromRegistry(registry_->getDword(hive, key, name, value));
}

NtStatus LinuxKernel::setDword(std::string_view path, std::string_view name, uint32_t value) {
  RegistryHive hive;
  std::string key;
  if (!registry_ || !splitPath(path, hive, key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return stored(registry_->setDword(hive, key, name, value));
}

NtStatus LinuxKernel::setString(std::string_view path, std::string_view name, std::string_view value) {
  RegistryHive hive;
  std::string key;
  if (!registry_ || !splitPath(path, hive, key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return stored(registry_->setString(hive, key, name, value));
}

// Only a successful write clears lastLogged_. The same failure twice, a success, then that failure
// again logs the first and the last.
NtStatus LinuxKernel::stored(RegStatus status) {
  std::lock_guard lock(logMutex_);
  if (status != RegStatus::StoreError) {
    if (status == RegStatus::Ok) lastLogged_.clear();
    return fromRegistry(status);
  }
  // Read on this thread, under the lock every write takes here.
  const std::string reason = registry_->lastError();
  // The callback runs with logMutex_ held, so it must not store a setting through this kernel.
  if (log && reason != lastLogged_) log("norixd: a setting could not be stored: " + reason);
  lastLogged_ = reason;
  switch (registry_->lastFailure()) {
    case RegistryStore::Failure::Full:
      return STATUS_DISK_FULL;
    case RegistryStore::Failure::ReadOnly:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case RegistryStore::Failure::Busy:
      return STATUS_DEVICE_BUSY;
    case RegistryStore::Failure::Other:
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace norix::host
