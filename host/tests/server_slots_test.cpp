// The JACK test support starts a server when every one of JACK's server slots is held by a dead
// server, as on a machine where eight test servers were once killed.
//
// The test fills the slots of its own registry: it runs in a private /dev/shm (a mount namespace
// of its own; for a user without the right to make one, also a user namespace of its own in which
// that user keeps its id), so that the slots it fills are no other test's or developer's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <fstream>

#include "host/tests/jack_test_support.h"

namespace norix::testing {
namespace {

std::string privateShmFailure;

// Before any thread: a user namespace can only be entered by a process with one thread.
bool enterPrivateShm() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      privateShmFailure = std::string("no mount namespace and no user namespace: ") + std::strerror(errno);
      return false;
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    privateShmFailure = std::string("cannot mount a private /dev/shm: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Servers of these names registered and then killed; waits until each one's entry names it.
void fillSlotsWithDeadServers(int count, const std::string& prefix) {
  std::vector<pid_t> servers;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    const pid_t pid = spawnProcess({JACKD_PATH, "--no-realtime", "-n", name, "-d", "dummy", "-p", "1024"}, "/dev/null");
    ASSERT_GT(pid, 0);
    servers.push_back(pid);
    ASSERT_TRUE(waitFor(
        [&] {
          const auto entries = readJackRegistry();
          return entries && std::any_of(entries->begin(), entries->end(), [&](const JackRegistryEntry& e) {
                   return e.pid == pid && e.name == name;
                 });
        },
        std::chrono::seconds(10)))
        << name << " never registered";
  }
  for (pid_t pid : servers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

int deadEntries() {
  const auto entries = readJackRegistry();
  if (!entries) return -1;
  return int(std::count_if(entries->begin(), entries->end(), [](const JackRegistryEntry& e) { return e.dead; }));
}

class JackServerSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateShmFailure.empty()) GTEST_SKIP() << "needs a private /dev/shm: " << privateShmFailure;
  }
};

TEST_F(JackServerSlotsTest, AServerStartsWhenDeadServersHoldEverySlot) {
  fillSlotsWithDeadServers(kJackServerSlots, "killed-");
  ASSERT_EQ(deadEntries(), kJackServerSlots);
  // The registry is really full: a plain jackd is refused.
  const pid_t refused = spawnProcess({JACKD_PATH, "--no-realtime", "-n", "plain", "-d", "dummy"}, "/dev/null");
  ASSERT_GT(refused, 0);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(refused, &status, WNOHANG) == refused; }, std::chrono::seconds(10)))
      << "jackd started although every slot was taken";

  JackServer server;
  ASSERT_TRUE(server.start()) << server.log();
  ToneClient client(server.name(), {}, 0, 0);
  EXPECT_TRUE(client.ok());
  EXPECT_EQ(deadEntries(), 0) << "every dead server's slot is free again";
}

// A killed server whose test never ran its destructor: the next test's server takes its slot back.
TEST_F(JackServerSlotsTest, ACrashedServersSlotIsFreedByTheNextStart) {
  fillSlotsWithDeadServers(1, "crashed-");
  ASSERT_EQ(deadEntries(), 1);
  JackServer server;
  ASSERT_TRUE(server.start()) << server.log();
  EXPECT_EQ(deadEntries(), 0);
}

TEST(JackRegistryTest, AFileOfAnotherLayoutIsNotReadAsEntries) {
  const std::string path = "/tmp/norix-registry-" + std::to_string(getpid());
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_FALSE(readJackRegistry(path).has_value());
  const JackSlotReport report = reclaimDeadJackServers(JACKD_PATH, path);
  EXPECT_EQ(report.freed, 0);
  ASSERT_EQ(report.left.size(), 1u) << "an unknown layout is said, not passed over";
  std::remove(path.c_str());
}

}  // namespace
}  // namespace norix::testing

int main(int argc, char** argv) {
  norix::testing::enterPrivateShm();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
