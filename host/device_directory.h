#pragma once
// The device directory: the runtime folder through which programs find the
// devices norixd serves. One folder per device instance holds a properties file
// (devices::DeviceRecord, written whole by rename) and one socket per published
// and enabled device interface, named by its reference string.
//
// The folder is taken with a lock file, so one norixd serves it at a time; what
// a crashed run left behind is removed when the folder is taken.
//
// Calling context: ordinary threads; every call is serialised by one mutex.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_interfaces.h"
#include "host/control_server.h"
#include "host/ks_host.h"

namespace norix::host {

inline constexpr char kLockFileName[] = "norixd.lock";
inline constexpr char kAdminSocketName[] = "norixd.admin";

class DeviceDirectory {
 public:
  // Creates `path` (mode 0700) when missing, takes its lock and removes stale
  // entries. nullptr with a one-line `error` when another norixd holds it or it
  // cannot be made.
  static std::unique_ptr<DeviceDirectory> open(const std::string& path, ControlServer& server, std::string& error);
  // Removes every device folder; the lock goes with the process.
  ~DeviceDirectory();

  const std::string& path() const { return path_; }

  // A device's folder, without properties yet: it is not enumerated until publish().
  bool addDevice(const devices::DeviceRecord& identity, const std::string& folderName, std::string& error);
  // Mirrors the device's enabled factories: a socket each, then the properties
  // file naming exactly those. Sockets of factories no longer enabled leave at once.
  void publish(const std::string& folderName, const std::vector<PublishedFactory>& factories,
               const std::shared_ptr<ControlTarget>& target);
  // The properties file, every socket and the folder go; open connections stay.
  void removeDevice(const std::string& folderName);

 private:
  struct Entry {
    devices::DeviceRecord record;
    std::map<std::string, ControlServer::ListenerId> sockets;  // by reference string
  };

  DeviceDirectory(std::string path, int lockFd, ControlServer& server)
      : path_(std::move(path)), lockFd_(lockFd), server_(server) {}
  void writeProperties(const std::string& folderName, const devices::DeviceRecord& record);

  std::string path_;
  int lockFd_;
  ControlServer& server_;
  std::mutex mutex_;
  std::map<std::string, Entry> devices_;
  uint64_t nextSequence_ = 1;
};

}  // namespace norix::host
