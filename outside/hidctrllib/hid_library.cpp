/*
 * Finds the device, keeps copies of its records and turns its changes into callback events. One
 * event thread does the device traffic: run() repeats step(), which connects when there is no
 * host_, and otherwise makes a pending parameter send, a slice of a download and a poll, in that
 * order. A failure in one of these drops the connection and the search begins again. Calls from
 * other threads do not touch host_ or channel_: they read the copies under mutex_, or leave a
 * block or a download job there and notify wake_. mutex_ is not held during device traffic or
 * callbacks.
 */
#include "outside/hidctrllib/hid_library.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/code_page.h"
#include "common/debug_output.h"

namespace norix::hidctrl {

using namespace norix::hid;

namespace {

// The size field of a download holds 24 bits.
constexpr size_t kMaxTexiaoBytes = 0xFFFFFF;
// Downloads are started again from the beginning this often when the device
// reports the data damaged.
constexpr int kTexiaoAttempts = 2;
// Progress of a download is raised in steps of this many thousandths (1 %).
constexpr int kProgressStep = 10;

bool readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Length of a character judged by its first byte: 0xE4 gives 3. A byte that cannot start a
// character counts as 1, so the caller's loop always advances.
size_t utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string effectSoundName(const std::string& ansiPath) {
  std::string name = ansiPath;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // Only the last extension goes: "door.bell.wav" becomes "door.bell". A name whose only dot comes
  // first, such as ".wav", stays whole.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  // Cut by whole characters: half a double-byte character would show as garbage on the device.
  const std::string utf8 = codepage::ansiToUtf8(name);
  std::string kept;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = std::min(utf8SequenceLength(uint8_t(utf8[i])), utf8.size() - i);
    // The whole prefix is converted each time because the limit counts ANSI bytes, not UTF-8 ones.
    const std::string longer = codepage::utf8ToAnsi(utf8.substr(0, i + n));
    if (longer.size() > kEffectNameMaxBytes) break;
    kept = longer;
    i += n;
  }
  return kept;
}

HidLibrary::HidLibrary(ChannelOpener opener) : opener_(std::move(opener)) {}

HidLibrary::~HidLibrary() { stop(); }

// A repeated call only replaces the callback. Once stop() has run, no thread is started again.
void HidLibrary::init(HidEventCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void HidLibrary::setCallback(HidEventCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

void HidLibrary::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, because run() needs mutex_ to see stopping_. The step in progress
  // finishes first. This must not be reached from a callback, since a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void HidLibrary::run() {
  // The library's event thread.
  for (;;) {
    const int waitMs = step();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (waitMs > 0) {
      // New work cuts the pause short. The predicate also catches work that was queued before the
      // wait began, whose notification would otherwise be missed.
      wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
        return stopping_ || (connected_ && (pendingSend_ || (texiao_ && !texiao_->begun)));
      });
    }
    if (stopping_) return;
  }
}

bool HidLibrary::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// The callback is copied under the lock and called without it, on the event thread, so it may call
// the getters without a deadlock.
void HidLibrary::raise(HidEvent event) {
  HidEventCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  if (callback) callback(int(event));
}

int HidLibrary::step() {
  if (!host_) {
    connect();
    // After a successful connect the next step follows at once; connect() may also have lost the
    // device again, which leaves host_ empty.
    return host_ ? 0 : kSearchPeriodMs;
  }
  if (!sendPending() || !runDownload() || !pollDevice()) {
    lose();
    return kSearchPeriodMs;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return texiao_ ? 0 : kPollPeriodMs;
}

void HidLibrary::connect() {
  std::unique_ptr<ReportChannel> channel = opener_ ? opener_() : nullptr;
  if (!channel) return;
  auto host = std::make_unique<HidHost>(*channel);
  // A HID interface that does not speak the protocol is no device of ours: no events at all.
  if (!host->hello()) return;
  // Moving the pointer does not move the channel itself, so the reference inside the host stays
  // valid.
  channel_ = std::move(channel);
  host_ = std::move(host);
  // connected_ is still false during this event, so the getters return -1 until the device info
  // has been read.
  raise(DeviceArrived);

  std::array<uint8_t, kDeviceInfoBytes> info;
  if (!host_->readInfo(info)) {
    lose();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
    connected_ = true;
  }
  raise(DeviceInfoReady);

  std::array<uint8_t, kParaBlockBytes> block;
  if (!host_->readPara(block)) {
    lose();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    block_ = block;
  }
  raise(ParametersChanged);
}

void HidLibrary::lose() {
  // The host goes first because it refers to the channel.
  host_.reset();
  channel_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    block_.fill(0);
    info_.fill(0);
    update_ = UpdateInfoRecord{};
    pendingSend_.reset();
    updating_ = false;
    // Gives an updateTexiao() call that is still waiting its refusal now instead of at the
    // timeout. The caller holds its own reference to the job, so dropping texiao_ here is no
    // problem for it.
    if (texiao_ && !texiao_->accepted) texiao_->accepted = false;
    texiao_.reset();
  }
  texiaoAnswered_.notify_all();
  raise(DeviceLost);
}

// 0 means the block is queued, not that the device has it. If the device is lost before the send,
// the block is dropped.
int HidLibrary::sendUiPara(const uint8_t* block) {
  if (block == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return -1;
    std::array<uint8_t, kParaBlockBytes> wanted;
    std::memcpy(wanted.data(), block, wanted.size());
    // A send not yet made is replaced: the device only needs the latest block.
    pendingSend_ = wanted;
  }
  wake_.notify_all();
  return 0;
}

bool HidLibrary::sendPending() {
  std::array<uint8_t, kParaBlockBytes> wanted;
  std::array<uint8_t, kParaBlockBytes> known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pendingSend_) return true;
    wanted = *pendingSend_;
    known = block_;
  }
  std::array<uint8_t, kParaBlockBytes> now;
  // The block is read back after the write, so block_ holds what the device reports and not what
  // was asked for.
  if (!host_->writePara(wanted, known) || !host_->readPara(now)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  block_ = now;
  // Until the device has the block, readers see the block as sent; a newer send stays pending.
  if (pendingSend_ == wanted) pendingSend_.reset();
  return true;
}

int HidLibrary::getUiPara(uint8_t* block) const {
  if (block == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // The buffer is filled even when the result is -1; after a lost device it receives zeros.
  std::memcpy(block, pendingSend_ ? pendingSend_->data() : block_.data(), kParaBlockBytes);
  return connected_ ? 0 : -1;
}

int HidLibrary::getDeviceInfo(uint8_t* record) const {
  if (record == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(record, info_.data(), info_.size());
  return connected_ ? 0 : -1;
}

int HidLibrary::getUpdateInfo(int32_t* progress, char* firmware, char* hardware, char* description) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (progress) *progress = update_.progress;
  if (firmware) std::memcpy(firmware, update_.firmware.data(), update_.firmware.size());
  if (hardware) std::memcpy(hardware, update_.hardware.data(), update_.hardware.size());
  if (description) std::memcpy(description, update_.description.data(), update_.description.size());
  return connected_ ? 0 : -1;
}

// Blocks until the device accepts or refuses the start, or the timeout passes. 1 means only that
// the download started; its course is told by UpdateProgress events.
int HidLibrary::updateTexiao(int slot, const char* ansiPath) {
  if (ansiPath == nullptr || slot < 1 || slot > kEffectSlots) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_ || texiao_ || updating_) return 0;
  }
  auto job = std::make_shared<TexiaoJob>();
  job->slot = slot;
  if (!readWholeFile(codepage::ansiToUtf8(ansiPath), job->data) || job->data.empty() ||
      job->data.size() > kMaxTexiaoBytes)
    return 0;
  job->ansiName = effectSoundName(ansiPath);

  std::unique_lock<std::mutex> lock(mutex_);
  // Checked again because the file was read without the lock: meanwhile the device may have gone
  // or another call may have placed its job.
  if (!connected_ || texiao_ || updating_) return 0;
  texiao_ = job;
  wake_.notify_all();
  texiaoAnswered_.wait_for(lock, std::chrono::milliseconds(kTexiaoStartTimeoutMs), [&] { return job->accepted.has_value(); });
  if (!job->accepted) {
    // The event thread did not get to it: withdrawn, so it never starts behind the caller's back.
    if (texiao_ == job) texiao_.reset();
    return 0;
  }
  return *job->accepted ? 1 : 0;
}

// Sends one slice per call, so parameter sends and polls get their turn during a long download.
// False means the device failed to answer and makes step() drop the connection; a refused download
// returns true.
bool HidLibrary::runDownload() {
  std::shared_ptr<TexiaoJob> job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job = texiao_;
  }
  if (!job) return true;

  auto finish = [&](std::optional<bool> accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first answer stands, and a job placed by someone else in the meantime is left alone.
    if (accepted && !job->accepted) job->accepted = accepted;
    if (texiao_ == job) texiao_.reset();
  };
  auto progress = [&](int value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      update_.progress = value;
    }
    raise(UpdateProgress);
  };

  if (!job->begun) {
    uint8_t status = kOk;
    const std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(job->ansiName.data()), job->ansiName.size());
    if (!host_->texiaoBegin(job->slot, uint32_t(job->data.size()), name, status)) {
      finish(false);
      texiaoAnswered_.notify_all();
      return false;
    }
    if (status != kOk) {
      finish(false);
      texiaoAnswered_.notify_all();
      return true;
    }
    bool withdrawn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // updateTexiao() may have timed out while the begin request was under way. Setting begun and
      // accepted under the same lock as this check means the caller sees either an accepted job or
      // one that it withdrew itself.
      withdrawn = texiao_ != job;
      if (!withdrawn) {
        job->begun = true;
        if (!job->accepted) job->accepted = true;
      }
    }
    if (withdrawn) {
      // The caller stopped waiting: an end with no data makes the device drop the download.
      uint8_t ignored;
      return host_->texiaoEnd(0, ignored);
    }
    texiaoAnswered_.notify_all();
    job->sent = 0;
    // A second attempt does not put the progress back to 0. lastProgress keeps its high value, so
    // no event is raised until all the data has been sent again.
    if (job->attempts == 0) {
      job->lastProgress = 0;
      progress(0);
    }
  }

  const size_t chunk = std::min(job->data.size() - job->sent, kDownloadReportsPerStep * kPayloadBytes);
  if (chunk > 0) {
    if (!host_->texiaoData(std::span<const uint8_t>(job->data).subspan(job->sent, chunk))) return false;
    job->sent += chunk;
    // Scaled to one below kProgressDone, which is kept for the device's confirmation, and at least
    // 1 because 0 stands for waiting. The 64-bit product does not overflow for large files. After
    // an event at 40, the next comes at 50 or more, or at the end of the data.
    const int value = std::max(1, int(uint64_t(job->sent) * (kProgressDone - 1) / job->data.size()));
    if (value - job->lastProgress >= kProgressStep || job->sent == job->data.size()) {
      job->lastProgress = value;
      progress(value);
    }
  }
  if (job->sent < job->data.size()) return true;

  uint32_t sum = 0;
  // Cannot overflow: 0xFFFFFF bytes of 255 add up to 4278189825, which still fits in 32 bits.
  for (uint8_t b : job->data) sum += b;
  uint8_t status = kOk;
  if (!host_->texiaoEnd(sum, status)) return false;
  if (status == kOk) {
    // The job is cleared before the last event, so a thread that reacts to it no longer finds this
    // download in the way.
    finish(std::nullopt);
    progress(kProgressDone);
    return true;
  }
  // The first damaged download makes attempts 1 and starts over; the second makes it 2 and gives
  // up. The job stays in texiao_ for the repeat, so other downloads are still refused.
  if (++job->attempts < kTexiaoAttempts) {
    job->begun = false;  // from the beginning, next pass
    return true;
  }
  debugOutput("texiao download failed");
  finish(std::nullopt);
  // Back to waiting: the panel learns that the download it followed ended without the sound.
  progress(0);
  return true;
}

bool HidLibrary::pollDevice() {
  PollAnswer answer;
  if (!host_->poll(answer)) return false;
  bool downloading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also keeps updateTexiao() from starting a download while the device updates itself.
    updating_ = answer.activity == kUpdating;
    downloading = texiao_ != nullptr;
  }
  if (answer.flags & kParaChanged) {
    std::array<uint8_t, kParaBlockBytes> block;
    if (!host_->readPara(block)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the battery and charge bytes below, so that the values of this poll are
    // written over the block and not the other way round. The ParametersChanged event waits until
    // those bytes are in place.
    block_ = block;
  }
  if (answer.flags & kBatteryChanged) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block_[kBatteryByte] = answer.battery;
    }
    raise(BatteryReport);
  }
  if (answer.flags & kChargeChanged) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block_[kChargeByte] = answer.charge;
    }
    raise(ChargeReport);
  }
  if (answer.flags & kParaChanged) raise(ParametersChanged);
  if (answer.flags & kInfoChanged) {
    std::array<uint8_t, kDeviceInfoBytes> info;
    if (!host_->readInfo(info)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      info_ = info;
    }
    raise(DeviceInfoReady);
  }
  if (answer.flags & kUpdateChanged) {
    std::array<uint8_t, kUpdateTextBytes> texts;
    if (!host_->readUpdate(texts)) return false;
    bool offered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::memcpy(update_.firmware.data(), texts.data(), kUpdateVersionBytes);
      std::memcpy(update_.hardware.data(), texts.data() + kUpdateVersionBytes, kUpdateVersionBytes);
      std::memcpy(update_.description.data(), texts.data() + 2 * kUpdateVersionBytes, kUpdateDescriptionBytes);
      // The texts are stored either way, but an empty hardware version raises no offer.
      offered = update_.hardware[0] != 0;
    }
    if (offered) raise(UpdateOffer);
  }
  // A download's progress is the library's own count of the bytes sent.
  if ((answer.flags & kProgressChanged) && !downloading && answer.activity != kTexiaoDownload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      update_.progress = answer.progress;
    }
    raise(UpdateProgress);
  }
  return true;
}

}  // namespace norix::hidctrl
