#pragma once
// norixd's log: one line per notable event, to standard output or to a file.
//
// Repeated lines are rate-limited: lines alike (the same text once every run of
// digits is set aside: the same kind of event with other sizes, ids or counts) are
// written at most kBurst times per kWindow; the rest are counted, and the count is
// written as a line of its own before the next line that is written once that
// window has passed (or when the log closes). A hostile client that sends
// malformed messages by the thousand thus costs a few lines a window.
//
// A log file is kept bounded: once it holds maxBytes it is renamed to FILE.1
// (replacing the one before) and a new FILE begins, so the two together stay
// under twice maxBytes.
//
// Calling context: any thread; one mutex serialises the lines.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace norix::host {

class LogSink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr uint64_t kDefaultMaxBytes = 4u << 20;

  // `path` empty: standard output, never rotated. `now` replaces the clock (tests).
  explicit LogSink(std::string path = {}, uint64_t maxBytes = kDefaultMaxBytes,
                   std::function<Clock::time_point()> now = {});
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // false with `error` when the file cannot be opened.
  bool open(std::string& error);
  void line(const std::string& text);

 private:
  struct Kind {
    Clock::time_point windowStart;
    int written = 0;
    uint64_t suppressed = 0;
    std::string example;  // the first line suppressed, named in the count
  };
  // With mutex_ held.
  void write(const std::string& text);
  void reportSuppressed(Clock::time_point now, bool all);

  const std::string path_;
  const uint64_t maxBytes_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  uint64_t bytes_ = 0;
  std::map<std::string, Kind> kinds_;
};

}  // namespace norix::host
