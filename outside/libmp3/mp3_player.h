#pragma once
// The player behind libmp3.so's exports (their meanings are in libmp3.h): one
// loaded file, a decoding thread that fills a FrameRing, and a JACK client whose
// process callback plays the ring.
//
// Commands come from any thread and return at once. Each command that changes
// what must sound (Load, Play from a place, Stop, a jump) takes a new
// generation number; the callback plays only frames the decoding thread
// published for the current generation, so a Stop is silent from the next
// period, whatever the ring still holds.
#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/libmp3/frame_ring.h"
#include "outside/libmp3/mp3_source.h"

namespace norix::mp3 {

inline constexpr char kPortsVariable[] = "NORIX_MP3_PORTS";
inline constexpr char kClientName[] = "libmp3";
inline constexpr int32_t kSilentLevel = -10000;  // hundredths of a decibel

// Linear gain of a level in hundredths of a decibel: 0 at kSilentLevel or below, 1 at 0 or above.
float gainOfLevel(int32_t hundredthsOfDb);

class Mp3Player {
 public:
  Mp3Player();
  ~Mp3Player();
  Mp3Player(const Mp3Player&) = delete;
  Mp3Player& operator=(const Mp3Player&) = delete;

  int load(const std::string& path);
  int play();
  int pause();
  int stop();
  int waitForCompletion(int32_t timeoutMs);
  int setVolume(int32_t hundredthsOfDb);
  int32_t volume() const { return level_.load(); }
  int64_t durationMs() const;
  int64_t positionMs() const;
  int setPosition(int64_t ms);

 private:
  enum class State { Empty, Stopped, Playing, Paused };

  // Caller side, with mutex_ held.
  void newGeneration();
  bool finishedLocked() const;

  // Decoding thread.
  void run();
  void maintainClient(bool wanted);
  void openClient();
  void closeClient();
  void connectTargets();
  std::vector<std::string> targetPorts() const;
  bool produce(uint32_t generation);

  // JACK's threads.
  static int process(jack_nframes_t frames, void* self);
  void processBlock(jack_nframes_t frames);
  static void portRegistered(jack_port_id_t, int, void* self);
  static void shutdown(void* self);
  static int rateChanged(jack_nframes_t rate, void* self);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  State state_ = State::Empty;
  std::shared_ptr<Mp3Source> source_;
  int64_t startMs_ = 0;  // where the next Play from the start begins
  int64_t generationStartMs_ = 0;  // where the current generation begins
  bool wantClient_ = true;  // a command came that needs the JACK client

  // The decoding thread's own.
  std::thread thread_;
  std::shared_ptr<Mp3Source> producing_;
  uint32_t producingGeneration_ = 0;
  bool producingActive_ = false;
  std::vector<float> staging_;
  jack_client_t* client_ = nullptr;
  jack_port_t* ports_[2] = {nullptr, nullptr};
  std::vector<std::string> connected_;
  int64_t lastAttemptMs_ = -1000000;

  // Shared with the process callback.
  FrameRing ring_;
  std::atomic<uint32_t> generation_{0};     // the commands' latest
  std::atomic<uint32_t> gate_{0};           // the generation whose frames start at discardUntil_
  std::atomic<uint64_t> discardUntil_{0};
  std::atomic<uint32_t> endGeneration_{0};  // all frames of this generation are in the ring
  std::atomic<uint32_t> finishedGeneration_{0};  // and have been played
  std::atomic<int64_t> gateStartMs_{0};
  std::atomic<uint64_t> playedFrames_{0};
  std::atomic<bool> paused_{false};
  std::atomic<float> gain_{1.0f};
  std::atomic<int32_t> level_{0};
  std::atomic<uint32_t> rate_{0};
  std::atomic<bool> reconnect_{false};
  std::atomic<bool> serverGone_{false};
  // The callback's own.
  uint32_t playingGate_ = 0;
  float currentGain_ = 0.0f;
};

}  // namespace norix::mp3
