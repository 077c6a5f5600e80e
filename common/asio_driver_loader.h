#pragma once
// How an ASIO host finds and makes a driver: the drivers are the subkeys of
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO; a driver's "CLSID" value names its COM
// class, whose InprocServer32 key names the library. The library's class
// factory makes the driver object, asked for the class identifier itself as
// the interface identifier.
#include <string>
#include <vector>

#include "common/asio_interface.h"

namespace norix::asiohost {

// Names of the registered drivers in registry order. false (and `error`) when
// the registry store cannot be read.
bool listDrivers(std::vector<std::string>& names, std::string& error);

class DriverLibrary {
 public:
  DriverLibrary() = default;
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;

  // Looks the driver up by name (any letter case) and loads its library.
  bool load(const std::string& driverName, std::string& error);
  // A new driver object with one reference, or null (and `error`).
  IAsioDriver* create(std::string& error);
  // Unloads the library when it says it may be unloaded.
  void unload();

  bool loaded() const { return module_ != nullptr; }
  const std::string& libraryPath() const { return libraryPath_; }

 private:
  void* module_ = nullptr;
  CLSID clsid_{};
  std::string libraryPath_;
};

}  // namespace norix::asiohost
