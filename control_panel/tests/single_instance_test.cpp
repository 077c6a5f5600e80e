// One instance per program folder: a second claim finds the first, which is
// told to show itself; another folder is another instance.
#include "control_panel/shell/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norix::panel {
namespace {

// Polls every 20 ms for at most 250 rounds, about five seconds, so a callback that arrives late
// still counts. A count already past the expected one uses up the whole wait and gives false.
bool waitFor(const std::atomic<int>& value, int expected) {
  for (int i = 0; i < 250 && value.load() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return value.load() == expected;
}

TEST(SingleInstance, SecondStartShowsTheFirst) {
  // The process id in the folder name keeps test runs at the same time from claiming each other's
  // key.
  const std::string key = SingleInstance::keyFor("/tmp/single-instance-test-" + std::to_string(::getpid()));
  std::atomic<int> shown{0};
  // Starts as the opposite of the expected answer, so the check below passes only if claim writes
  // the flag.
  bool otherRunning = true;
  auto first = SingleInstance::claim(key, [&] { ++shown; }, otherRunning);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(otherRunning);

  bool secondSawOther = false;
  EXPECT_EQ(SingleInstance::claim(key, [] {}, secondSawOther), nullptr);
  EXPECT_TRUE(secondSawOther);
  EXPECT_TRUE(waitFor(shown, 1)) << "the first instance was asked to show itself";

  bool otherFolder = true;
  auto elsewhere = SingleInstance::claim(SingleInstance::keyFor("/tmp/another-folder-" + std::to_string(::getpid())),
                                         [] {}, otherFolder);
  EXPECT_NE(elsewhere, nullptr) << "another program folder is another instance";

  // The first claim must be dropped before the key is claimed again.
  first.reset();
  bool afterEnd = true;
  EXPECT_NE(SingleInstance::claim(key, [] {}, afterEnd), nullptr) << "the name is free once the first has ended";
  EXPECT_FALSE(afterEnd);
}

}  // namespace
}  // namespace norix::panel
