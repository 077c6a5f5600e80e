#include "host/device_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "host/endpoint_observer.h"

namespace norix::host {

namespace fs = std::filesystem;

namespace {

bool isEntryOfOurs(const char* name) { return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0; }

// The names of a folder's entries, read through its descriptor (which stays open).
bool listFolder(int folderFd, std::vector<std::string>& names) {
  const int copy = ::dup(folderFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir))
    if (isEntryOfOurs(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return true;
}

// Opens `name` below `parentFd` as a folder, never through a link.
int openFolderAt(int parentFd, const char* name) {
  return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What norixd itself puts in a device's folder: its properties file (and the one
// being written) and one socket per interface.
bool isDeviceEntry(int folderFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != geteuid()) return false;
  if (S_ISSOCK(info.st_mode)) return true;
  const std::string properties = devices::kPropertiesFileName;
  return S_ISREG(info.st_mode) && (name == properties || name == properties + ".new");
}

// Why an entry of the runtime directory is not one norixd makes ("" when it is one):
// the lock file, the admin socket, the endpoints note, or a device's folder holding only
// device entries.
std::string foreignEntry(int dirFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::string();  // gone meanwhile
  if (info.st_uid != geteuid()) return name + " belongs to another user";
  if (name == kLockFileName && S_ISREG(info.st_mode)) return std::string();
  if (name == kAdminSocketName && S_ISSOCK(info.st_mode)) return std::string();
  // Which servers the endpoints went to, for norixctl; a run that was killed leaves it.
  if (name == kEndpointsFileName && S_ISREG(info.st_mode)) return std::string();
  if (!S_ISDIR(info.st_mode)) return name + " is not one of norixd's own entries";
  const int folderFd = openFolderAt(dirFd, name.c_str());
  if (folderFd < 0) return name + " cannot be opened: " + std::strerror(errno);
  std::vector<std::string> names;
  const bool listed = listFolder(folderFd, names);
  std::string why = listed ? std::string() : name + " cannot be read";
  for (const std::string& inner : names)
    if (why.empty() && !isDeviceEntry(folderFd, inner)) why = name + "/" + inner + " is not one of norixd's own entries";
  ::close(folderFd);
  return why;
}

// Removes what a run that ended without cleaning up left in a device's folder, and the
// folder: only device entries, each relative to the folder's descriptor.
void removeDeviceFolder(int dirFd, const std::string& name) {
  const int folderFd = openFolderAt(dirFd, name.c_str());
  if (folderFd < 0) return;
  std::vector<std::string> names;
  listFolder(folderFd, names);
  for (const std::string& inner : names)
    if (isDeviceEntry(folderFd, inner)) ::unlinkat(folderFd, inner.c_str(), 0);
  ::close(folderFd);
  ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);  // fails, harmlessly, when something else is there
}

// Makes the missing folders above `path`, then `path` itself with mode 0700 (an
// existing one is taken as it is, and checked once opened).
void makeFolder(const std::string& path) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  ::mkdir(path.c_str(), 0700);
}

// Reads the pid the lock's holder wrote: "4711\n" gives " (pid 4711)", an empty or unreadable file
// gives nothing, so the result can be appended to a message as it is.
std::string otherHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  std::string pid = n > 0 ? std::string(text, size_t(n)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? std::string() : " (pid " + pid + ")";
}

}  // namespace

std::unique_ptr<DeviceDirectory> DeviceDirectory::open(const std::string& given, ControlServer& server,
                                                       std::string& error, bool* refused) {
  if (refused != nullptr) *refused = false;
  // Without trailing slashes: "link/" would be followed in spite of O_NOFOLLOW.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto refuse = [&](const std::string& why) -> std::unique_ptr<DeviceDirectory> {
    error = "refusing the runtime directory " + path + ": " + why;
    if (refused != nullptr) *refused = true;
    return nullptr;
  };
  makeFolder(path);
  // Never through a link: a link planted under the folder's name would make norixd
  // work in (and clear) a folder of someone else's choosing.
  const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno == ELOOP) return refuse("it is a symbolic link");
    if (errno == ENOTDIR) return refuse("it is not a folder");
    error = "cannot create the runtime directory " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(dirFd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    ::close(dirFd);
    return refuse("it is not a folder");
  }
  if (info.st_uid != geteuid()) {
    ::close(dirFd);
    return refuse("it belongs to another user");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dirFd);
    return refuse("others may write to it (mode " + [&] {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", unsigned(info.st_mode & 07777));
      return std::string(text);
    }() + ")");
  }
  // Only norixd's own entries may be here: it clears them, and nothing else, at start.
  std::vector<std::string> names;
  if (!listFolder(dirFd, names)) {
    error = "cannot read the runtime directory " + path + ": " + std::strerror(errno);
    ::close(dirFd);
    return nullptr;
  }
  for (const std::string& name : names) {
    const std::string why = foreignEntry(dirFd, name);
    if (!why.empty()) {
      ::close(dirFd);
      return refuse(why + "; norixd needs a folder of its own");
    }
  }
  if (::fchmod(dirFd, 0700) != 0) {
    error = "cannot set mode 0700 on " + path + ": " + std::strerror(errno);
    ::close(dirFd);
    return nullptr;
  }
  const std::string lockPath = path + "/" + kLockFileName;
  const int fd = ::openat(dirFd, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open " + lockPath + ": " + std::strerror(errno);
    ::close(dirFd);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another norixd already serves " + path + otherHolder(fd)
                                 : "cannot lock " + lockPath + ": " + std::strerror(errno);
    ::close(fd);
    ::close(dirFd);
    return nullptr;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    // The pid only makes the refusal of a second instance more helpful.
  }
  // What is here besides the lock was left by a run that ended without cleaning up.
  names.clear();
  listFolder(dirFd, names);
  for (const std::string& name : names) {
    if (name == kLockFileName || !foreignEntry(dirFd, name).empty()) continue;
    struct stat entry {};
    if (::fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry.st_mode)) removeDeviceFolder(dirFd, name);
    else ::unlinkat(dirFd, name.c_str(), 0);
  }
  return std::unique_ptr<DeviceDirectory>(new DeviceDirectory(path, dirFd, fd, server));
}

DeviceDirectory::~DeviceDirectory() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, entry] : devices_) names.push_back(name);
  }
  for (const std::string& name : names) removeDevice(name);
  ::close(lockFd_);
  ::close(dirFd_);
}

bool DeviceDirectory::addDevice(const devices::DeviceRecord& identity, const std::string& folderName,
                                std::string& error) {
  const std::string folder = path_ + "/" + folderName;
  if (folderName.empty() || folderName.find('/') != std::string::npos || folderName[0] == '.' ||
      (mkdirat(dirFd_, folderName.c_str(), 0700) != 0 && errno != EEXIST)) {
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  Entry& entry = devices_[folderName];
  entry.record = identity;
  entry.record.sequence = nextSequence_++;
  entry.record.interfaces.clear();
  return true;
}

void DeviceDirectory::writeProperties(const std::string& folderName, const devices::DeviceRecord& record) {
  const std::string finalName = devices::kPropertiesFileName;
  const std::string temporary = finalName + ".new";
  const std::string text = devices::formatProperties(record);
  const int folderFd = openFolderAt(dirFd_, folderName.c_str());
  if (folderFd < 0) return;
  const int fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(folderFd);
    return;
  }
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  // Readers see the old file or the new one whole, never a part.
  if (written) ::renameat(folderFd, temporary.c_str(), folderFd, finalName.c_str());
  else ::unlinkat(folderFd, temporary.c_str(), 0);
  ::close(folderFd);
}

// Takes the full list of factories each time and applies the difference. With sockets for A and B
// and factories B and C, it writes properties naming B, removes A's listener, opens C's socket,
// then writes B and C. `target` goes only to sockets made in this call; an unknown folder name
// does nothing.
void DeviceDirectory::publish(const std::string& folderName, const std::vector<PublishedFactory>& factories,
                              const std::shared_ptr<ControlTarget>& target) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(folderName);
  if (found == devices_.end()) return;
  Entry& entry = found->second;
  const std::string folder = path_ + "/" + folderName;

  std::set<std::string> wanted;
  std::vector<devices::DeviceRecord::Interface> interfaces;
  for (const PublishedFactory& factory : factories) {
    // The reference string becomes the socket's file name, so it must be a single non-empty path
    // component.
    if (!factory.enabled || factory.referenceString.empty() || factory.referenceString.find('/') != std::string::npos)
      continue;
    // Among factories with the same reference string the first enabled one counts.
    if (!wanted.insert(factory.referenceString).second) continue;
    devices::DeviceRecord::Interface interface;
    interface.referenceString = factory.referenceString;
    if (factory.descriptor != nullptr)
      for (const platform::Guid& category : factory.descriptor->categories)
        interface.categories.push_back(category.toString());
    interfaces.push_back(std::move(interface));
  }

  // Interfaces that went away leave the properties first, then the folder.
  std::vector<devices::DeviceRecord::Interface> kept;
  for (const auto& interface : entry.record.interfaces)
    if (wanted.count(interface.referenceString) != 0) kept.push_back(interface);
  // `kept` is a subset of the recorded interfaces, so equal sizes mean that none went away.
  if (kept.size() != entry.record.interfaces.size()) {
    entry.record.interfaces = kept;
    writeProperties(folderName, entry.record);
  }
  for (auto it = entry.sockets.begin(); it != entry.sockets.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    server_.removeListener(it->second);
    it = entry.sockets.erase(it);
  }

  // New interfaces get their socket before the properties name them.
  std::vector<devices::DeviceRecord::Interface> published;
  for (auto& interface : interfaces) {
    if (entry.sockets.count(interface.referenceString) == 0) {
      std::string error;
      const ControlServer::ListenerId id =
          server_.addListener(folder + "/" + interface.referenceString, target, error);
      // An interface without a socket stays out of the properties and of `sockets`, so the next
      // publish tries it again.
      if (id == 0) continue;
      entry.sockets[interface.referenceString] = id;
    }
    published.push_back(std::move(interface));
  }
  entry.record.interfaces = std::move(published);
  // Written even when the set is unchanged, as the categories may differ; an empty set still gets
  // its file.
  writeProperties(folderName, entry.record);
}

void DeviceDirectory::removeDevice(const std::string& folderName) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(folderName);
  if (found == devices_.end()) return;
  // The properties go first: from then on a search no longer finds the device.
  if (const int folderFd = openFolderAt(dirFd_, folderName.c_str()); folderFd >= 0) {
    ::unlinkat(folderFd, devices::kPropertiesFileName, 0);
    ::close(folderFd);
  }
  for (const auto& [reference, id] : found->second.sockets) server_.removeListener(id);
  devices_.erase(found);
  removeDeviceFolder(dirFd_, folderName);
}

}  // namespace norix::host
