#pragma once
// JACK's server slots. JACK keeps one registry of servers per /dev/shm (the file
// "jack-shm-registry"): a header of 24 bytes, then eight entries of 264 bytes, each the server's
// process id (32 bits) and its key "jack-UID:NAME:". A server that ends by SIGKILL (a crash, a
// test killed at its time limit) keeps its entry, and JACK frees a dead server's entry only when a
// server of the same key starts: once eight servers were killed, every new server is refused
// ("Too many servers already active") until the machine restarts.
//
// reclaimDeadJackServers() frees the entries of dead servers of this user: it starts a server of
// each such name and stops it cleanly, so that JACK itself takes the entry back under its own
// lock (nothing of ours writes into JACK's registry). Entries of another user's dead servers are
// left and described, and so is a registry of an unknown layout: a test run as a user who cannot
// free them belongs in a private /dev/shm (`unshare -m`, or a user namespace).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/dies_with_test.h"

extern char** environ;

namespace norix::testing {

inline constexpr char kJackRegistryPath[] = "/dev/shm/jack-shm-registry";
inline constexpr size_t kJackRegistryHeaderBytes = 24;
inline constexpr size_t kJackRegistryEntryBytes = 264;
inline constexpr int kJackServerSlots = 8;

struct JackRegistryEntry {
  int slot = 0;
  pid_t pid = 0;
  std::string key;   // "jack-UID:NAME:"
  long uid = -1;     // from the key; -1 when the key has another form
  std::string name;  // the server's name (jackd -n)
  bool dead = false;  // its process is gone
};

// The taken entries of the registry at `path`; an empty list when there is no registry (no
// server ever ran here), nullopt when the file has a layout other than the one above.
inline std::optional<std::vector<JackRegistryEntry>> readJackRegistry(const std::string& path = kJackRegistryPath) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::vector<JackRegistryEntry>{};
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  const size_t entriesEnd = kJackRegistryHeaderBytes + kJackServerSlots * kJackRegistryEntryBytes;
  auto word = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The magic "JACK" and the header's own length (word 4) vouch for the layout.
  if (bytes.size() < entriesEnd || std::memcmp(bytes.data(), "KCAJ", 4) != 0 || word(16) != entriesEnd)
    return std::nullopt;
  std::vector<JackRegistryEntry> entries;
  for (int slot = 0; slot < kJackServerSlots; ++slot) {
    const size_t at = kJackRegistryHeaderBytes + size_t(slot) * kJackRegistryEntryBytes;
    const pid_t pid = pid_t(word(at));
    if (pid == 0) continue;
    JackRegistryEntry e;
    e.slot = slot;
    e.pid = pid;
    e.key.assign(bytes.data() + at + 4, strnlen(bytes.data() + at + 4, kJackRegistryEntryBytes - 4));
    const size_t colon = e.key.find(':');
    if (e.key.rfind("jack-", 0) == 0 && colon != std::string::npos && e.key.size() > colon + 1 && e.key.back() == ':') {
      try {
        e.uid = std::stol(e.key.substr(5, colon - 5));
      } catch (...) {
        e.uid = -1;
      }
      e.name = e.key.substr(colon + 1, e.key.size() - colon - 2);
    }
    e.dead = kill(pid, 0) != 0 && errno == ESRCH;
    entries.push_back(e);
  }
  return entries;
}

struct JackSlotReport {
  int freed = 0;
  std::vector<std::string> left;  // why each dead entry that stays could not be freed
  std::string text() const {
    std::string t;
    for (const std::string& why : left) t += "JACK server slots: " + why + "\n";
    return t;
  }
};

// Frees the entries of this user's dead servers in the registry at `registry` by starting
// `jackdPath` under each dead entry's name and stopping it with SIGTERM once it registered.
// Test processes that reclaim at once take turns (a lock on the registry file, which JACK does
// not use).
inline JackSlotReport reclaimDeadJackServers(const std::string& jackdPath,
                                             const std::string& registry = kJackRegistryPath) {
  using namespace std::chrono_literals;
  JackSlotReport report;
  const int lock = open(registry.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock < 0) return report;  // no registry, nothing taken
  flock(lock, LOCK_EX);
  const auto entries = readJackRegistry(registry);
  if (!entries) {
    report.left.push_back(registry + " has a layout this test support does not know; dead entries are not freed");
  } else {
    for (const JackRegistryEntry& e : *entries) {
      if (!e.dead) continue;
      const std::string what = "entry " + std::to_string(e.slot) + " \"" + e.key + "\" of dead process " +
                               std::to_string(e.pid);
      if (e.uid != long(getuid()) || e.name.empty()) {
        report.left.push_back(what + " belongs to another user (or has a key of another form); run the tests "
                                     "in a private /dev/shm");
        continue;
      }
      const std::vector<std::string> args =
          diesWithTest({jackdPath, "--no-realtime", "-n", e.name, "-d", "dummy", "-r", "48000", "-p", "1024"});
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      pid_t pid = -1;
      const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        report.left.push_back(what + ": cannot start " + jackdPath);
        continue;
      }
      // Registered: the entry of that key names the new server.
      bool ended = false;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          ended = true;
          break;
        }
        bool registered = false;
        if (auto now = readJackRegistry(registry))
          for (const JackRegistryEntry& n : *now) registered = registered || (n.key == e.key && n.pid == pid);
        if (registered || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
      }
      if (!ended) {
        kill(pid, SIGTERM);
        const auto grace = std::chrono::steady_clock::now() + 5s;
        while (waitpid(pid, nullptr, WNOHANG) != pid) {
          if (std::chrono::steady_clock::now() >= grace) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
      }
      bool stillDead = false;
      if (auto now = readJackRegistry(registry))
        for (const JackRegistryEntry& n : *now) stillDead = stillDead || (n.key == e.key && n.dead);
      if (stillDead)
        report.left.push_back(what + ": a server of that name did not take the entry back");
      else
        ++report.freed;
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return report;
}

}  // namespace norix::testing
