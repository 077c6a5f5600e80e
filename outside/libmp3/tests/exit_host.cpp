// A host of libmp3.so that plays a file and leaves without Cleanup: it loads
// the library by path, plays, lets the playing run for a moment and returns
// from main, as a program that forgets Cleanup (or is told to quit while
// playing) does. With --to-end it waits for the file to end first (at most
// 20 s, exit status 1 when it did not), as the sound pad plays a pad in a
// process of its own. Exit status 0 once the process has ended, 2 on bad use.
//
//   libmp3-exit-host LIBMP3 FILE [--dlclose | --to-end]
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: libmp3-exit-host LIBMP3 FILE [--dlclose | --to-end]\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto load = reinterpret_cast<int (*)(const wchar_t*)>(dlsym(handle, "Load"));
  auto play = reinterpret_cast<int (*)()>(dlsym(handle, "Play"));
  auto wait = reinterpret_cast<int (*)(int32_t)>(dlsym(handle, "WaitForCompletion"));
  if (load == nullptr || play == nullptr || wait == nullptr) return 2;
  const std::string path = argv[2];
  const std::wstring wide(path.begin(), path.end());
  if (load(wide.c_str()) != 0 || play() != 0) return 2;
  if (argc > 3 && std::strcmp(argv[3], "--to-end") == 0) return wait(20000) == 0 ? 0 : 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (argc > 3 && std::strcmp(argv[3], "--dlclose") == 0) dlclose(handle);
  return 0;
}
