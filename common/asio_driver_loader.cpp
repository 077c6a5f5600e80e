/*
 * Finds an ASIO driver through the registry store and makes its COM object. listDrivers reads the
 * names; DriverLibrary::load follows a name to its class identifier and library path and keeps
 * both with the open library handle. create depends on that state, so load must have succeeded
 * first, and unload gives the handle up.
 */
#include "common/asio_driver_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/registry_store.h"

namespace norix::asiohost {

namespace {

constexpr char kAsioKey[] = "SOFTWARE\\ASIO";

// A host only reads the store, so a store it may read but not write serves it.
std::unique_ptr<RegistryStore> openStore(std::string& error) {
  std::string why;
  auto store = RegistryStore::open(RegistryStore::defaultPath(), why, RegistryStore::Access::ReadOnly);
  if (store == nullptr) error = why;
  return store;
}

// No store yet: nothing was ever registered.
bool storeMissing() {
  std::error_code ec;
  // exists also returns false when the check itself fails; testing ec keeps that case from passing
  // as an empty registry, so openStore gets to report it.
  return !std::filesystem::exists(RegistryStore::defaultPath(), ec) && !ec;
}

std::string hresultText(HRESULT hr) {
  // "0x", eight digits and the terminator take 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
  return text;
}

}  // namespace

bool listDrivers(std::vector<std::string>& names, std::string& error) {
  names.clear();
  if (storeMissing()) return true;
  auto store = openStore(error);
  if (store == nullptr) return false;
  names.clear();
  const RegStatus status = store->subkeys(RegistryHive::LocalMachine, kAsioKey, names);
  if (status == RegStatus::NotFound) return true;  // no driver registered yet
  if (status != RegStatus::Ok) {
    error = "cannot read HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO: " + store->lastError();
    return false;
  }
  return true;
}

DriverLibrary::~DriverLibrary() { unload(); }

bool DriverLibrary::load(const std::string& driverName, std::string& error) {
  if (storeMissing()) {
    error = "no ASIO driver named " + driverName + " is registered";
    return false;
  }
  auto store = openStore(error);
  if (store == nullptr) return false;
  std::string classText;
  if (store->getString(RegistryHive::LocalMachine, std::string(kAsioKey) + "\\" + driverName, "CLSID", classText) !=
      RegStatus::Ok) {
    error = "no ASIO driver named " + driverName + " is registered";
    return false;
  }
  // Fills clsid_, which create passes both as the class and as the requested interface.
  if (!com::parseGuid(classText.c_str(), clsid_)) {
    error = "driver " + driverName + " has a malformed CLSID \"" + classText + "\"";
    return false;
  }
  if (store->getString(RegistryHive::ClassesRoot, "CLSID\\" + classText + "\\InprocServer32", "", libraryPath_) !=
      RegStatus::Ok) {
    error = "class " + classText + " of driver " + driverName + " has no InprocServer32 library";
    return false;
  }
  // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call.
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  module_ = dlopen(libraryPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    error = "cannot load " + libraryPath_ + ": " + dlerror();
    return false;
  }
  return true;
}

IAsioDriver* DriverLibrary::create(std::string& error) {
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module_, "DllGetClassObject"));
  if (getClassObject == nullptr) {
    error = libraryPath_ + " exports no DllGetClassObject";
    return nullptr;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(&clsid_, &com::IID_IClassFactory, reinterpret_cast<void**>(&factory));
  // A success code with a null factory also counts as failure; the message then shows 0x00000000.
  if (hr != com::S_OK || factory == nullptr) {
    error = "DllGetClassObject failed (" + hresultText(hr) + ")";
    return nullptr;
  }
  IAsioDriver* driver = nullptr;
  // ASIO asks for the class identifier as the interface.
  hr = factory->lpVtbl->CreateInstance(factory, nullptr, &clsid_, reinterpret_cast<void**>(&driver));
  // Released before the result is checked, so the failure path drops the factory too.
  factory->lpVtbl->Release(factory);
  if (hr != com::S_OK || driver == nullptr) {
    error = "CreateInstance failed (" + hresultText(hr) + ")";
    return nullptr;
  }
  return driver;
}

void DriverLibrary::unload() {
  if (module_ == nullptr) return;
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module_, "DllCanUnloadNow"));
  // A library without the export is closed at once. One that answers anything but S_OK stays
  // mapped, yet the handle is forgotten either way, so a second unload, such as the destructor's,
  // does nothing.
  if (canUnload == nullptr || canUnload() == com::S_OK) dlclose(module_);
  module_ = nullptr;
}

}  // namespace norix::asiohost
