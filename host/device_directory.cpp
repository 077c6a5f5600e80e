/*
 * Keeps a runtime folder in which each device has a subfolder with a properties file and one
 * listening socket per published interface. A lock on a file in that folder admits one serving
 * process at a time, and whatever an earlier run left is cleared once the lock is held. A device
 * is added first, then published as often as its interfaces change, and finally removed; the
 * control server does the actual listening. The device table is shared under one mutex, and files
 * change in an order that keeps the properties from naming an interface before its socket exists.
 */
#include "host/device_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace norix::host {

namespace fs = std::filesystem;

namespace {

// Makes every missing folder of `path`; the last one gets mode 0700.
bool makeFolder(const std::string& path, std::string& error) {
  // `ec` only adds detail to the message; the stat below decides, so a folder that already exists
  // passes.
  std::error_code ec;
  fs::create_directories(path, ec);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "cannot create the runtime directory " + path + (ec ? ": " + ec.message() : "");
    return false;
  }
  // Checked before the chmod, which would succeed for root even on a folder owned by someone else.
  if (info.st_uid != geteuid()) {
    error = "the runtime directory " + path + " belongs to another user";
    return false;
  }
  if (chmod(path.c_str(), 0700) != 0) {
    error = "cannot set mode 0700 on " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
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

std::unique_ptr<DeviceDirectory> DeviceDirectory::open(const std::string& path, ControlServer& server,
                                                       std::string& error) {
  if (!makeFolder(path, error)) return nullptr;
  const std::string lockPath = path + "/" + kLockFileName;
  // No O_TRUNC here: the lock is not held yet, and truncating would erase the pid of a running
  // holder.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return nullptr;
  }
  // The kernel drops this lock when its holder ends, however it ends, so a leftover lock file
  // alone blocks nobody.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another norixd already serves " + path + otherHolder(fd)
                                 : "cannot lock " + lockPath + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first, since "99\n" written over "12345\n" would leave "99\n45\n".
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    // The pid only makes the refusal of a second instance more helpful.
  }
  // Whatever is here besides the lock was left by a run that ended without cleaning up.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
    // Removing the locked file would let another process create and lock a new one under the same
    // name.
    if (entry.path().filename() == kLockFileName) continue;
    fs::remove_all(entry.path(), ec);
  }
  return std::unique_ptr<DeviceDirectory>(new DeviceDirectory(path, fd, server));
}

DeviceDirectory::~DeviceDirectory() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, entry] : devices_) names.push_back(name);
  }
  // Works from a copy of the names because removeDevice takes the mutex itself and erases from the
  // map. The lock file is closed last, so no other instance starts clearing the folder meanwhile.
  for (const std::string& name : names) removeDevice(name);
  ::close(lockFd_);
}

bool DeviceDirectory::addDevice(const devices::DeviceRecord& identity, const std::string& folderName,
                                std::string& error) {
  const std::string folder = path_ + "/" + folderName;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  Entry& entry = devices_[folderName];
  entry.record = identity;
  // Adding the same folder name again also takes a new number.
  entry.record.sequence = nextSequence_++;
  // Only publish fills the interfaces and writes the properties, so a device that was just added
  // has no properties file from this call.
  entry.record.interfaces.clear();
  return true;
}

// Runs with mutex_ held by publish, so two writers never share the temporary name. On failure the
// previous file stays and nothing is reported.
void DeviceDirectory::writeProperties(const std::string& folderName, const devices::DeviceRecord& record) {
  const std::string folder = path_ + "/" + folderName;
  const std::string finalPath = folder + "/" + devices::kPropertiesFileName;
  const std::string temporary = finalPath + ".new";
  const std::string text = devices::formatProperties(record);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  // Readers see the old file or the new one whole, never a part.
  if (written) ::rename(temporary.c_str(), finalPath.c_str());
  else ::unlink(temporary.c_str());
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

// Ends the listening only: clients already connected go on, each connection holding its own
// target. An unknown name does nothing.
void DeviceDirectory::removeDevice(const std::string& folderName) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(folderName);
  if (found == devices_.end()) return;
  const std::string folder = path_ + "/" + folderName;
  // The properties go first: from then on a search no longer finds the device.
  ::unlink((folder + "/" + devices::kPropertiesFileName).c_str());
  for (const auto& [reference, id] : found->second.sockets) server_.removeListener(id);
  devices_.erase(found);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace norix::host
