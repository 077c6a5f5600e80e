#pragma once
// Self-registration of the driver in the registry store: the COM class under
// HKEY_CLASSES_ROOT\CLSID\{class id} and the driver under
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\norixAudioDriverasioPro, where hosts list it.
// Ordinary threads only.
#include <cstdint>
#include <string>

namespace norix {
class RegistryStore;
}

namespace norix::asio {

// The file name the registration looks for its own module by.
inline constexpr char kModuleFileName[] = "libnorixAudioDriverasioPro.so";
inline constexpr char kThreadingModel[] = "Apartment";
// Longest module path the class entry takes, in characters.
inline constexpr size_t kMaxModulePathChars = 360;
// Longest class identifier text, in characters.
inline constexpr size_t kMaxClassTextChars = 100;

enum RegistrationError : int32_t {
  kRegistrationOk = 0,
  kErrorNoModule = -101,      // no loaded module of that file name
  kErrorNoModulePath = -102,  // its full path could not be had (or is longer than 360)
  kErrorClassText = -103,     // the class identifier could not be formatted
  kErrorAnsiClassText = -104, // nor converted to the ANSI code page
  kErrorRegistry = -105,      // the registry store could not be opened or written
};

// Steps shared by registration and unregistration: the full path of the module
// named kModuleFileName that holds this code, and the class identifier text.
int32_t moduleAndClassText(std::string& modulePath, std::string& classText);

// Registration proper, for a module at `modulePath`. 0 or kErrorRegistry.
int32_t registerClass(RegistryStore& store, const std::string& modulePath, const std::string& classText);
int32_t unregisterClass(RegistryStore& store, const std::string& classText);

// The whole of DllRegisterServer / DllUnregisterServer before the message box:
// 0 or one of the errors above. The store is the one at RegistryStore::defaultPath().
int32_t registerServer();
int32_t unregisterServer();

}  // namespace norix::asio
