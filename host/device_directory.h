#pragma once
// The device directory: the runtime folder through which programs find the
// devices norixd serves. One folder per device instance holds a properties file
// (devices::DeviceRecord, written whole by rename) and one socket per published
// and enabled device interface, named by its reference string.
//
// The folder is taken with a lock file, so one norixd serves it at a time; what
// a crashed run left behind is removed when the folder is taken. norixd clears
// only what it makes: a folder that holds anything else, is a link, belongs to
// another user or may be written by others is refused, and every entry is made
// and removed relative to the opened folder, never through a link.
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
  // cannot be made; `refused` (when given) is then true for a folder norixd
  // will not take (a link, another owner, writable by others, entries of others).
  static std::unique_ptr<DeviceDirectory> open(const std::string& path, ControlServer& server, std::string& error,
                                               bool* refused = nullptr);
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

  DeviceDirectory(std::string path, int dirFd, int lockFd, ControlServer& server)
      : path_(std::move(path)), dirFd_(dirFd), lockFd_(lockFd), server_(server) {}
  void writeProperties(const std::string& folderName, const devices::DeviceRecord& record);

  std::string path_;
  int dirFd_;  // the folder as opened and checked; entries are made relative to it
  int lockFd_;
  ControlServer& server_;
  std::mutex mutex_;
  std::map<std::string, Entry> devices_;
  uint64_t nextSequence_ = 1;
};

}  // namespace norix::host
