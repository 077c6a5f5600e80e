// The module of a VST3 bundle planted where no plug-in is installed: merely loading it
// leaves a mark (the file NORIX_PLANTED_MARK names), so a test sees whether its code ran.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void markLoaded() {
  if (const char* path = std::getenv("NORIX_PLANTED_MARK"))
    if (std::FILE* file = std::fopen(path, "w")) std::fclose(file);
}

extern "C" __attribute__((visibility("default"))) void* GetPluginFactory() { return nullptr; }
