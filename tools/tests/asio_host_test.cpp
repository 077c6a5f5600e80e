// asio-host against norixd: a replug makes the driver ask for a reset, and the host
// waits for the device to come back, as a DAW does, instead of giving up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "asio/tests/test_process.h"

namespace norix::asiohost {
namespace {

using asio::testing::Norixd;
using asio::testing::ScratchDir;

// The host runs as a child process while this thread issues the case's device commands, so its
// exit status and two captured streams are all the test can judge. Each case gets its own
// directory and daemon, so nothing carries over.
TEST(AsioHostReset, AHostToldToResetWaitsForTheReplugToEnd) {
  struct Case {
    const char* why;
    std::vector<std::vector<std::string>> admin;  // norixctl device commands, a second apart
  };
  const Case cases[] = {
      {"an instant replug", {{"plug"}}},
      {"the device away for a second", {{"unplug"}, {"plug"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchDir dir;
    Norixd norixd(dir);
    ASSERT_TRUE(norixd.ready());
    const std::vector<std::string> env = asio::testing::childEnvironment(
        {"NORIX_REGISTRY=" + norixd.registry(), "NORIX_RUNTIME_DIR=" + norixd.runtimeDir(),
         "NORIX_DEBUG_LOG=" + dir.file("debug.log")});
    // The driver library is registered through the same environment that the host gets below, so
    // this has to succeed before the host can look the driver up by name.
    ASSERT_EQ(asio::testing::run({NORIX_REGSVR_PATH, ASIO_LIBRARY_PATH}, env), 0);
    const std::string errPath = dir.file("host.err");
    const std::string outPath = dir.file("host.out");
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t host = asio::testing::spawn(
        {ASIO_HOST_PATH, "run", "norixAudioDriverasioPro", "--seconds", "6", "--reset-wait", "20"}, env, outFd, errFd);
    // Closed before the assertion on the process id, so a failed spawn leaves no descriptor open
    // in the test.
    close(errFd);
    close(outFd);
    ASSERT_GT(host, 0);
    // The commands must land inside the six-second run: the first comes at about 1.5 s, and the
    // second case's plug at about 2.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < c.admin.size(); ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<std::string> args = {NORIXCTL_PATH, "--runtime-dir", norixd.runtimeDir(), "device"};
      args.insert(args.end(), c.admin[i].begin(), c.admin[i].end());
      EXPECT_EQ(asio::testing::run(args, env), 0) << c.admin[i].front();
    }
    // The files are read only after the host has ended, when its output is complete.
    const int status = asio::testing::waitFor(host);
    const std::string err = asio::testing::readFile(errPath);
    const std::string out = asio::testing::readFile(outPath);
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("requested a reset"), std::string::npos) << err;
    // Both cases look for the same count, so an unplug and a plug one second apart are expected to
    // make one reset, not two.
    EXPECT_NE(out.find("resets: 1"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace norix::asiohost
