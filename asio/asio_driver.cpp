#include "asio/asio_driver.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio/control_device_link.h"
#include "asio/message_box.h"
#include "common/control_records.h"
#include "common/wire_format.h"

namespace norix::asio {

namespace {

// Request and reply sizes the kernel expects for each ASIO command.
constexpr uint32_t kOpenBytes = kAsioSmallRequestBytes;     // 256
constexpr uint32_t kTokenCommandBytes = kAsioStatusRequestBytes;  // 16

constexpr double kTwoTo32 = 4294967296.0;

void splitWords(uint64_t value, uint32_t& hi, uint32_t& lo) {
  hi = uint32_t(value >> 32);
  lo = uint32_t(value);
}

void sleepMs(int ms) {
  timespec interval{0, long(ms) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, &interval) != 0) {
  }
}

int64_t monotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void addMicroseconds(timespec& t, int64_t us) {
  const int64_t ns = int64_t(t.tv_nsec) + us * 1000;
  t.tv_sec += time_t(ns / 1000000000);
  t.tv_nsec = long(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
}

// Copies one sample of `Bytes` bytes; a fixed size lets the compiler use one move.
template <uint32_t Bytes>
void deinterleave(const uint8_t* block, uint8_t* const* channels, int channelCount, int frames) {
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channelCount; ++c)
      std::memcpy(channels[c] + size_t(f) * Bytes, block + (size_t(f) * channelCount + c) * Bytes, Bytes);
}

template <uint32_t Bytes>
void interleave(uint8_t* block, const uint8_t* const* channels, int channelCount, int frames) {
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channelCount; ++c)
      std::memcpy(block + (size_t(f) * channelCount + c) * Bytes, channels[c] + size_t(f) * Bytes, Bytes);
}

// The reply of ASIO_OPEN describes buffers we are about to size copies by: a
// format the pools cannot hold is refused rather than trusted.
bool formatFits(const AsioOpenReply& r) {
  if (r.bitsPerSample != 16 && r.bitsPerSample != 24 && r.bitsPerSample != 32) return false;
  if (r.channels < 1 || r.channels > AsioDriver::kPoolChannels) return false;
  if (r.bufferFrames < 1) return false;
  if (size_t(r.bufferFrames) * size_t(r.bitsPerSample / 8) > AsioDriver::kChannelBufferBytes) return false;
  return r.sampleRate > 0;
}

}  // namespace

const IAsioDriverVtbl AsioDriver::kAsioVtbl = {
    [](IAsioDriver* self, const IID* iid, void** object) { return from(self)->outerQueryInterface(iid, object); },
    [](IAsioDriver* self) { return from(self)->outerAddRef(); },
    [](IAsioDriver* self) { return from(self)->outerRelease(); },
    [](IAsioDriver* self, void* sysHandle) { return from(self)->init(sysHandle); },
    [](IAsioDriver* self, char* name) { from(self)->getDriverName(name); },
    [](IAsioDriver* self) { return from(self)->getDriverVersion(); },
    [](IAsioDriver* self, char* text) { from(self)->getErrorMessage(text); },
    [](IAsioDriver* self) { return from(self)->start(); },
    [](IAsioDriver* self) { return from(self)->stop(); },
    [](IAsioDriver* self, int32_t* in, int32_t* out) { return from(self)->getChannels(in, out); },
    [](IAsioDriver* self, int32_t* in, int32_t* out) { return from(self)->getLatencies(in, out); },
    [](IAsioDriver* self, int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
      return from(self)->getBufferSize(mn, mx, pref, gran);
    },
    [](IAsioDriver* self, ASIOSampleRate rate) { return from(self)->canSampleRate(rate); },
    [](IAsioDriver* self, ASIOSampleRate* rate) { return from(self)->getSampleRate(rate); },
    [](IAsioDriver* self, ASIOSampleRate rate) { return from(self)->setSampleRate(rate); },
    [](IAsioDriver* self, ASIOClockSource* clocks, int32_t* count) {
      return from(self)->getClockSources(clocks, count);
    },
    [](IAsioDriver* self, int32_t reference) { return from(self)->setClockSource(reference); },
    [](IAsioDriver* self, ASIOSamples* position, ASIOTimeStamp* stamp) {
      return from(self)->getSamplePosition(position, stamp);
    },
    [](IAsioDriver* self, ASIOChannelInfo* info) { return from(self)->getChannelInfo(info); },
    [](IAsioDriver* self, ASIOBufferInfo* infos, int32_t count, int32_t size, ASIOCallbacks* callbacks) {
      return from(self)->createBuffers(infos, count, size, callbacks);
    },
    [](IAsioDriver* self) { return from(self)->disposeBuffers(); },
    [](IAsioDriver* self) { return from(self)->controlPanel(); },
    [](IAsioDriver* self, int32_t selector, void* parameter) { return from(self)->future(selector, parameter); },
    [](IAsioDriver* self) { return from(self)->outputReady(); },
};

AsioDriver::AsioDriver(IUnknown* outer, std::unique_ptr<KernelLink> link)
    : ComObjectBase(outer),
      asio_{{&kAsioVtbl}, this},
      device_(std::move(link)),
      requestBuffer_(new (std::nothrow) uint8_t[kExchangeBytes]),
      replyBuffer_(new (std::nothrow) uint8_t[kExchangeBytes]),
      scratchBuffer_(new (std::nothrow) uint8_t[kExchangeBytes]),
      // Zero-filled: a host that writes no output plays silence.
      channelPool_(new (std::nothrow) uint8_t[size_t(kPoolCount) * kPoolChannels * kChannelBufferBytes]()) {}

AsioDriver::~AsioDriver() {
  watchdogStop_.store(true);
  if (watchdogThread_.joinable()) watchdogThread_.join();
  stop();
  if (bufferThread_.joinable()) bufferThread_.join();
  device_.close();  // once only: a no-op when the watchdog closed it already
}

bool AsioDriver::allocated() const {
  return captureFifo_.valid() && playbackFifo_.valid() && requestBuffer_ && replyBuffer_ && scratchBuffer_ &&
         channelPool_;
}

void* AsioDriver::interfaceFor(const IID& iid) {
  return com::equalGuid(iid, CLSID_NorixAsioDriver) ? &asio_.iface : nullptr;
}

bool AsioDriver::sendTokenCommand(int32_t command, uint32_t bytes) {
  uint8_t request[kTokenCommandBytes] = {};
  uint8_t reply[kTokenCommandBytes] = {};
  storeI32(request, command);
  storeU32(request + 4, token_);
  return device_.request(IOCTL_ASIO_CHANNEL, request, bytes, reply, bytes);
}

// --- init and the watchdog ------------------------------------------------------

namespace {
// The driver whose buffer thread the calling thread is, set by the thread itself before its
// first exchange: a host may call start or stop from its first bufferSwitch, before the host
// thread's start has even stored the thread's handle, and the handle is the host thread's alone.
thread_local const AsioDriver* bufferThreadOf = nullptr;
}  // namespace

bool AsioDriver::onBufferThread() const { return bufferThreadOf == this; }

void AsioDriver::endConnection() {
  // stop closes the kernel connection (a stale token is refused harmlessly) and ends the buffer thread.
  stop();
  if (bufferThread_.joinable()) bufferThread_.join();
  watchdogStop_.store(true);
  if (watchdogThread_.joinable()) watchdogThread_.join();
  watchdogStop_.store(false);
  device_.close();
}

ASIOBool AsioDriver::init(void* /*sysHandle: no window is used*/) {
  if (!allocated() || onBufferThread()) return ASIOFalse;
  // A host may initialise the same object again, after a reset request for one, instead of
  // re-creating it: the earlier connection, its streaming and its watchdog end first, and
  // the object starts over with a connection of its own.
  if (watchdogThread_.joinable() || device_.isOpen()) endConnection();
  if (!device_.open()) return ASIOFalse;

  uint8_t request[kOpenBytes] = {};
  uint8_t reply[kOpenBytes] = {};
  storeI32(request, ASIO_OPEN);
  if (!device_.request(IOCTL_ASIO_CHANNEL, request, kOpenBytes, reply, kOpenBytes)) {
    device_.close();
    return ASIOFalse;
  }
  AsioOpenReply opened{};
  readRecord(reply, sizeof reply, opened);
  token_ = opened.token;
  if (!formatFits(opened)) {
    // Give the connection back, or every later init would be refused.
    sendTokenCommand(ASIO_CLOSE, kTokenCommandBytes);
    device_.close();
    return ASIOFalse;
  }
  sampleRate_ = opened.sampleRate;
  bitsPerSample_ = opened.bitsPerSample;
  channelCount_ = opened.channels;
  bufferFrames_ = opened.bufferFrames;

  try {
    watchdogThread_ = std::thread(&AsioDriver::watchdogLoop, this);
  } catch (...) {
    sendTokenCommand(ASIO_CLOSE, kTokenCommandBytes);
    device_.close();
    bufferFrames_ = kDefaultBufferFrames;
    return ASIOFalse;
  }
  return ASIOTrue;
}

// Watchdog thread: every 50 ms asks for the status record; once the kernel
// says its streams stopped, closes the handle so that the buffer thread's next
// request fails and the host is asked to reset.
void AsioDriver::watchdogLoop() {
  for (;;) {
    for (int i = 0; i < kWatchdogPeriodMs; ++i) {
      if (watchdogStop_.load()) return;
      sleepMs(1);
    }
    if (watchdogStop_.load()) return;
    uint8_t request[kFormatRequestBytes] = {};
    uint8_t reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    if (!device_.request(IOCTL_FORMAT_CHANNEL, request, kFormatRequestBytes, reply, kFormatRequestBytes)) continue;
    if (loadI32(reply + 4 * kStreamsStoppedWord) > 0) {
      device_.close();
      return;
    }
    // The kernel's transfer length, for the buffer thread: it may change while streaming.
    const int32_t ms = loadI32(reply + 4 * StatusRecord::kUsbBufferMs);
    if (ms >= 1 && ms <= 8) watchedTransferFrames_.store(uint32_t((int64_t(ms) * sampleRate_ + 999) / 1000));
  }
}

// --- fixed answers ------------------------------------------------------------------

void AsioDriver::getDriverName(char* name) { std::memcpy(name, kDriverName, sizeof kDriverName); }

int32_t AsioDriver::getDriverVersion() { return kDriverVersion; }

void AsioDriver::getErrorMessage(char* text) { text[0] = '\0'; }

ASIOError AsioDriver::getChannels(int32_t* inputs, int32_t* outputs) {
  *inputs = channelCount_;
  *outputs = channelCount_;
  return ASE_OK;
}

uint32_t AsioDriver::kernelTransferFrames() {
  uint8_t request[kFormatRequestBytes] = {};
  uint8_t reply[kFormatRequestBytes] = {};
  storeI32(request, FORMAT_GET);
  storeI32(request + 4, ITEM_STATUS);
  if (!device_.isOpen() ||
      !device_.request(IOCTL_FORMAT_CHANNEL, request, kFormatRequestBytes, reply, kFormatRequestBytes))
    return 0;
  const int32_t ms = loadI32(reply + 4 * StatusRecord::kUsbBufferMs);
  if (ms < 1 || ms > 8) return 0;
  return uint32_t((int64_t(ms) * sampleRate_ + 999) / 1000);
}

ASIOError AsioDriver::getLatencies(int32_t* input, int32_t* output) {
  // What the path buffers, from the kernel's USB transfer length. Input: the transfer the device
  // gathers before a read can see its first frame. Output: the lead written ahead of the first
  // block, the wait for the mixer's take at the next transfer, and the transfer the device is
  // still playing when the mixed block is queued behind it. Without a connection, the fixed
  // answer.
  *input = kReportedLatencyFrames;
  *output = kReportedLatencyFrames;
  const uint32_t transfer = kernelTransferFrames();
  if (transfer == 0) return ASE_OK;
  const uint32_t lead = asioPlaybackLeadFrames(transfer, uint32_t(bufferFrames_), uint32_t(sampleRate_));
  *input = int32_t(transfer);
  *output = int32_t(lead + 2 * transfer);
  return ASE_OK;
}

ASIOError AsioDriver::getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity) {
  *minimum = bufferFrames_;
  *maximum = bufferFrames_;
  *preferred = bufferFrames_;
  *granularity = 0;
  return ASE_OK;
}

ASIOError AsioDriver::canSampleRate(ASIOSampleRate rate) {
  return rate == double(sampleRate_) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDriver::getSampleRate(ASIOSampleRate* rate) {
  *rate = double(sampleRate_);
  return ASE_OK;
}

// The rate is the kernel's; only programs change it over the format channel.
ASIOError AsioDriver::setSampleRate(ASIOSampleRate rate) { return canSampleRate(rate); }

ASIOError AsioDriver::getClockSources(ASIOClockSource* clocks, int32_t* count) {
  clocks[0] = ASIOClockSource{};
  clocks[0].index = 0;
  clocks[0].associatedChannel = -1;
  clocks[0].associatedGroup = -1;
  clocks[0].isCurrentSource = ASIOTrue;
  std::snprintf(clocks[0].name, sizeof clocks[0].name, "%s", "Internal");
  *count = 1;
  return ASE_OK;
}

ASIOError AsioDriver::setClockSource(int32_t reference) { return reference == 0 ? ASE_OK : ASE_NotPresent; }

ASIOError AsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
  const double samples = samplePosition_.load();
  const double hi = std::floor(samples / kTwoTo32);
  position->hi = uint32_t(hi);
  position->lo = uint32_t(samples - hi * kTwoTo32);
  splitWords(lastSwitchTimeNs_.load(), timeStamp->hi, timeStamp->lo);
  return ASE_OK;
}

ASIOError AsioDriver::getChannelInfo(ASIOChannelInfo* info) {
  // The pools' size bounds the channel, whatever the direction or the count.
  if (info->channel < 0 || info->channel >= kPoolChannels) return ASE_InvalidParameter;
  info->isActive = ASIOTrue;
  info->channelGroup = 0;
  switch (bitsPerSample_) {
    case 16: info->type = ASIOSTInt16LSB; break;
    case 24: info->type = ASIOSTInt24LSB; break;
    case 32: info->type = ASIOSTInt32LSB; break;
    default: return ASE_InvalidParameter;
  }
  std::snprintf(info->name, sizeof info->name, "norix channel %d", int(info->channel));
  return ASE_OK;
}

// Each record gets the pool buffers of the channel it names, so a host that
// opens only some channels (say inputs 3 and 4) hears those channels. At most
// one pool's worth of records per direction; anything else is refused whole.
ASIOError AsioDriver::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t /*bufferSize*/,
                                    ASIOCallbacks* callbacks) {
  if (count < 0 || (count > 0 && infos == nullptr)) return ASE_InvalidParameter;
  int inputs = 0;
  int outputs = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (infos[k].channelNum < 0 || infos[k].channelNum >= channelCount_) return ASE_InvalidParameter;
    (infos[k].isInput != ASIOFalse ? inputs : outputs) += 1;
  }
  if (inputs > kPoolChannels || outputs > kPoolChannels) return ASE_InvalidParameter;
  for (int32_t k = 0; k < count; ++k) {
    const bool input = infos[k].isInput != ASIOFalse;
    const int channel = infos[k].channelNum;
    infos[k].buffers[0] = channelBuffer(input ? kCaptureHalf0 : kPlaybackHalf0, channel);
    infos[k].buffers[1] = channelBuffer(input ? kCaptureHalf1 : kPlaybackHalf1, channel);
  }
  callbacks_.store(callbacks);
  return ASE_OK;
}

ASIOError AsioDriver::disposeBuffers() { return ASE_OK; }

ASIOError AsioDriver::controlPanel() {
  showMessageBox("请通过Velmo面板设置.", "提示");
  return ASE_NotPresent;
}

ASIOError AsioDriver::future(int32_t selector, void* /*parameter*/) {
  switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
      return ASE_SUCCESS;
    default:
      return ASE_NotPresent;
  }
}

ASIOError AsioDriver::outputReady() { return ASE_NotPresent; }

// --- start, stop and the buffer thread -------------------------------------------------

ASIOError AsioDriver::start() {
  if (onBufferThread()) {
    // start after stop inside bufferSwitch: the buffer thread cannot start a new one of
    // itself, so it goes on as the started thread once the callback returns.
    if (started_.load()) return ASE_OK;
    captureFifo_.clear();
    samplePosition_.store(0.0);
    lastSwitchTimeNs_.store(0);
    primed_ = false;
    startTransferFrames_ = kernelTransferFrames();
    stopping_.store(false);
    started_.store(true);
    sendTokenCommand(ASIO_START, kTokenCommandBytes);  // result not examined
    return ASE_OK;
  }
  // Running and not asked to stop: nothing to do. A thread still leaving after a stop
  // made inside bufferSwitch is collected first, so the start is not lost.
  if (bufferThreadRunning_.load() && !stopping_.load()) return ASE_OK;
  // A thread that ended on a failed read is collected before a new one starts.
  if (bufferThread_.joinable()) bufferThread_.join();
  captureFifo_.clear();
  samplePosition_.store(0.0);
  lastSwitchTimeNs_.store(0);
  // Before the thread exists: it reads the length without a lock.
  startTransferFrames_ = kernelTransferFrames();
  stopping_.store(false);
  started_.store(true);
  bufferThreadRunning_.store(true);
  try {
    bufferThread_ = std::thread(&AsioDriver::bufferThreadLoop, this);
  } catch (...) {
    bufferThreadRunning_.store(false);
    started_.store(false);
    return ASE_HWMalfunction;
  }
  sendTokenCommand(ASIO_START, kTokenCommandBytes);  // result not examined
  return ASE_OK;
}

ASIOError AsioDriver::stop() {
  started_.store(false);
  sendTokenCommand(ASIO_CLOSE, kTokenCommandBytes);  // result not examined
  stopping_.store(true);
  // From inside bufferSwitch the thread cannot wait for itself; it leaves its
  // loop when the callback returns and is collected by start or destruction.
  if (!onBufferThread() && bufferThread_.joinable()) {
    bufferThread_.join();
    stopping_.store(false);
  }
  return ASE_OK;
}

// This system has no per-process priority class to raise; the buffer thread
// itself gets the highest real-time priority granted, as time-critical stands for.
bool AsioDriver::raiseToHighestPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
  // Without real-time rights an unprivileged user may still have a real-time limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = int(std::min<rlim_t>(limit.rlim_cur, rlim_t(param.sched_priority)));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
  }
  // Last resort: the best nice value this thread may take.
  for (int nice = -20; nice < 0; ++nice)
    if (setpriority(PRIO_PROCESS, id_t(gettid()), nice) == 0) break;
  return false;
}

// Buffer thread: polls the kernel every millisecond until stop.
void AsioDriver::bufferThreadLoop() {
  bufferThreadOf = this;
  raiseToHighestPriority();
  currentHalf_ = 0;
  primed_ = false;
  transferFrames_ = startTransferFrames_;
  lastWatchedTransferFrames_ = startTransferFrames_;
  // The poll is locked to the device's transfers: once a read brought one, the next poll is
  // due just before the next transfer completes, then every kPollRetryUs until it is there.
  // So the host's output is written as soon after a transfer as the transfer's input allows,
  // and an idle buffer thread wakes about twice per transfer instead of every millisecond.
  // The schedule follows when the transfers completed, not when their exchange ended (that
  // would drift later by the exchange's own time every transfer, until a poll came a transfer
  // late).
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  uint32_t emptyPolls = 0;
  int64_t completedUs = -1;  // when the latest transfer read is thought to have completed
  while (!stopping_.load()) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
    }
    if (stopping_.load()) break;
    const bool waited = lastReceivedFrames_ == 0;
    const int64_t readUs = monotonicUs();
    if (!exchangeCycle()) break;
    if (lastReceivedFrames_ == 0) {
      ++emptyPolls;
      // While nothing streams the poll slows down to the documented millisecond.
      addMicroseconds(due, emptyPolls > kFastEmptyPolls ? int64_t(kPollPeriodMs) * 1000 : kPollRetryUs);
      continue;
    }
    emptyPolls = 0;
    // A read after an empty poll brought what completed since: one transfer, which tells the
    // transfer length (a late poll may bring two; the length learnt stays the shorter).
    if (waited && (transferFrames_ == 0 || lastReceivedFrames_ < transferFrames_)) transferFrames_ = lastReceivedFrames_;
    if (waited) noteTransferLength(lastReceivedFrames_);
    // A longer or shorter transfer length in the kernel's status: the poll takes its period at
    // once (polls at the old one would bring several transfers at a time, or none).
    const uint32_t watched = watchedTransferFrames_.load(std::memory_order_relaxed);
    if (watched != 0 && watched != lastWatchedTransferFrames_) {
      lastWatchedTransferFrames_ = watched;
      if (primed_) transferFrames_ = watched;
    }
    const int64_t rate = std::max(1, sampleRate_);
    const int64_t periodUs = int64_t(transferFrames_) * 1000000 / rate;
    // After an empty poll the transfer completed between the two polls, just before this read.
    // Otherwise it had been waiting: it completed as many periods after the last one as it
    // brought transfers, and at the latest now.
    const int64_t broughtUs = int64_t(lastReceivedFrames_) * 1000000 / rate;
    completedUs = waited || completedUs < 0 ? readUs : std::min(readUs, completedUs + broughtUs);
    const int64_t nextUs = completedUs + std::max<int64_t>(0, periodUs - kPollEarlyUs);
    due.tv_sec = time_t(nextUs / 1000000);
    due.tv_nsec = long(nextUs % 1000000) * 1000;
  }
  bufferThreadOf = nullptr;
  bufferThreadRunning_.store(false);
}

// Buffer thread. The kernel may change the USB transfer length while the connection streams;
// the lead written at the start is then the wrong one. A length seen twice running (a single read
// may have come late and brought two transfers) that differs from the lead's by more than the
// frame that 44100 Hz transfers vary by becomes the lead's: a longer lead is topped up with
// silence on the next write, a shorter one the kernel trims down to.
void AsioDriver::noteTransferLength(uint32_t frames) {
  if (!primed_ || frames == 0) return;
  const bool differs = frames > leadTransferFrames_ + 1 || frames + 1 < leadTransferFrames_;
  if (!differs) {
    candidateTransferFrames_ = 0;
    return;
  }
  if (frames != candidateTransferFrames_) {
    candidateTransferFrames_ = frames;
    return;
  }
  const uint32_t lead = asioPlaybackLeadFrames(frames, uint32_t(bufferFrames_), uint32_t(sampleRate_));
  if (lead > leadFrames_) extraLeadFrames_ = lead - leadFrames_;
  leadFrames_ = lead;
  leadTransferFrames_ = frames;
  transferFrames_ = frames;
  candidateTransferFrames_ = 0;
}

uint64_t AsioDriver::switchTimeNs() {
  // The millisecond timer's value in nanoseconds.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
  return ms * 1000000u;
}

// Buffer thread, real-time: no allocation, no lock, no logging.
void AsioDriver::deinterleaveBlock(int half) {
  uint8_t* channels[kPoolChannels];
  for (int c = 0; c < channelCount_; ++c) channels[c] = channelBuffer(half == 0 ? kCaptureHalf0 : kCaptureHalf1, c);
  const uint8_t* block = scratchBuffer_.get();
  switch (bytesPerSample()) {
    case 2: deinterleave<2>(block, channels, channelCount_, bufferFrames_); break;
    case 3: deinterleave<3>(block, channels, channelCount_, bufferFrames_); break;
    default: deinterleave<4>(block, channels, channelCount_, bufferFrames_); break;
  }
}

// Buffer thread, real-time.
void AsioDriver::interleaveBlock(int half) {
  const uint8_t* channels[kPoolChannels];
  for (int c = 0; c < channelCount_; ++c)
    channels[c] = channelBuffer(half == 0 ? kPlaybackHalf0 : kPlaybackHalf1, c);
  uint8_t* block = scratchBuffer_.get();
  switch (bytesPerSample()) {
    case 2: interleave<2>(block, channels, channelCount_, bufferFrames_); break;
    case 3: interleave<3>(block, channels, channelCount_, bufferFrames_); break;
    default: interleave<4>(block, channels, channelCount_, bufferFrames_); break;
  }
}

// Buffer thread, real-time: one read, every whole block through the host, one write.
bool AsioDriver::exchangeCycle() {
  uint8_t* request = requestBuffer_.get();
  uint8_t* reply = replyBuffer_.get();
  std::memset(request, 0, kExchangeBytes);
  std::memset(reply, 0, kExchangeBytes);
  storeI32(request, ASIO_READ);
  storeU32(request + 4, token_);
  ASIOCallbacks* const callbacks = callbacks_.load();
  if (!device_.request(IOCTL_ASIO_CHANNEL, request, kExchangeBytes, reply, kExchangeBytes)) {
    // While stop is under way the failure is stop's own close, not news for the host.
    if (started_.load() && callbacks != nullptr && callbacks->asioMessage != nullptr)
      callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    return false;
  }

  // A count beyond the reply buffer cannot be real; such a reply is ignored.
  const int32_t received = loadI32(reply);
  const size_t frameBytes = bytesPerSample() * uint32_t(channelCount_);
  lastReceivedFrames_ = 0;
  if (received > 0 && uint32_t(received) <= kExchangeBytes - sizeof(AsioReadReplyHeader)) {
    captureFifo_.append(reply + sizeof(AsioReadReplyHeader), size_t(received));  // dropped whole when full
    lastReceivedFrames_ = uint32_t(size_t(received) / frameBytes);
  }
  if (captureFifo_.size() == 0) return true;

  playbackFifo_.clear();
  if (!primed_ && lastReceivedFrames_ > 0) {
    // The first audio after the start's flush: the output is written ahead by the lead, in
    // silence, so that the mixer finds a whole transfer at every take although the host's
    // output comes a whole block at a time (asioPlaybackLeadFrames). The transfer length is the
    // one the kernel reported at the start; without it, what this read brought.
    const uint32_t transfer = startTransferFrames_ != 0 ? startTransferFrames_ : lastReceivedFrames_;
    const uint32_t lead = asioPlaybackLeadFrames(transfer, uint32_t(bufferFrames_), uint32_t(sampleRate_));
    // A first read that brought more than the latest transfer came late: its older frames would
    // be answered after the mixer's next take, and the output would start a transfer or more
    // behind for good. The host has heard none of it yet, so only the latest transfer is kept.
    if (lastReceivedFrames_ > transfer) {
      const size_t excess = size_t(lastReceivedFrames_ - transfer) * frameBytes;
      captureFifo_.take(scratchBuffer_.get(), excess);
      lastReceivedFrames_ = transfer;
    }
    std::memset(scratchBuffer_.get(), 0, lead * frameBytes);
    playbackFifo_.append(scratchBuffer_.get(), lead * frameBytes);
    primed_ = true;
    leadFrames_ = lead;
    leadTransferFrames_ = transfer;
    candidateTransferFrames_ = 0;
    extraLeadFrames_ = 0;
  } else if (extraLeadFrames_ > 0) {
    // The transfer length changed under a running stream and wants a longer lead.
    std::memset(scratchBuffer_.get(), 0, extraLeadFrames_ * frameBytes);
    playbackFifo_.append(scratchBuffer_.get(), extraLeadFrames_ * frameBytes);
    extraLeadFrames_ = 0;
  }
  const size_t block = blockBytes();
  uint8_t* scratch = scratchBuffer_.get();
  while (captureFifo_.size() >= block) {
    captureFifo_.take(scratch, block);
    deinterleaveBlock(currentHalf_);
    if (started_.load() && callbacks != nullptr && callbacks->bufferSwitch != nullptr) {
      lastSwitchTimeNs_.store(switchTimeNs());
      callbacks->bufferSwitch(currentHalf_, ASIOTrue);
      samplePosition_.store(samplePosition_.load() + double(bufferFrames_));
    }
    interleaveBlock(currentHalf_);
    // The playback FIFO holds what one ASIO_WRITE can carry; a block beyond that is dropped.
    if (playbackFifo_.size() + block <= kAsioWriteMaxBytes) playbackFifo_.append(scratch, block);
    currentHalf_ ^= 1;
  }

  const size_t n = playbackFifo_.size();
  if (n == 0) return true;
  std::memset(request, 0, kExchangeBytes);
  std::memset(reply, 0, kExchangeBytes);
  storeI32(request, ASIO_WRITE);
  storeU32(request + 4, token_);
  storeI32(request + 8, int32_t(n));
  playbackFifo_.take(request + sizeof(AsioWriteHeader), n);
  device_.request(IOCTL_ASIO_CHANNEL, request, kExchangeBytes, reply, kExchangeBytes);  // a failure loses this output
  return true;
}

// --- creation -----------------------------------------------------------------------

IUnknown* createAsioDriver(IUnknown* outer, HRESULT* result) {
  std::unique_ptr<KernelLink> link(new (std::nothrow) ControlDeviceLink());
  if (link == nullptr) return nullptr;
  auto* driver = new (std::nothrow) AsioDriver(outer, std::move(link));
  if (driver == nullptr) return nullptr;
  if (!driver->allocated() && result != nullptr) *result = com::E_OUTOFMEMORY;
  return driver->nonDelegatingUnknown();
}

}  // namespace norix::asio
