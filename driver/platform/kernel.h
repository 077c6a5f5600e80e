#pragma once
// Kernel operations the driver core relies on: memory, locks, events, threads,
// timed waits, the performance counter and persistent settings. The host
// implements `Kernel`; the core includes nothing else from the system. (The
// spin lock is written here, on the system's futex, for every context to inline.)
//
// Contexts: "ordinary thread" is a client, plug-and-play or pin thread that may
// wait. "Completion context" is the thread that runs USB completions; it runs at
// raised level, and so does any thread while it holds a `SpinLock`. Nothing that
// waits may be called at raised level.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/ntstatus.h"

namespace norix::platform {

// Raised-level depth of the calling thread: the host's completion threads and
// every spin-lock holder raise it.
inline thread_local int tlRaisedDepth = 0;

// Any context. True while the caller may not wait.
inline bool atRaisedLevel() { return tlRaisedDepth > 0; }

// Held by the host around every USB completion it delivers.
class RaisedLevelScope {
 public:
  RaisedLevelScope() { ++tlRaisedDepth; }
  ~RaisedLevelScope() { --tlRaisedDepth; }
  RaisedLevelScope(const RaisedLevelScope&) = delete;
  RaisedLevelScope& operator=(const RaisedLevelScope&) = delete;
};

// Any context. Holders run at raised level until they release.
//
// A kernel spin lock's holder cannot be preempted on its processor; a host thread holding this
// one can. A real-time waiter that only spun would then keep the holder (of lower priority, on
// the same processor) from ever running again: a livelock, as the system does not throttle
// real-time threads. So a waiter spins a few microseconds, which covers every hold the driver
// makes while the holder runs, and then waits in the system for the release.
//
// That wait is a priority-inheriting futex: the lock word holds its owner's thread id, and a
// waiter queued in the system lends the holder its priority until the release. Without that, an
// ordinary holder that lost its processor to a real-time waiter would wait for its turn among
// the processor's other ordinary threads (many milliseconds on a busy machine) while the
// device's completion thread waits behind it. Uncontended, acquire and release are one
// compare-and-swap each; the release enters the system only while someone waits.
class SpinLock {
 public:
  // Spins before a waiter gives its processor up: about 30 us of pause instructions.
  static constexpr int kSpinsBeforeWaiting = 1024;

  void acquire() {
    ++tlRaisedDepth;
    const uint32_t self = threadId();
    for (int i = 0; i < kSpinsBeforeWaiting; ++i) {
      if (state_.load(std::memory_order_relaxed) == kFree && tryTake(self)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (;;) {
      if (tryTake(self)) return;
      // The system queues the waiter, lends the holder its priority, and hands the lock over
      // at the release. EINTR, or EAGAIN while the holder was leaving: try again.
      if (futex(FUTEX_LOCK_PI_PRIVATE) == 0) {
        (void)state_.load(std::memory_order_acquire);
        return;
      }
      if (errno != EINTR && errno != EAGAIN) sched_yield();
    }
  }
  void release() {
    uint32_t expected = threadId();
    if (!state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed)) {
      // Waiters are queued in the system (their bit is set): it hands the lock to the first.
      state_.fetch_or(0, std::memory_order_release);
      while (futex(FUTEX_UNLOCK_PI_PRIVATE) != 0 && errno == EINTR) {
      }
    }
    --tlRaisedDepth;
  }

 private:
  static constexpr uint32_t kFree = 0;

  bool tryTake(uint32_t self) {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
  }
  long futex(int op) { return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), op, 0, nullptr, nullptr, 0); }

  // The calling thread's id, as the system knows it. Kept per thread; a fork's child (whose one
  // thread has an id of its own) asks again.
  static uint32_t threadId() {
    static std::atomic<uint32_t> forks{0};
    static const bool watching = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
    (void)watching;
    thread_local uint32_t id = 0;
    thread_local uint32_t seenForks = 0;
    const uint32_t now = forks.load(std::memory_order_relaxed);
    if (id == 0 || seenForks != now) {
      id = uint32_t(gettid());
      seenForks = now;
    }
    return id;
  }

  std::atomic<uint32_t> state_{kFree};  // the owner's thread id, with the system's waiters bit
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { lock_.acquire(); }
  ~SpinLockGuard() { lock_.release(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

// A notification event. set() from any context; wait() from ordinary threads only.
class Event {
 public:
  virtual ~Event() = default;
  virtual void set() = 0;
  virtual void reset() = 0;
  // Waits until set or until `timeout100ns` passed (negative: no limit).
  // STATUS_SUCCESS when set, STATUS_TIMEOUT otherwise.
  virtual NtStatus wait(int64_t timeout100ns) = 0;
};

class SystemThread {
 public:
  virtual ~SystemThread() = default;
  // Ordinary thread (never the thread itself): waits until the thread function returned.
  virtual void join() = 0;
};

enum class ThreadPriority {
  Normal,
  // Kernel priority 31: the host asks for real-time scheduling and runs on
  // ordinary priority where the system refuses it.
  RealTime,
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Ordinary thread. Non-paged memory: usable at raised level once allocated,
  // every byte zero. nullptr when the system cannot supply it.
  virtual void* allocateNonPaged(size_t bytes) = 0;
  virtual void freeNonPaged(void* block) = 0;

  // Ordinary thread. nullptr when no event can be made.
  virtual std::unique_ptr<Event> createEvent() = 0;
  // Ordinary thread. nullptr when the thread could not be started.
  virtual std::unique_ptr<SystemThread> createThread(std::string_view name, ThreadPriority priority,
                                                     std::function<void()> body) = 0;
  // Ordinary thread. Sleeps at least `interval100ns`.
  virtual void delay(int64_t interval100ns) = 0;
  // Any context. Monotonic high-resolution counter and its ticks per second.
  virtual uint64_t performanceCounter() = 0;
  virtual uint64_t performanceFrequency() = 0;
  // Ordinary thread. Requested timer resolution in 100 ns units.
  virtual void setTimerResolution(uint32_t units100ns) = 0;

  // Settings, ordinary thread only. Paths are kernel registry paths such as
  // "\Registry\Machine\SYSTEM\CurrentControlSet\Services\vlr700prosrv".
  // STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value (or a value of another type).
  virtual NtStatus createKey(std::string_view path) = 0;
  virtual bool keyExists(std::string_view path) = 0;
  virtual NtStatus queryDword(std::string_view path, std::string_view name, uint32_t& value) = 0;
  virtual NtStatus setDword(std::string_view path, std::string_view name, uint32_t value) = 0;
  virtual NtStatus setString(std::string_view path, std::string_view name, std::string_view value) = 0;
};

// Owner of one zeroed block of non-paged memory, for buffers sized once at add or start
// (the kernel zeroes it: a device's arrival writes its megabyte of buffers once).
class PoolBlock {
 public:
  PoolBlock() = default;
  PoolBlock(Kernel& kernel, size_t bytes) : kernel_(&kernel), bytes_(bytes) {
    data_ = static_cast<uint8_t*>(kernel.allocateNonPaged(bytes));
    if (data_ == nullptr) bytes_ = 0;
  }
  ~PoolBlock() { reset(); }
  PoolBlock(PoolBlock&& other) noexcept { *this = std::move(other); }
  PoolBlock& operator=(PoolBlock&& other) noexcept {
    if (this != &other) {
      reset();
      kernel_ = other.kernel_;
      data_ = other.data_;
      bytes_ = other.bytes_;
      other.data_ = nullptr;
      other.bytes_ = 0;
    }
    return *this;
  }
  void reset() {
    if (data_ != nullptr) kernel_->freeNonPaged(data_);
    data_ = nullptr;
    bytes_ = 0;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return bytes_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  Kernel* kernel_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace norix::platform
