#include "asio/message_box.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/debug_output.h"

extern char** environ;

namespace norix::asio {

namespace {

// xmessage of x11-utils: small, always at hand on an X desktop, and modal for
// us because we wait for it. The international resource lets it draw UTF-8
// text (the Chinese texts) with the locale's font set.
bool runXmessage(const char* text, const char* caption) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  std::string title = caption;
  char* argv[] = {const_cast<char*>("xmessage"), const_cast<char*>("-center"),
                  const_cast<char*>("-title"), title.data(),
                  const_cast<char*>("-buttons"), const_cast<char*>("OK:0"),
                  const_cast<char*>("-xrm"), const_cast<char*>("*international: true"),
                  const_cast<char*>(text), nullptr};
  // The texts are UTF-8; xmessage draws them only under a UTF-8 locale.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  env.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xmessage", nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 0 is our OK button; anything else means it could not show (no connection to the display).
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void showMessageBox(const char* text, const char* caption) {
  if (runXmessage(text, caption)) return;
  std::string line = caption;
  line += ": ";
  line += text;
  debugOutput(line.c_str());
}

}  // namespace norix::asio
