/*
 * Runs the single service thread that carries device events to an audio server, and lets callers
 * wait until it has acted on them. Observer calls queue their request under requestMutex_, raise a
 * counter and signal an eventfd; run() wakes, takes the queues in one go, applies them to devices_
 * under stateMutex_ and then calls the derived publisher's service(). The counter value taken with
 * the queues is stored as done_ afterwards, which is what deviceLeaving() and settle() wait for.
 * The derived class calls start() once its hooks can run, and stop() before it is torn down.
 */
#include "host/endpoint_publisher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace norix::host {

namespace {

// The steady clock keeps retry deadlines unaffected when the system's wall clock is set.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An empty log is replaced by one that does nothing, so log_ can be called without a check.
EndpointPublisher::EndpointPublisher(Log log, Names names, int64_t retryMs)
    : log_(log ? std::move(log) : Log([](const std::string&) {})), names_(std::move(names)), retryMs_(retryMs) {
  // Non-blocking because run() also reads it after a poll() that merely timed out; a blocking read
  // would then hang the thread.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EndpointPublisher::~EndpointPublisher() {
  stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void EndpointPublisher::start() { thread_ = std::thread([this] { run(); }); }

void EndpointPublisher::stop() {
  {
    std::lock_guard lock(requestMutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void EndpointPublisher::wake() {
  // Any thread, async-signal-safe.
  const uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full leaves the eventfd
  // readable, so the thread wakes anyway.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void EndpointPublisher::deviceArrived(const std::string& instance, const std::string& displayName, HostKsDevice& ks,
                                      driver::DeviceContext& context) {
  std::unique_ptr<Device> device = makeDevice();
  device->instance = instance;
  device->displayName = displayName;
  device->ks = &ks;
  device->context = &context;
  // Must come before the push: from then on the service thread may use the record or destroy it.
  deviceRecorded(*device);
  {
    std::lock_guard lock(requestMutex_);
    arrivals_.push_back(std::move(device));
    ++requested_;
  }
  wake();
}

void EndpointPublisher::filtersChanged(const std::string& instance) {
  {
    std::lock_guard lock(requestMutex_);
    changed_.push_back(instance);
    ++requested_;
  }
  wake();
}

void EndpointPublisher::deviceLeaving(const std::string& instance) {
  std::unique_lock lock(requestMutex_);
  if (stopping_) return;
  // Called with requestMutex_ held, so the hook must not call back into anything that takes it.
  leavingStarts(instance);
  leavings_.push_back(instance);
  // With requested_ at 4 this ticket is 5; the wait ends once done_ is 5 or more, as one round may
  // cover later requests too.
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  // The device's context goes when this returns, so the wait lasts until no pin of it is open:
  // as long as the service thread's server calls take, or up to the publisher's limit. A long
  // one is said, every kLeavingReportMs.
  const int64_t limit = leavingLimitMs();
  int64_t waited = 0;
  bool heldUp = false;
  for (;;) {
    // With a limit of 5000 ms the steps are 2000, 2000 and 1000, reported after the first two; the
    // third ends the wait as held up.
    const int64_t step = limit < 0 ? kLeavingReportMs : std::min(kLeavingReportMs, limit - waited);
    if (handled_.wait_for(lock, std::chrono::milliseconds(step), [&] { return done_ >= ticket || stopping_; })) break;
    waited += step;
    if (limit >= 0 && waited >= limit) {
      heldUp = true;
      break;
    }
    log_("norixd: " + instance + ": " + names_.label + ": " + names_.worker +
         " has not let go of the leaving device after " + std::to_string(waited) + " ms; waiting on");
  }
  lock.unlock();
  if (heldUp)
    log_("norixd: " + instance + ": " + names_.label + ": " + names_.worker + " is held up (the " + names_.server +
         " has not answered for " + std::to_string(limit) + " ms); the leaving device's pins close without it");
  leavingEnds(instance, heldUp);
  if (heldUp)
    log_("norixd: " + instance + ": " + names_.label + ": the leaving device is detached; its clients close when the " +
         names_.server + " answers");
}

bool EndpointPublisher::settle() {
  std::unique_lock lock(requestMutex_);
  if (stopping_) return true;
  // A ticket with nothing queued still needs a whole round, service() included, before done_
  // reaches it.
  const uint64_t ticket = ++requested_;
  lock.unlock();
  wake();
  lock.lock();
  if (handled_.wait_for(lock, std::chrono::milliseconds(kSettleMs), [&] { return done_ >= ticket || stopping_; }))
    return true;
  log_("norixd: " + names_.label + ": " + names_.worker + " did not settle within " + std::to_string(kSettleMs) + " ms");
  return false;
}

// On a timeout the returned lock owns nothing, so callers must check owns_lock() before they read
// devices_.
std::unique_lock<std::timed_mutex> EndpointPublisher::lockState(const char* reader) const {
  std::unique_lock lock(stateMutex_, std::chrono::milliseconds(kSettleMs));
  if (!lock.owns_lock())
    log_("norixd: " + names_.label + ": " + names_.worker + " is held up (a call to the " + names_.server +
         " has not returned for " + std::to_string(kSettleMs) + " ms); " + reader + " left out");
  return lock;
}

// nextAttemptMs_ starts at 0, so the first attempt is due at once.
bool EndpointPublisher::retryDue() const { return nowMs() >= nextAttemptMs_; }

void EndpointPublisher::scheduleRetry() { nextAttemptMs_ = nowMs() + retryMs_; }

void EndpointPublisher::scheduleRetry(int64_t ms) { nextAttemptMs_ = nowMs() + ms; }

std::string EndpointPublisher::retryText() const {
  // 5000 gives "every 5 s", 1500 gives "every 1500 ms".
  return retryMs_ % 1000 == 0 ? "every " + std::to_string(retryMs_ / 1000) + " s"
                              : "every " + std::to_string(retryMs_) + " ms";
}

void EndpointPublisher::tellServerMissing(bool wentAway) {
  if (serverMissing_) return;
  serverMissing_ = true;
  if (wentAway)
    log_("norixd: " + names_.label + ": the " + names_.server + " went away; every pin is stopped, trying again " +
         retryText());
  else
    log_("norixd: " + names_.label + ": no " + names_.server + " answers; the audio endpoints wait for one, trying again " +
         retryText());
}

bool EndpointPublisher::serverFound() {
  const bool was = serverMissing_;
  serverMissing_ = false;
  return was;
}

void EndpointPublisher::run() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(stateMutex_);
      // A deadline already passed gives 0, since poll() would take a negative timeout as no
      // timeout at all.
      if (waitingForServer()) timeout = int(std::max<int64_t>(0, nextAttemptMs_ - nowMs()));
    }
    pollfd p{wakeFd_, POLLIN, 0};
    poll(&p, 1, timeout);
    uint64_t count = 0;
    // Resets the eventfd, merging several wakes into one round. Reading before the queues are
    // taken means a later request signals anew and is not lost.
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);

    uint64_t ticket = 0;
    std::deque<std::unique_ptr<Device>> arrivals;
    std::vector<std::string> leavings, changed;
    {
      std::lock_guard lock(requestMutex_);
      if (stopping_) break;
      arrivals.swap(arrivals_);
      leavings.swap(leavings_);
      changed.swap(changed_);
      // Read under the same lock as the swaps, so the ticket covers exactly the requests taken.
      ticket = requested_;
    }
    {
      std::lock_guard lock(stateMutex_);
      // Arrivals go first, so a device that arrived and left between two rounds is found and
      // dropped.
      for (auto& device : arrivals) devices_.push_back(std::move(device));
      for (const std::string& name : leavings)
        std::erase_if(devices_, [&](const std::unique_ptr<Device>& d) {
          if (d->instance != name) return false;
          dropDevice(*d);
          return true;
        });
      for (const std::string& name : changed)
        for (auto& device : devices_)
          if (device->instance == name) device->dirty = true;
      service();
    }
    {
      std::lock_guard lock(requestMutex_);
      // Stored only after service() returned, so a waiter never resumes while its request is half
      // done.
      done_ = ticket;
    }
    handled_.notify_all();
  }
  // Whoever still waits is let go; the publisher's destructor closes what is left.
  handled_.notify_all();
}

}  // namespace norix::host
