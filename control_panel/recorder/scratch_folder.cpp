#include "control_panel/recorder/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace norix::panel {

namespace {

// Deeper folders than this are left as they are: a scratch folder holds takes.
constexpr int kMaxDepth = 32;

void emptyFolderAt(int folderFd, int depth) {
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      ::unlinkat(folderFd, name.c_str(), 0);  // a link goes as a link
      continue;
    }
    if (depth >= kMaxDepth) continue;
    const int subFd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subFd < 0) continue;
    emptyFolderAt(subFd, depth + 1);
    ::close(subFd);
  }
}

}  // namespace

bool emptyScratchFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    // Missing, or a dangling link (which O_NOFOLLOW does not tell from missing).
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0;
  }
  emptyFolderAt(fd, 0);
  ::close(fd);
  return true;
}

}  // namespace norix::panel
