/*
 * Finds the folder that relative file names are resolved against: a non-empty environment variable
 * wins, then the executable's own folder, then ".".
 */
#include "control_panel/shell/program_folder.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace norix::panel {

std::string programFolder() {
  std::string folder;
  if (const char* dir = std::getenv(kProgramFolderVariable); dir != nullptr && *dir != '\0') {
    folder = dir;
  } else {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      // readlink adds no terminator, so the length comes from n. "/opt/panel/app" becomes
      // "/opt/panel" below.
      folder.assign(exe, size_t(n));
      const size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    } else {
      folder = ".";
    }
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string programPath(std::string_view relative) { return programFolder() + "/" + std::string(relative); }

}  // namespace norix::panel
