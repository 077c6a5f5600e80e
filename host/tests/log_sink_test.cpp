// norixd's log under a flood: lines alike are rate-limited with their count said,
// other lines go on, and a log file stays bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log_sink.h"

namespace norix::host {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nlog-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  LogSink::Clock::time_point now_{};
};

TEST_F(LogSinkTest, AFloodOfLinesAlikeIsCutAndItsCountSaid) {
  const std::string path = root_ + "/norixd.log";
  {
    LogSink log(path, LogSink::kDefaultMaxBytes, [this] { return now_; });
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    // 8 hostile clients' malformed messages of every size, and one other event among them.
    for (int i = 0; i < 10000; ++i) {
      log.line("norixd: vdev1: malformed control message (" + std::to_string(i % 4000) + " bytes), connection closed");
      if (i == 5000) log.line("norixd: vdev2 arrived");
    }
    std::vector<std::string> lines = linesOf(path);
    EXPECT_EQ(lines.size(), size_t(LogSink::kBurst) + 1) << "a burst of the flood, and the other event";
    EXPECT_EQ(lines.back(), "norixd: vdev2 arrived");
    // The window over: the count comes before the next line written.
    now_ += LogSink::kWindow;
    log.line("norixd: vdev1: malformed control message (12 bytes), connection closed");
    lines = linesOf(path);
    ASSERT_EQ(lines.size(), size_t(LogSink::kBurst) + 3);
    EXPECT_EQ(lines[lines.size() - 2],
              "norixd: " + std::to_string(10000 - LogSink::kBurst) +
                  " more lines like \"norixd: vdev1: malformed control message (5 bytes), connection closed\" suppressed");
    // Suppressed in the last window and never followed by a line: said as the log closes.
    for (int i = 0; i < 10; ++i) log.line("norixd: vdev3: too many requests at once, connection closed");
  }
  const std::vector<std::string> lines = linesOf(path);
  EXPECT_EQ(lines.back(),
            "norixd: 5 more lines like \"norixd: vdev3: too many requests at once, connection closed\" suppressed");
}

TEST_F(LogSinkTest, ALogFileIsRotatedAtItsBound) {
  const std::string path = root_ + "/norixd.log";
  constexpr uint64_t kMax = 4096;
  LogSink log(path, kMax, [this] { return now_; });
  std::string error;
  ASSERT_TRUE(log.open(error)) << error;
  // Lines all different in kind (no digits to set aside), far more than the bound.
  for (int i = 0; i < 2000; ++i) {
    std::string text = "norixd: event ";
    for (int v = i; v > 0; v /= 26) text.push_back(char('a' + v % 26));
    log.line(text);
    now_ += LogSink::kWindow;  // never rate-limited
  }
  EXPECT_LE(fs::file_size(path), kMax);
  EXPECT_LE(fs::file_size(path + ".1"), kMax);
  EXPECT_FALSE(fs::exists(path + ".2"));
  EXPECT_EQ(linesOf(path).back().rfind("norixd: event ", 0), 0u) << "the newest lines are in the file";
}

}  // namespace
}  // namespace norix::host
