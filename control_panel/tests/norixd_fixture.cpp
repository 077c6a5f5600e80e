/*
 * Runs norixd as a child process for a test, waits for its ready line, talks to its admin socket
 * and ends it again. The constructor reads the child's standard output through a pipe until the
 * ready line, the end of output or a deadline, and afterwards keeps only the pid. Each admin
 * command opens its own connection, and deviceBlock is one such command with its hex reply
 * decoded. Check ready() first, because the constructor reports a failed start only there.
 */
#include "control_panel/tests/norixd_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/tests/dies_with_test.h"

extern char** environ;

namespace norix::panel::testing {

std::string makeTemporaryFolder(const char* prefix) {
  // mkdtemp overwrites the six X characters in place, so pattern holds the real path afterwards; a
  // failure gives an empty string.
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

int runProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Norixd::Norixd(const std::string& root, const std::vector<std::string>& extra) : root_(root) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {NORIXD_PATH, "--runtime-dir", runtimeDir(), "--registry", root_ + "/registry.db",
                                   "--no-jack"};
  args.insert(args.end(), extra.begin(), extra.end());
  args = norix::testing::diesWithTest(args);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end; otherwise read would never see end of file when the child
  // exits early, and the loop would run to the deadline.
  close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (output.find("norixd: ready\n") != std::string::npos) {
      ready_ = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waking every 200 ms lets the loop check the deadline even when the child prints nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, size_t(n));
  }
  close(out[0]);
}

Norixd::~Norixd() { stop(); }

void Norixd::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Norixd::admin(const std::string& command) const {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = runtimeDir() + "/norixd.admin";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size())) {
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.assign(buffer, size_t(n));
  }
  close(fd);
  return reply;
}

std::vector<uint8_t> Norixd::deviceBlock() const {
  const std::string reply = admin("hid-block");
  if (reply.rfind("ok ", 0) != 0) return {};
  std::vector<uint8_t> block;
  // Two hex digits make one byte, starting after the three characters of "ok ": "ok 2a03" gives
  // 0x2A and 0x03. An odd last digit is left out.
  for (size_t i = 3; i + 1 < reply.size(); i += 2) block.push_back(uint8_t(std::stoi(reply.substr(i, 2), nullptr, 16)));
  return block;
}

}  // namespace norix::panel::testing
