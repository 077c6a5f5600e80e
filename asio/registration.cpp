#include "asio/registration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "asio/asio_driver.h"
#include "common/debug_output.h"
#include "common/registry_store.h"

namespace norix::asio {

namespace {

constexpr char kClassesKey[] = "CLSID";
constexpr char kAsioKey[] = "SOFTWARE\\ASIO";

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Any change that the store refused is a registration that did not happen.
bool failed(RegStatus status) { return status == RegStatus::StoreError; }

}  // namespace

int32_t moduleAndClassText(std::string& modulePath, std::string& classText) {
  // The module is the one this code was loaded from; it has to carry the driver's file name.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&moduleAndClassText), &info) == 0 || info.dli_fname == nullptr ||
      baseName(info.dli_fname) != kModuleFileName)
    return kErrorNoModule;
  char full[PATH_MAX];
  if (realpath(info.dli_fname, full) == nullptr || full[0] == '\0') return kErrorNoModulePath;
  // A path cut to fit would name another file; such a module is not registered.
  if (std::strlen(full) > kMaxModulePathChars) return kErrorNoModulePath;
  // Unlike the original platform's file system this one is case-sensitive, so
  // the path is kept as it is: a lower-cased copy would name no file.
  modulePath = full;

  char text[39];
  if (com::formatGuid(CLSID_NorixAsioDriver, text, sizeof text) == 0) return kErrorClassText;
  // The text is ASCII, the same in every code page; only its length can fail.
  if (std::strlen(text) >= kMaxClassTextChars) return kErrorAnsiClassText;
  classText = text;
  return kRegistrationOk;
}

int32_t registerClass(RegistryStore& store, const std::string& modulePath, const std::string& classText) {
  const std::string classKey = std::string(kClassesKey) + "\\" + classText;
  const std::string serverKey = classKey + "\\InprocServer32";
  bool keepClass = false;
  if (store.keyExists(RegistryHive::ClassesRoot, classKey)) {
    std::string registered;
    keepClass = store.getString(RegistryHive::ClassesRoot, serverKey, "", registered) == RegStatus::Ok &&
                registered == modulePath;
    if (!keepClass && failed(store.deleteKeyTree(RegistryHive::ClassesRoot, classKey))) return kErrorRegistry;
  }
  if (!keepClass) {
    if (failed(store.setString(RegistryHive::ClassesRoot, classKey, "", kDriverName)) ||
        failed(store.setString(RegistryHive::ClassesRoot, serverKey, "", modulePath)) ||
        failed(store.setString(RegistryHive::ClassesRoot, serverKey, "ThreadingModel", kThreadingModel)))
      return kErrorRegistry;
  }

  const std::string driverKey = std::string(kAsioKey) + "\\" + kDriverName;
  if (store.keyExists(RegistryHive::LocalMachine, kAsioKey)) {
    if (store.keyExists(RegistryHive::LocalMachine, driverKey) &&
        failed(store.deleteKeyTree(RegistryHive::LocalMachine, driverKey)))
      return kErrorRegistry;
  } else if (failed(store.createKey(RegistryHive::LocalMachine, kAsioKey))) {
    return kErrorRegistry;
  }
  if (failed(store.setString(RegistryHive::LocalMachine, driverKey, "CLSID", classText)) ||
      failed(store.setString(RegistryHive::LocalMachine, driverKey, "Description", kDriverName)))
    return kErrorRegistry;
  return kRegistrationOk;
}

int32_t unregisterClass(RegistryStore& store, const std::string& classText) {
  const std::string classKey = std::string(kClassesKey) + "\\" + classText;
  if (store.keyExists(RegistryHive::ClassesRoot, classKey) &&
      failed(store.deleteKeyTree(RegistryHive::ClassesRoot, classKey)))
    return kErrorRegistry;
  const std::string driverKey = std::string(kAsioKey) + "\\" + kDriverName;
  if (store.keyExists(RegistryHive::LocalMachine, kAsioKey) && store.keyExists(RegistryHive::LocalMachine, driverKey) &&
      failed(store.deleteKeyTree(RegistryHive::LocalMachine, driverKey)))
    return kErrorRegistry;
  return kRegistrationOk;
}

namespace {

template <typename Step>
int32_t withStore(Step step) {
  std::string modulePath;
  std::string classText;
  if (const int32_t e = moduleAndClassText(modulePath, classText); e != kRegistrationOk) return e;
  std::string error;
  std::unique_ptr<RegistryStore> store = RegistryStore::open(RegistryStore::defaultPath(), error);
  if (store == nullptr) {
    debugOutput(error.c_str());
    return kErrorRegistry;
  }
  const int32_t e = step(*store, modulePath, classText);
  if (e == kErrorRegistry) debugOutput(store->lastError().c_str());
  return e;
}

}  // namespace

int32_t registerServer() {
  return withStore([](RegistryStore& store, const std::string& path, const std::string& text) {
    return registerClass(store, path, text);
  });
}

int32_t unregisterServer() {
  return withStore([](RegistryStore& store, const std::string&, const std::string& text) {
    return unregisterClass(store, text);
  });
}

}  // namespace norix::asio
