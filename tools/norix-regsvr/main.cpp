// norix-regsvr [-u] [LIBRARY]: loads an in-process server and calls its
// DllRegisterServer (or, with -u, DllUnregisterServer), as regsvr32 does.
// Without LIBRARY it takes the ASIO driver that came with it: installed, in
// PREFIX/lib/norix/ beside PREFIX/bin/; in the build tree, in build/lib/.
// Exit status 0 when the call answered S_OK, 1 otherwise, 2 for bad usage.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/com_abi.h"

#ifndef NORIX_INSTALL_LIBDIR
#define NORIX_INSTALL_LIBDIR "lib/norix"
#endif

namespace {

constexpr char kDriverFile[] = "libnorixAudioDriverasioPro.so";

// The ASIO driver beside this program: the installed layout's, else the build tree's.
std::string driverBesideUs() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string bin(exe, size_t(n));
  bin = bin.substr(0, bin.rfind('/'));
  const std::string prefix = bin.substr(0, bin.rfind('/'));
  for (const std::string& candidate :
       {prefix + "/" + NORIX_INSTALL_LIBDIR + "/" + kDriverFile, prefix + "/lib/" + kDriverFile})
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  return {};
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: norix-regsvr [-u] [LIBRARY]\n"
               "Registers the in-process server LIBRARY in the registry store (NORIX_REGISTRY),\n"
               "or with -u removes its registration. Without LIBRARY it takes the ASIO driver\n"
               "%s that came with it: in ../" NORIX_INSTALL_LIBDIR "/ when installed, in ../lib/\n"
               "in the build tree.\n",
               kDriverFile);
}

// The server says why a registration failed only in its debug output. While it
// is loaded and called that output goes to a file of ours; afterwards it goes on
// to where NORIX_DEBUG_LOG pointed (a file, or "-" for standard error), and its
// reasons are shown when the call failed.
class DebugCapture {
 public:
  DebugCapture() {
    if (const char* given = std::getenv("NORIX_DEBUG_LOG")) given_ = std::string(given);
    char pattern[] = "/tmp/norix-regsvr-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return;
    close(fd);
    path_ = pattern;
    setenv("NORIX_DEBUG_LOG", path_.c_str(), 1);
  }

  // Ends the capture: the text caught, passed on to the destination first given.
  std::string finish() {
    if (path_.empty()) return {};
    if (given_)
      setenv("NORIX_DEBUG_LOG", given_->c_str(), 1);
    else
      unsetenv("NORIX_DEBUG_LOG");
    std::ifstream file(path_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ::unlink(path_.c_str());
    path_.clear();
    if (given_ && *given_ == "-") {
      std::fputs(text.c_str(), stderr);
    } else if (given_ && !given_->empty()) {
      std::ofstream(*given_, std::ios::binary | std::ios::app) << text;
    }
    return text;
  }

  ~DebugCapture() { finish(); }

 private:
  std::optional<std::string> given_;
  std::string path_;
};

// The lines of the server's debug output that give a reason: all but the trace of its
// entry points ("DllEntryPoint", "DllInitClasses", ...).
std::string reasons(const std::string& debugText) {
  std::string out;
  size_t at = 0;
  while (at < debugText.size()) {
    size_t end = debugText.find('\n', at);
    if (end == std::string::npos) end = debugText.size();
    const std::string line = debugText.substr(at, end - at);
    if (!line.empty() && line.rfind("Dll", 0) != 0) out += (out.empty() ? "" : "; ") + line;
    at = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "-u") {
      unregister = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "norix-regsvr: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else if (library == nullptr) {
      library = argv[i];
    } else {
      usage(stderr);
      return 2;
    }
  }
  std::string beside;
  if (library == nullptr) {
    beside = driverBesideUs();
    if (beside.empty()) {
      std::fprintf(stderr, "norix-regsvr: no LIBRARY given and no ASIO driver found beside norix-regsvr\n");
      usage(stderr);
      return 2;
    }
    library = beside.c_str();
  }

  // A bare file name means the file here, as regsvr32 takes it, not a search of the loader's path.
  std::string path = library;
  if (path.find('/') == std::string::npos) path = "./" + path;
  DebugCapture capture;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    capture.finish();
    std::fprintf(stderr, "norix-regsvr: cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<DllRegisterServerFn>(dlsym(module, entry));
  if (call == nullptr) {
    dlclose(module);
    capture.finish();
    std::fprintf(stderr, "norix-regsvr: %s has no %s\n", library, entry);
    return 1;
  }
  const HRESULT result = call();
  dlclose(module);
  const std::string why = reasons(capture.finish());
  if (result != norix::com::S_OK) {
    std::fprintf(stderr, "norix-regsvr: %s in %s failed (0x%08X)%s%s\n", entry, library, unsigned(result),
                 why.empty() ? "" : ": ", why.c_str());
    return 1;
  }
  std::printf("%s in %s succeeded\n", entry, library);
  return 0;
}
