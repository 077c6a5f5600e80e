// norix-regsvr [-u] LIBRARY: loads an in-process server and calls its
// DllRegisterServer (or, with -u, DllUnregisterServer), as regsvr32 does.
// Exit status 0 when the call answered S_OK, 1 otherwise, 2 for bad usage.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/com_abi.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: norix-regsvr [-u] LIBRARY\n"
               "Registers the in-process server LIBRARY in the registry store (NORIX_REGISTRY),\n"
               "or with -u removes its registration.\n");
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
  if (library == nullptr) {
    usage(stderr);
    return 2;
  }

  // A bare file name means the file here, as regsvr32 takes it, not a search of the loader's path.
  std::string path = library;
  if (path.find('/') == std::string::npos) path = "./" + path;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "norix-regsvr: cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<DllRegisterServerFn>(dlsym(module, entry));
  if (call == nullptr) {
    std::fprintf(stderr, "norix-regsvr: %s has no %s\n", library, entry);
    dlclose(module);
    return 1;
  }
  const HRESULT result = call();
  dlclose(module);
  if (result != norix::com::S_OK) {
    std::fprintf(stderr, "norix-regsvr: %s in %s failed (0x%08X)\n", entry, library, unsigned(result));
    return 1;
  }
  std::printf("%s in %s succeeded\n", entry, library);
  return 0;
}
