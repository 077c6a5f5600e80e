// Loaded into norixd by its thread-limit test (LD_PRELOAD): pthread_create fails with EAGAIN, as
// under a low RLIMIT_NPROC, while the process has as many threads as the number in the file
// NORIX_THREAD_LIMIT_FILE names. No file, or no number in it: no limit. The test changes the
// number while norixd runs.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long threadLimit() {
  const char* path = std::getenv("NORIX_THREAD_LIMIT_FILE");
  if (path == nullptr) return -1;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  long limit = -1;
  if (std::fscanf(file, "%ld", &limit) != 1) limit = -1;
  std::fclose(file);
  return limit;
}

long threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  long n = 0;
  while (const dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
  closedir(tasks);
  return n;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  const long limit = threadLimit();
  if (limit >= 0 && threadCount() >= limit) return EAGAIN;
  return real(thread, attributes, body, argument);
}
