/*
 * Passes each line, under one mutex, through three steps: expired windows are closed and their
 * counts written, the line's kind is looked up, and the line is written or only counted. The count
 * lines go straight to write(), so they are not rate-limited themselves.
 */
#include "host/log_sink.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace norix::host {

namespace {

// Lines alike share a key: their text with each run of digits as one '#'.
std::string kindOf(const std::string& text) {
  std::string key;
  key.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      key.push_back(text[i]);
    } else if (key.empty() || key.back() != '#') {
      key.push_back('#');
    }
  }
  return key;
}

// Kinds kept at most: beyond, the oldest windows are forgotten (their counts said first).
constexpr size_t kMaxKinds = 256;

}  // namespace

LogSink::LogSink(std::string path, uint64_t maxBytes, std::function<Clock::time_point()> now)
    : path_(std::move(path)), maxBytes_(maxBytes), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

LogSink::~LogSink() {
  std::lock_guard lock(mutex_);
  reportSuppressed(now_(), true);
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

bool LogSink::open(std::string& error) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) {
    file_ = stdout;
    return true;
  }
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ == nullptr) {
    error = "cannot open the log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Appending to an existing file counts its present size, so the bound holds across restarts.
  bytes_ = ::fstat(fileno(file_), &info) == 0 ? uint64_t(info.st_size) : 0;
  return true;
}

void LogSink::write(const std::string& text) {
  if (file_ == nullptr) file_ = stdout;
  // The 1 is the newline: at 90 of 100 bytes, 9 characters fit and 10 rotate. An empty file is not
  // rotated, so an oversized line is still written.
  if (file_ != stdout && bytes_ + text.size() + 1 > maxBytes_ && bytes_ > 0) {
    // Rotated: the full file becomes FILE.1 and a new one begins.
    std::fclose(file_);
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    file_ = std::fopen(path_.c_str(), "ae");
    bytes_ = 0;
    if (file_ == nullptr) file_ = stdout;
  }
  std::fprintf(file_, "%s\n", text.c_str());
  std::fflush(file_);
  bytes_ += text.size() + 1;
}

void LogSink::reportSuppressed(Clock::time_point now, bool all) {
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& kind = it->second;
    if (!all && now - kind.windowStart < kWindow) {
      ++it;
      continue;
    }
    if (kind.suppressed != 0)
      write("norixd: " + std::to_string(kind.suppressed) + " more lines like \"" + kind.example + "\" suppressed");
    it = kinds_.erase(it);
  }
}

void LogSink::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  // Runs before the lookup, so a line arriving after its window opens a new one. At kMaxKinds
  // every kind is closed, which bounds the map.
  reportSuppressed(now, kinds_.size() >= kMaxKinds);
  // An existing kind keeps its window start; repeats do not extend the window.
  Kind& kind = kinds_.try_emplace(kindOf(text), Kind{now}).first->second;
  if (kind.written >= kBurst) {
    if (kind.suppressed++ == 0) kind.example = text;
    return;
  }
  ++kind.written;
  write(text);
}

}  // namespace norix::host
