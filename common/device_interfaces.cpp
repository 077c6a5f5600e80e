/*
 * Turns the folders of a runtime directory into a device list that is queried in the manner of the
 * Windows setup API. DeviceInfoSet::getClassDevices does all the reading: it checks who owns the
 * directory, parses the properties file of each folder and sorts the records that match. The enum
 * and get methods then only index into that snapshot, so an index belongs to the set that gave it
 * and devices published later need a new set. The ownership checks for folders, sockets and
 * connected peers compare with the effective user and return their reason as text.
 */
#include "common/device_interfaces.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace norix::devices {

namespace {

// Folds A to Z only and ignores the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Copies `text` and its terminator when it fits.
bool copyOut(std::string_view text, char* buffer, size_t bufferSize, size_t* requiredSize) {
  const size_t needed = text.size() + 1;
  // Set before the fit check, so a caller can pass a null buffer to learn the size, terminator
  // included, and call again: "xmosctl" needs 8. A text that does not fit is not copied in part.
  if (requiredSize != nullptr) *requiredSize = needed;
  if (buffer == nullptr || bufferSize < needed) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

bool hasCategory(const DeviceRecord::Interface& interface, std::string_view category) {
  for (const std::string& c : interface.categories)
    if (equalsIgnoringCase(c, category)) return true;
  return false;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  // An empty file still counts as read and gives an empty text, which parseProperties then rejects
  // for lack of an instance.
  text << file.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

std::string defaultRuntimeDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("NORIX_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  // A relative XDG_RUNTIME_DIR is ignored, since it would name a different place in each working
  // directory.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + "/norix";
  return "/tmp/norix-" + std::to_string(getuid());
}

namespace {

std::string modeText(mode_t mode) {
  // The mask drops the file type bits, leaving at most four octal digits: a directory of mode
  // 040755 prints as 0755.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Owner and mode of what `info` describes, as isPrivateFolder and isPrivateSocket judge them.
bool ownedAndClosed(const struct stat& info, const std::string& path, const char* what, std::string& why) {
  if (info.st_uid != geteuid()) {
    why = std::string("the ") + what + " " + path + " belongs to another user (uid " + std::to_string(info.st_uid) +
          "), not to uid " + std::to_string(geteuid());
    return false;
  }
  // Only write permission for group or others matters: mode 0755 passes, 0775 does not.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = std::string("others may write to the ") + what + " " + path + " (mode " + modeText(info.st_mode) + ")";
    return false;
  }
  return true;
}

}  // namespace

bool isPrivateFolder(const std::string& path, std::string& why) {
  struct stat info {};
  // stat follows a symbolic link, so a link to a folder is judged by the owner and mode of its
  // target.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    why = "the runtime directory " + path + " is missing or not a folder";
    return false;
  }
  return ownedAndClosed(info, path, "runtime directory", why);
}

bool isPrivateSocket(const std::string& path, std::string& why) {
  struct stat info {};
  // lstat does not follow a link at the path itself, so a symbolic link fails the socket test
  // below even if it leads to a socket.
  if (::lstat(path.c_str(), &info) != 0) {
    why = "cannot reach " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    why = path + " is not a socket";
    return false;
  }
  if (!ownedAndClosed(info, path, "socket", why)) return false;
  const size_t slash = path.rfind('/');
  // The containing folder: "/run/a/ctl" gives "/run/a", "/ctl" gives "/", and a bare "ctl" gives
  // the working directory.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folderInfo {};
  // The folder is judged too, because whoever may write to it could put another socket under the
  // same name, whatever the mode of this one.
  if (::stat(folder.c_str(), &folderInfo) != 0) {
    why = "cannot reach " + folder + ": " + std::strerror(errno);
    return false;
  }
  return ownedAndClosed(folderInfo, folder, "folder", why);
}

bool peerIsOwnUser(int fd, const std::string& path, std::string& why) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies these credentials for a connected Unix socket, so this tells who is at the
  // other end, which the file's owner and mode cannot.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    why = "cannot learn who serves " + path + ": " + std::strerror(errno);
    return false;
  }
  if (peer.uid != geteuid()) {
    why = "the process serving " + path + " (pid " + std::to_string(peer.pid) + ") runs as another user (uid " +
          std::to_string(peer.uid) + ")";
    return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool parseProperties(std::string_view text, DeviceRecord& out) {
  // Cleared first, so a reused record keeps nothing from an earlier parse, not even after a
  // failure.
  out = DeviceRecord{};
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const size_t eq = line.find('=');
    // Lines without '=' and unknown keys are skipped. The split is at the first '=', so a value
    // may contain more of them.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "seq") {
      // Text that is not a number gives 0, which sorts first.
      out.sequence = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (key == "instance") {
      out.instanceId.assign(value);
    } else if (key == "service") {
      out.service.assign(value);
      // Presence is kept apart from the text: "service=" yields a service that exists but is
      // empty. If the key repeats, the last line wins, while hardware_id and interface lines add
      // up.
      out.hasService = true;
    } else if (key == "friendly") {
      out.friendlyName.assign(value);
      out.hasFriendlyName = true;
    } else if (key == "hardware_id") {
      out.hardwareIds.emplace_back(value);
    } else if (key == "interface") {
      // The value is a comma-separated category list, one space, then the reference string.
      // Splitting at the first space lets the reference contain spaces but not the categories; an
      // entry without a reference is dropped.
      const size_t space = value.find(' ');
      if (space == std::string_view::npos || space + 1 == value.size()) continue;
      DeviceRecord::Interface interface;
      interface.referenceString.assign(value.substr(space + 1));
      std::string_view categories = value.substr(0, space);
      while (!categories.empty()) {
        const size_t comma = categories.find(',');
        // An empty entry names no category (and would not survive being written back).
        if (comma != 0) interface.categories.emplace_back(categories.substr(0, comma));
        categories = comma == std::string_view::npos ? std::string_view{} : categories.substr(comma + 1);
      }
      out.interfaces.push_back(std::move(interface));
    }
  }
  // The instance id is the one required key.
  return !out.instanceId.empty();
}

std::string formatProperties(const DeviceRecord& record) {
  // Appended piece by piece into one string sized once: no line is made on its own.
  auto line = [](std::string& text, std::string_view key, std::string_view value) {
    text.append(key).append(value).push_back('\n');
  };
  // 64 covers the fixed parts: at most 25 for the seq line with 20 digits, and 10, 9 and 10 for
  // the keys and line breaks of instance, service and friendly, 54 together. Below, 13 is
  // "hardware_id=" plus its line break, 12 is "interface=", the space and the line break, and each
  // category gets 1 for a comma.
  size_t size = 64 + record.instanceId.size() + record.service.size() + record.friendlyName.size();
  for (const std::string& id : record.hardwareIds) size += 13 + id.size();
  for (const DeviceRecord::Interface& interface : record.interfaces) {
    size += 12 + interface.referenceString.size();
    for (const std::string& category : interface.categories) size += 1 + category.size();
  }
  std::string text;
  text.reserve(size);
  line(text, "seq=", std::to_string(record.sequence));
  line(text, "instance=", record.instanceId);
  if (record.hasService) line(text, "service=", record.service);
  if (record.hasFriendlyName) line(text, "friendly=", record.friendlyName);
  for (const std::string& id : record.hardwareIds) line(text, "hardware_id=", id);
  for (const DeviceRecord::Interface& interface : record.interfaces) {
    text += "interface=";
    for (size_t i = 0; i < interface.categories.size(); ++i) {
      if (i != 0) text += ',';
      text += interface.categories[i];
    }
    // The key here is just the space that parseProperties splits at.
    line(text, " ", interface.referenceString);
  }
  return text;
}

std::unique_ptr<DeviceInfoSet> DeviceInfoSet::getClassDevices(const std::string& runtimeDir,
                                                              std::string_view category,
                                                              std::string_view instanceId, uint32_t flags,
                                                              std::string* refusal) {
  if ((flags & DIGCF_DEVICEINTERFACE) == 0) return nullptr;
  std::string why;
  // A directory another user made (or may write to) lists that user's devices.
  if (struct stat info {}; ::stat(runtimeDir.c_str(), &info) == 0 && !isPrivateFolder(runtimeDir, why)) {
    if (refusal != nullptr) *refusal = why;
    return nullptr;
  }
  DIR* dir = opendir(runtimeDir.c_str());
  if (dir == nullptr) return nullptr;
  auto set = std::unique_ptr<DeviceInfoSet>(new DeviceInfoSet);
  set->category_.assign(category);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string folder = runtimeDir + "/" + entry->d_name;
    struct stat info {};
    // A folder failing this test is passed over quietly; its reason in `why` never reaches
    // `refusal`, which concerns the runtime directory alone.
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !ownedAndClosed(info, folder, "folder", why))
      continue;
    std::string text;
    DeviceRecord record;
    // A folder without a readable properties file is no device (yet): the host
    // writes the file whole, by rename, once the device is published.
    if (!readFile(folder + "/" + kPropertiesFileName, text) || !parseProperties(text, record)) continue;
    // An empty instanceId selects every device.
    if (!instanceId.empty() && !equalsIgnoringCase(record.instanceId, instanceId)) continue;
    const bool offersCategory = std::any_of(record.interfaces.begin(), record.interfaces.end(),
                                            [&](const auto& i) { return hasCategory(i, category); });
    if (!offersCategory) continue;
    // Taken from the directory walk, not from the file; getDeviceInterfaceDetail builds its paths
    // on it.
    record.folder = folder;
    set->devices_.push_back(std::move(record));
  }
  closedir(dir);
  // readdir promises no order, so sorting by sequence, with the folder name to break ties, gives
  // the same indexes for the same devices. With no match the set is empty but not null.
  std::sort(set->devices_.begin(), set->devices_.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.folder < b.folder;
  });
  return set;
}

bool DeviceInfoSet::enumDeviceInfo(uint32_t index, DeviceInfoData& data) const {
  // Callers count up from 0 until this returns false.
  if (index >= devices_.size()) return false;
  data.index = index;
  return true;
}

bool DeviceInfoSet::getDeviceRegistryProperty(const DeviceInfoData& device, DeviceProperty property, char* buffer,
                                              size_t bufferSize, size_t* requiredSize) const {
  // Zeroed first, so after a failure 0 means there is no such device or property, while any other
  // value is the buffer size to retry with.
  if (requiredSize != nullptr) *requiredSize = 0;
  if (device.index >= devices_.size()) return false;
  const DeviceRecord& record = devices_[device.index];
  switch (property) {
    case DeviceProperty::Service:
      return record.hasService && copyOut(record.service, buffer, bufferSize, requiredSize);
    case DeviceProperty::FriendlyName:
      return record.hasFriendlyName && copyOut(record.friendlyName, buffer, bufferSize, requiredSize);
    case DeviceProperty::HardwareIds: {
      if (record.hardwareIds.empty()) return false;
      std::string list;
      // Each id keeps its own terminator: "A" and "BC" make 5 characters, and copyOut's final one
      // brings the required size to 6.
      for (const std::string& id : record.hardwareIds) list.append(id).push_back('\0');
      // copyOut adds the terminator of the last, empty string.
      return copyOut(list, buffer, bufferSize, requiredSize);
    }
  }
  return false;
}

bool DeviceInfoSet::getDeviceInstanceId(const DeviceInfoData& device, char* buffer, size_t bufferSize,
                                        size_t* requiredSize) const {
  if (requiredSize != nullptr) *requiredSize = 0;
  if (device.index >= devices_.size()) return false;
  return copyOut(devices_[device.index].instanceId, buffer, bufferSize, requiredSize);
}

bool DeviceInfoSet::enumDeviceInterfaces(const DeviceInfoData* device, std::string_view category, uint32_t index,
                                         DeviceInterfaceData& data) const {
  // Counts matching interfaces across the whole set, or within one device when `device` is given.
  // If device 0 has two matches and device 1 has one, index 2 finds the latter; with device 1
  // passed, index 0 does.
  uint32_t seen = 0;
  for (uint32_t d = 0; d < devices_.size(); ++d) {
    if (device != nullptr && device->index != d) continue;
    const auto& interfaces = devices_[d].interfaces;
    for (uint32_t i = 0; i < interfaces.size(); ++i) {
      if (!hasCategory(interfaces[i], category)) continue;
      if (seen++ == index) {
        data.device = d;
        data.interface = i;
        return true;
      }
    }
  }
  return false;
}

bool DeviceInfoSet::getDeviceInterfaceDetail(const DeviceInterfaceData& data, char* buffer, size_t bufferSize,
                                             size_t* requiredSize) const {
  if (requiredSize != nullptr) *requiredSize = 0;
  if (data.device >= devices_.size() || data.interface >= devices_[data.device].interfaces.size()) return false;
  const DeviceRecord& record = devices_[data.device];
  // The last component is the reference string, the part controlDevicePath replaces to reach the
  // control socket in the same folder.
  const std::string path = record.folder + "/" + record.interfaces[data.interface].referenceString;
  return copyOut(path, buffer, bufferSize, requiredSize);
}

}  // namespace norix::devices
