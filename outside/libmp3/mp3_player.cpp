#include "outside/libmp3/mp3_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace norix::mp3 {

namespace {

// How far the decoding thread works ahead of the callback: 1.4 s at 48 kHz,
// far more than one period of any usual server, and room for the largest step
// below. A Stop never waits for it: the callback drops what is left.
constexpr size_t kRingFrames = 65536;
// The most frames one decoded MP3 frame can give after resampling (1152
// samples from 8 kHz up to 192 kHz, with the resampler's tail): the ring must
// have this much room before the next frame is decoded.
constexpr size_t kMaxStepFrames = 1152 * 24 + 256;
// How long the decoding thread sleeps when nothing is to be done (commands wake it at once).
constexpr auto kIdleWait = std::chrono::milliseconds(100);
// How long it sleeps while the ring is full.
constexpr auto kFullWait = std::chrono::milliseconds(10);
// While no JACK server answers, one attempt per this many milliseconds at most.
constexpr int64_t kRetryMs = 1000;
constexpr auto kCompletionPoll = std::chrono::milliseconds(5);

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

float gainOfLevel(int32_t hundredthsOfDb) {
  if (hundredthsOfDb <= kSilentLevel) return 0.0f;
  if (hundredthsOfDb >= 0) return 1.0f;
  return float(std::pow(10.0, double(hundredthsOfDb) / 2000.0));
}

Mp3Player::Mp3Player() : ring_(kRingFrames) {
  staging_.reserve(2 * kMaxStepFrames);
  thread_ = std::thread([this] { run(); });
}

Mp3Player::~Mp3Player() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
  closeClient();
}

// --- commands (any thread) ------------------------------------------------------------------

void Mp3Player::newGeneration() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  wake_.notify_all();
}

bool Mp3Player::finishedLocked() const {
  return state_ == State::Playing &&
         finishedGeneration_.load(std::memory_order_acquire) == generation_.load(std::memory_order_acquire);
}

int Mp3Player::load(const std::string& path) {
  // Opening decodes the first frame: the only work done on the caller's thread.
  std::shared_ptr<Mp3Source> source = Mp3Source::open(path);
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
  state_ = source_ ? State::Stopped : State::Empty;
  startMs_ = 0;
  paused_ = false;
  wantClient_ = true;
  newGeneration();
  return source_ ? 0 : -1;
}

int Mp3Player::play() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Empty) return -1;
  wantClient_ = true;
  if (state_ == State::Paused) {
    state_ = State::Playing;
    paused_ = false;
    return 0;
  }
  if (state_ == State::Playing && !finishedLocked()) return 0;
  state_ = State::Playing;
  generationStartMs_ = startMs_;
  startMs_ = 0;
  newGeneration();
  return 0;
}

int Mp3Player::pause() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Playing && !finishedLocked()) {
    state_ = State::Paused;
    paused_ = true;
  }
  return 0;
}

int Mp3Player::stop() {
  std::lock_guard lock(mutex_);
  startMs_ = 0;
  if (state_ == State::Playing || state_ == State::Paused) {
    state_ = State::Stopped;
    paused_ = false;
    newGeneration();
  }
  return 0;
}

int Mp3Player::waitForCompletion(int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Playing || finishedLocked()) return 0;
    }
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return 1;
    std::this_thread::sleep_for(kCompletionPoll);
  }
}

int Mp3Player::setVolume(int32_t hundredthsOfDb) {
  const int32_t level = std::clamp(hundredthsOfDb, kSilentLevel, 0);
  level_ = level;
  gain_ = gainOfLevel(level);
  return 0;
}

int64_t Mp3Player::durationMs() const {
  std::lock_guard lock(mutex_);
  return source_ ? source_->durationMs() : -1;
}

int64_t Mp3Player::positionMs() const {
  std::lock_guard lock(mutex_);
  if (!source_) return -1;
  if (state_ == State::Stopped) return startMs_;
  if (finishedLocked()) return source_->durationMs();
  const uint32_t rate = rate_.load();
  if (gate_.load(std::memory_order_acquire) != generation_.load(std::memory_order_acquire) || rate == 0)
    return generationStartMs_;
  const int64_t played = int64_t(playedFrames_.load(std::memory_order_acquire) * 1000 / rate);
  return std::min(source_->durationMs(), gateStartMs_.load() + played);
}

int Mp3Player::setPosition(int64_t ms) {
  std::lock_guard lock(mutex_);
  if (!source_) return -1;
  const int64_t at = std::clamp<int64_t>(ms, 0, source_->durationMs());
  if (state_ == State::Playing || state_ == State::Paused) {
    generationStartMs_ = at;
    newGeneration();
  } else {
    startMs_ = at;
  }
  return 0;
}

// --- the decoding thread ----------------------------------------------------------------------

void Mp3Player::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    const bool wanted = wantClient_;
    wantClient_ = false;
    lock.unlock();
    maintainClient(wanted);
    lock.lock();
    if (quit_) break;

    const uint32_t generation = generation_.load(std::memory_order_acquire);
    if (generation != producingGeneration_) {
      // A new generation: what it plays starts at the ring's write position.
      producingGeneration_ = generation;
      const uint32_t rate = rate_.load();
      producingActive_ = (state_ == State::Playing || state_ == State::Paused) && source_ && rate != 0;
      producing_ = producingActive_ ? source_ : nullptr;
      const int64_t startMs = generationStartMs_;
      if (producingActive_) {
        lock.unlock();
        producing_->start(startMs, rate);
        gateStartMs_.store(startMs, std::memory_order_relaxed);
        discardUntil_.store(ring_.writePosition(), std::memory_order_release);
        gate_.store(generation, std::memory_order_release);
        lock.lock();
      }
      continue;
    }
    if (producingActive_) {
      if (ring_.space() < kMaxStepFrames) {
        wake_.wait_for(lock, kFullWait);
        continue;
      }
      lock.unlock();
      staging_.clear();
      const bool more = producing_->produce(staging_);
      // Room was checked: everything fits.
      ring_.write(staging_.data(), staging_.size() / 2);
      if (!more) endGeneration_.store(generation, std::memory_order_release);
      lock.lock();
      if (!more) {
        producingActive_ = false;
        producing_ = nullptr;
      }
      continue;
    }
    wake_.wait_for(lock, kIdleWait);
  }
}

void Mp3Player::maintainClient(bool wanted) {
  if (serverGone_.exchange(false)) closeClient();
  if (client_ == nullptr) {
    // Without a server every attempt makes libjack complain on standard
    // error, so attempts follow the commands, one per second at most.
    if (!wanted || nowMs() - lastAttemptMs_ < kRetryMs) return;
    lastAttemptMs_ = nowMs();
    openClient();
    if (client_ == nullptr) return;
  }
  if (reconnect_.exchange(false)) connectTargets();
}

void Mp3Player::openClient() {
  jack_status_t status{};
  client_ = jack_client_open(kClientName, JackNoStartServer, &status);
  if (client_ == nullptr) return;
  ports_[0] = jack_port_register(client_, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  ports_[1] = jack_port_register(client_, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  bool ok = ports_[0] != nullptr && ports_[1] != nullptr;
  ok = ok && jack_set_process_callback(client_, &Mp3Player::process, this) == 0;
  ok = ok && jack_set_port_registration_callback(client_, &Mp3Player::portRegistered, this) == 0;
  ok = ok && jack_set_sample_rate_callback(client_, &Mp3Player::rateChanged, this) == 0;
  if (ok) jack_on_shutdown(client_, &Mp3Player::shutdown, this);
  rate_ = jack_get_sample_rate(client_);
  if (!ok || jack_activate(client_) != 0) {
    closeClient();
    return;
  }
  reconnect_ = true;
}

void Mp3Player::closeClient() {
  if (client_ != nullptr) jack_client_close(client_);
  client_ = nullptr;
  ports_[0] = ports_[1] = nullptr;
  connected_.clear();
  rate_ = 0;
}

std::vector<std::string> Mp3Player::targetPorts() const {
  std::vector<std::string> targets;
  if (const char* named = std::getenv(kPortsVariable); named != nullptr && *named != '\0') {
    std::string list = named;
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      const std::string port = trimmed(list.substr(at, comma - at));
      if (!port.empty() && targets.size() < 2) targets.push_back(port);
      at = comma + 1;
    }
    return targets;
  }
  // The norix device's playback client: the first whose name begins with "norix " and that has
  // both ports.
  if (const char** ports = jack_get_ports(client_, "^norix .*:playback_[12]$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) {
    std::map<std::string, int> seen;
    std::vector<std::string> order;
    for (const char** port = ports; *port != nullptr; ++port) {
      const std::string name = *port;
      const std::string owner = name.substr(0, name.rfind(':'));
      if (seen[owner]++ == 0) order.push_back(owner);
    }
    jack_free(ports);
    for (const std::string& owner : order)
      if (seen[owner] == 2) return {owner + ":playback_1", owner + ":playback_2"};
  }
  // PipeWire's JACK library shows each of the device's render nodes as a client of its own,
  // named by the node's description ("norix R700 Playback 1"), with the node's ports
  // playback_FL and playback_FR: render pair 1 is the first such client.
  if (const char** ports =
          jack_get_ports(client_, "^norix .* Playback 1:playback_F[LR]$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) {
    const std::string first = ports[0];
    jack_free(ports);
    const std::string owner = first.substr(0, first.rfind(':'));
    return {owner + ":playback_FL", owner + ":playback_FR"};
  }
  if (const char** ports =
          jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
    for (const char** port = ports; *port != nullptr && targets.size() < 2; ++port) targets.push_back(*port);
    jack_free(ports);
  }
  return targets;
}

void Mp3Player::connectTargets() {
  // Only the connections the player made itself are moved; any a user made stay.
  const std::vector<std::string> targets = targetPorts();
  connected_.resize(2);
  for (size_t channel = 0; channel < 2; ++channel) {
    jack_port_t* port = ports_[channel];
    const std::string wanted = targets.empty() ? std::string() : targets[std::min(channel, targets.size() - 1)];
    const char* ourName = jack_port_name(port);
    if (!connected_[channel].empty() && connected_[channel] != wanted &&
        jack_port_connected_to(port, connected_[channel].c_str()))
      jack_disconnect(client_, ourName, connected_[channel].c_str());
    if (!wanted.empty() && !jack_port_connected_to(port, wanted.c_str())) jack_connect(client_, ourName, wanted.c_str());
    connected_[channel] = wanted;
  }
}

// --- JACK's threads -----------------------------------------------------------------------------

int Mp3Player::process(jack_nframes_t frames, void* self) {
  static_cast<Mp3Player*>(self)->processBlock(frames);
  return 0;
}

void Mp3Player::processBlock(jack_nframes_t frames) {
  // JACK process thread: no lock, no allocation, no call that can wait.
  auto* left = static_cast<float*>(jack_port_get_buffer(ports_[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(ports_[1], frames));
  const uint32_t generation = generation_.load(std::memory_order_acquire);
  const uint32_t gate = gate_.load(std::memory_order_acquire);
  if (gate != generation || paused_.load(std::memory_order_acquire)) {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    return;
  }
  const float target = gain_.load(std::memory_order_relaxed);
  if (gate != playingGate_) {
    // The frames of this generation start where the decoding thread said; anything before is stale.
    ring_.skipTo(discardUntil_.load(std::memory_order_acquire));
    playingGate_ = gate;
    playedFrames_.store(0, std::memory_order_release);
    currentGain_ = target;
  }
  const size_t n = ring_.read(left, right, frames);
  std::fill(left + n, left + frames, 0.0f);
  std::fill(right + n, right + frames, 0.0f);
  // A new level is reached across the period, without a step.
  const float from = currentGain_;
  const float step = (target - from) / float(frames);
  for (size_t i = 0; i < n; ++i) {
    const float gain = from + step * float(i + 1);
    left[i] *= gain;
    right[i] *= gain;
  }
  currentGain_ = target;
  playedFrames_.fetch_add(n, std::memory_order_acq_rel);
  if (n < frames && endGeneration_.load(std::memory_order_acquire) == gate && ring_.available() == 0)
    finishedGeneration_.store(gate, std::memory_order_release);
}

void Mp3Player::portRegistered(jack_port_id_t, int, void* self) {
  // JACK's notification thread: the decoding thread connects.
  auto& player = *static_cast<Mp3Player*>(self);
  player.reconnect_ = true;
  player.wake_.notify_all();
}

void Mp3Player::shutdown(void* self) {
  auto& player = *static_cast<Mp3Player*>(self);
  player.serverGone_ = true;
  player.wake_.notify_all();
}

int Mp3Player::rateChanged(jack_nframes_t rate, void* self) {
  // A new rate: the client is made again, and its files resampled to the new rate.
  auto& player = *static_cast<Mp3Player*>(self);
  if (player.rate_.load() != 0 && rate != player.rate_.load()) {
    player.serverGone_ = true;
    player.wake_.notify_all();
  }
  return 0;
}

}  // namespace norix::mp3
