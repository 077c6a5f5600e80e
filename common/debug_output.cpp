#include "common/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace norix {

void debugOutput(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The variable is read for every message so that a test or a program may
  // point it elsewhere at run time.
  // Like the original platform's debugger output, nothing shows unless someone listens.
  const char* path = std::getenv("NORIX_DEBUG_LOG");
  if (path == nullptr || *path == '\0') return;
  int fd = STDERR_FILENO;
  if (std::strcmp(path, "-") != 0) {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  // One write per message keeps lines of several processes on one file whole.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= size_t(n);
  }
  if (fd != STDERR_FILENO) ::close(fd);
}

void debugPrintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  debugOutput(text);
}

}  // namespace norix
