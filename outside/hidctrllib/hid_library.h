#pragma once
// The library's state behind its six exports: the device's parameter block,
// information record and update texts as last read, a parameter send waiting
// for the event thread, an effect-sound download in progress, and the event
// thread that finds the device, talks to it and raises the events.
//
// Events, in the order a session raises them: DeviceArrived when the control
// device with HID pipes appears; DeviceInfoReady and ParametersChanged once the
// record and the block are read; then BatteryReport and ChargeReport, and
// UpdateOffer when an update is on offer; later ParametersChanged for every
// change made on the device, BatteryReport / ChargeReport as the device
// reports, UpdateProgress while an update or a download runs (a download's
// progress runs 0, 1..998, 999 when the sound is in its slot, and falls back
// to 0 when the download failed after its retries) (DeviceInfoReady
// again when an update has changed the firmware); DeviceLost when the device
// stops answering, after which the thread looks for it again.
//
// Threads: the exports run on the caller's thread (the panel's message thread)
// and only touch the state under the library's lock; everything that talks to
// the device runs on the event thread (or in `step`, for tests), and the
// callback is called there without the lock held.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_protocol.h"
#include "outside/hidctrllib/hid_host.h"
#include "outside/hidctrllib/hidctrllib.h"
#include "outside/hidctrllib/report_channel.h"

namespace norix::hidctrl {

// Period of the event thread's polls, in ms.
inline constexpr int kPollPeriodMs = 50;
// Period of the search for a device while none is connected, in ms.
inline constexpr int kSearchPeriodMs = 500;
// Data reports of a download sent between two polls.
inline constexpr size_t kDownloadReportsPerStep = 1024;
// How long updateTexiao waits for the device to accept a download, in ms.
inline constexpr int kTexiaoStartTimeoutMs = 3000;

struct UpdateInfoRecord {
  int32_t progress = 0;
  std::array<char, hid::kUpdateVersionBytes> firmware{};
  std::array<char, hid::kUpdateVersionBytes> hardware{};
  std::array<char, hid::kUpdateDescriptionBytes> description{};
};

class HidLibrary {
 public:
  // Opens a channel to the device; nullptr when there is none.
  using ChannelOpener = std::function<std::unique_ptr<ReportChannel>()>;

  explicit HidLibrary(ChannelOpener opener);
  ~HidLibrary();  // stops the event thread
  HidLibrary(const HidLibrary&) = delete;
  HidLibrary& operator=(const HidLibrary&) = delete;

  // initHIDCtrl: sets the callback and starts the event thread (once).
  void init(HidEventCallback callback);
  // Sets the callback only; tests then run the passes with step().
  void setCallback(HidEventCallback callback);
  // Stops and joins the event thread.
  void stop();

  // --- the exports -------------------------------------------------------------------
  // 0 when queued for the device, -1 without a device or with a null block.
  int sendUiPara(const uint8_t* block);
  int getUiPara(uint8_t* block) const;
  int getDeviceInfo(uint8_t* record) const;
  int getUpdateInfo(int32_t* progress, char* firmware, char* hardware, char* description) const;
  // 1 when the device accepted the download; 0 when it cannot start (no device,
  // another download or an update running, bad slot, unreadable or empty file,
  // or the device refused it).
  int updateTexiao(int slot, const char* ansiPath);

  // --- the event thread's work ---------------------------------------------------------
  // One pass: look for the device, or send, download and poll. Returns the ms
  // to wait before the next pass (sooner when woken by a send).
  int step();

  bool connected() const;

 private:
  struct TexiaoJob {
    int slot = 0;
    std::string ansiName;  // at most 10 bytes, whole characters
    std::vector<uint8_t> data;
    size_t sent = 0;       // bytes streamed so far
    bool begun = false;
    int attempts = 0;      // begun and refused by the device at the end
    int lastProgress = -1;
    // The caller of updateTexiao waits for this answer.
    std::optional<bool> accepted;
  };

  void raise(HidEvent event);
  void connect();
  void lose();
  bool sendPending();
  bool runDownload();
  bool pollDevice();
  void run();

  ChannelOpener opener_;
  std::unique_ptr<ReportChannel> channel_;  // event thread only
  std::unique_ptr<HidHost> host_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable texiaoAnswered_;
  HidEventCallback callback_ = nullptr;
  bool connected_ = false;
  std::array<uint8_t, hid::kParaBlockBytes> block_{};
  std::array<uint8_t, hid::kDeviceInfoBytes> info_{};
  UpdateInfoRecord update_;
  std::optional<std::array<uint8_t, hid::kParaBlockBytes>> pendingSend_;
  std::shared_ptr<TexiaoJob> texiao_;
  bool updating_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The text an effect sound's file name gives its slot: the base name without
// its extension, cut to at most 10 bytes of whole characters of the system
// ANSI code page. `ansiPath` is in that code page.
std::string effectSoundName(const std::string& ansiPath);

}  // namespace norix::hidctrl
