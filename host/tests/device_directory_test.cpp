// The device directory as a careless or hostile local user meets it: norixd clears
// only what it made and takes no folder that is not its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/control_server.h"
#include "host/device_directory.h"

namespace norix::host {
namespace {

namespace fs = std::filesystem;

// A socket file left at `path`, as a run that ended without cleaning up leaves one.
void leaveSocket(const std::string& path) {
  // bind creates the socket file and close does not remove it, so the path stays behind with
  // nobody listening.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // ASSERT leaves just this helper; the calling test records the failure and goes on.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  close(fd);
}

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// caller continues.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives each test an empty folder of its own and a server without a log handler. The server is a
// member, so it outlives the directories that the tests open on it as locals.
class DeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/norix-dirtest-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override {
    // The overload with an error code does not throw, whatever state a test left the folder in.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
  ControlServer server_{nullptr};
};

TEST_F(DeviceDirectoryTest, AFolderThatIsNotNorixdsOwnIsRefusedAndKeepsEverything) {
  // Each case prepares `run` (and what lies beside it); the files named in `kept` must survive.
  struct Case {
    const char* why;
    std::function<void(const std::string& root)> prepare;
    std::vector<std::string> kept;
    // Lets a case pass "run/": with a trailing slash the system resolves a link to its target even
    // in lstat, so the link is easy to miss.
    std::string suffix = "";  // after "run" in the path norixd is given
  };
  const std::vector<Case> cases = {
      {"a folder with a user's file (norixd --runtime-dir ~)",
       [](const std::string& r) {
         fs::create_directory(r + "/run");
         writeFile(r + "/run/notes.txt", "mine");
       },
       {"run/notes.txt"}},
      {"a link planted under the folder's name, to a folder of the victim's",
       [](const std::string& r) {
         fs::create_directory(r + "/music");
         writeFile(r + "/music/song.wav", "x");
         fs::create_directory_symlink(r + "/music", r + "/run");
       },
       {"music/song.wav"}},
      {"a link named with a trailing slash is still a link",
       [](const std::string& r) {
         fs::create_directory(r + "/empty");
         fs::create_directory_symlink(r + "/empty", r + "/run");
       },
       {"empty", "run"},
       "/"},
      {"a link to an empty folder is still a link",
       [](const std::string& r) {
         fs::create_directory(r + "/empty");
         fs::create_directory_symlink(r + "/empty", r + "/run");
       },
       {"empty", "run"}},
      {"a folder of another user",
       [](const std::string& r) {
         fs::create_directory(r + "/run");
         // Giving a folder to another user needs privilege, so this case and the last one depend
         // on the test running as root. The ASSERT returns from the lambda, not from the test.
         ASSERT_EQ(chown((r + "/run").c_str(), 12345, 12345), 0);
       },
       {"run"}},
      {"a folder others may write to",
       [](const std::string& r) {
         fs::create_directory(r + "/run");
         // Set with chmod because the mode of a newly made folder is cut down by the umask.
         chmod((r + "/run").c_str(), 0777);
       },
       {"run"}},
      {"a device folder holding something norixd never puts there",
       [](const std::string& r) {
         fs::create_directories(r + "/run/vdev1/photos");
         // A file under a name norixd uses itself, which a cleanup would remove. It must survive
         // here because the folder beside it causes a refusal, so the whole tree has to be judged
         // before the first deletion.
         writeFile(r + "/run/vdev1/properties", "instance=X\n");
       },
       {"run/vdev1/properties", "run/vdev1/photos"}},
      {"a link inside a device folder",
       [](const std::string& r) {
         fs::create_directories(r + "/run/vdev1");
         fs::create_directory(r + "/music");
         writeFile(r + "/music/song.wav", "x");
         // The link bears the control socket's name, so a check by name alone would let it
         // through.
         fs::create_directory_symlink(r + "/music", r + "/run/vdev1/xmosctl");
       },
       {"music/song.wav", "run/vdev1/xmosctl"}},
      {"a file of another user among norixd's names",
       [](const std::string& r) {
         fs::create_directory(r + "/run");
         writeFile(r + "/run/norixd.lock", "1\n");
         ASSERT_EQ(chown((r + "/run/norixd.lock").c_str(), 12345, 12345), 0);
       },
       {"run/norixd.lock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Empties and remakes the same root_, so that each case starts clean and nothing prepared for
    // one can cause the refusal of the next.
    TearDown();
    fs::create_directory(root_);
    c.prepare(root_);
    std::string error;
    bool refused = false;
    // The null result alone could be any failure; `refused` tells that the folder itself was
    // turned down.
    EXPECT_EQ(DeviceDirectory::open(root_ + "/run" + c.suffix, server_, error, &refused), nullptr);
    EXPECT_TRUE(refused);
    EXPECT_NE(error.find("refusing the runtime directory " + root_ + "/run"), std::string::npos) << error;
    // symlink_status looks at the link and not at its target, so a kept link must still be there
    // itself.
    for (const std::string& name : c.kept)
      EXPECT_TRUE(fs::exists(fs::symlink_status(root_ + "/" + name))) << name;
    // Nothing was made where it was refused: no lock file but one planted.
    size_t locks = 0;
    // The walk covers all of root_, where the links' targets lie too, so a lock file written
    // through a link would also be counted.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) locks += entry.path().filename() == kLockFileName;
    // Just the case that plants norixd.lock names it first in `kept`, so one lock is expected
    // there and none elsewhere.
    EXPECT_EQ(locks, c.kept.front() == "run/norixd.lock" ? 1u : 0u);
  }
}

// Plants one of each thing a run may leave, a half-written properties.new and two dead sockets
// among them. All of them carry names norixd uses, in contrast to the refused folders above.
TEST_F(DeviceDirectoryTest, WhatACrashedRunLeftIsClearedAndANewFolderIsPrivate) {
  const std::string run = root_ + "/run";
  fs::create_directories(run + "/vdev1");
  writeFile(run + "/norixd.lock", "99999\n");
  writeFile(run + "/vdev1/properties", "instance=X\n");
  writeFile(run + "/vdev1/properties.new", "inst");
  leaveSocket(run + "/vdev1/xmosctl");
  leaveSocket(run + "/norixd.admin");
  writeFile(run + "/norixd.endpoints", "JACK clients\n");
  std::string error;
  auto directory = DeviceDirectory::open(run, server_, error);
  ASSERT_NE(directory, nullptr) << error;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(run)) left.push_back(entry.path().filename());
  // The whole vdev1 folder goes along with its contents; the lock file alone remains while the
  // directory is open.
  EXPECT_EQ(left, std::vector<std::string>{"norixd.lock"});
  directory.reset();

  // A folder norixd makes (parents included) is the user's alone.
  auto made = DeviceDirectory::open(root_ + "/a/b", server_, error);
  ASSERT_NE(made, nullptr) << error;
  struct stat info {};
  // lstat does not follow links, so the mode is that of the entry itself. The mask 07777 also
  // covers the set-id and sticky bits, which must be clear.
  ASSERT_EQ(lstat((root_ + "/a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace norix::host
