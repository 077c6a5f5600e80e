// The driver's spin lock on a host, where its holder can be preempted: each case runs in a
// child process that the test ends after a limit, so a lock that never comes back fails the
// case instead of hanging the suite.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "driver/platform/kernel.h"

namespace norix::platform {
namespace {

constexpr int kNoRealTime = 77;
constexpr int kSpunTooLong = 78;

// Processor time of the calling thread, in seconds.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Runs `body` in a child process pinned to one processor; its exit status, or -1 when it was
// still running after `limit` (and was killed).
int runPinnedChild(const std::function<int()>& body, std::chrono::seconds limit) {
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t allowed, one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &one);
          break;
        }
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
    _exit(body());
  }
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

void busyFor(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(SpinLock, ARealTimeWaiterLetsAPreemptedHolderOnItsProcessorRelease) {
  // A pin worker (real-time) wants a FIFO's lock that an ordinary thread on the same processor
  // holds: the holder must get to run and release it, or the processor spins for ever.
  const int status = runPinnedChild(
      [] {
        SpinLock lock;
        std::atomic<bool> held{false};
        std::thread holder([&] {
          lock.acquire();
          held = true;
          busyFor(std::chrono::milliseconds(20));  // runnable all along: preempted, not asleep
          lock.release();
        });
        while (!held) std::this_thread::yield();
        sched_param param{};
        param.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
          holder.join();
          return kNoRealTime;
        }
        // What the waiter spins is processor time the holder does not get: on a system that
        // lends ordinary threads a little time beside real-time ones the holder still ends,
        // after about a second of spinning; elsewhere never.
        const double spunFrom = threadSeconds();
        lock.acquire();
        const double spun = threadSeconds() - spunFrom;
        lock.release();
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        holder.join();
        return spun < 0.05 ? 0 : kSpunTooLong;
      },
      std::chrono::seconds(20));
  if (status == kNoRealTime) GTEST_SKIP() << "this user may not run real-time threads";
  EXPECT_EQ(status, 0) << (status == -1            ? "the waiter still spun after 20 s: the holder never ran"
                           : status == kSpunTooLong ? "the waiter spun 50 ms or more while the holder could not run"
                                                    : "");
}

TEST(SpinLock, ARealTimeWaiterIsNotHeldUpWhileAPreemptedHolderWaitsForItsTurn) {
  // The device's completion thread (real-time) wants a FIFO's lock while an ordinary thread
  // (a status request, say) holds it and has lost its processor to the waiter. Once the waiter
  // sleeps, the holder must run at once and release, not wait for its turn among the other
  // ordinary threads of that processor (here three that compute all along): that turn can be
  // many milliseconds, and the completion thread's lateness is a gap in the audio.
  constexpr int kWaits = 400;
  const int status = runPinnedChild(
      [] {
        SpinLock lock;
        std::atomic<bool> stop{false};
        std::thread holder([&] {
          while (!stop) {
            lock.acquire();
            busyFor(std::chrono::microseconds(50));
            lock.release();
            busyFor(std::chrono::microseconds(50));
          }
        });
        std::vector<std::thread> others;
        for (int i = 0; i < 3; ++i)
          others.emplace_back([&] {
            while (!stop) {
            }
          });
        sched_param param{};
        param.sched_priority = 80;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
          stop = true;
          holder.join();
          for (std::thread& t : others) t.join();
          return kNoRealTime;
        }
        std::chrono::nanoseconds worst{0};
        for (int i = 0; i < kWaits; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(1500));
          const auto from = std::chrono::steady_clock::now();
          lock.acquire();
          worst = std::max(worst, std::chrono::steady_clock::now() - from);
          lock.release();
        }
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        stop = true;
        holder.join();
        for (std::thread& t : others) t.join();
        // The holder's own hold is 50 us; the child's processor may also serve other real-time
        // work of the machine for a while.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
        return int(std::min<int64_t>(ms, 60));
      },
      std::chrono::seconds(30));
  if (status == kNoRealTime) GTEST_SKIP() << "this user may not run real-time threads";
  ASSERT_NE(status, -1) << "the waits did not end";
  EXPECT_LT(status, 4) << "the longest wait for the lock, in milliseconds (" << kWaits << " waits)";
}

TEST(SpinLock, ThreadsThatPreemptEachOtherCountEveryIncrement) {
  // Four ordinary threads on one processor: holders are preempted at the end of their time
  // slice, so waiters go to the system and must each be woken. Nothing is lost, nobody stays
  // asleep.
  const int status = runPinnedChild(
      [] {
        SpinLock lock;
        uint64_t counter = 0;
        constexpr int kThreads = 4, kEach = 200000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
              SpinLockGuard guard(lock);
              ++counter;
              EXPECT_TRUE(atRaisedLevel());
            }
            EXPECT_FALSE(atRaisedLevel());
          });
        for (std::thread& t : threads) t.join();
        return counter == uint64_t(kThreads) * kEach ? 0 : 1;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << (status == -1 ? "a waiter was never woken" : "increments were lost");
}

}  // namespace
}  // namespace norix::platform
