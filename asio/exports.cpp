// The exported entry points of libnorixAudioDriverasioPro.so. Everything else
// in the library is hidden.
#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>

#include "asio/class_factory.h"
#include "common/debug_output.h"
#include "asio/message_box.h"
#include "asio/module_state.h"
#include "asio/registration.h"
#include "common/com_abi.h"

#define NORIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace norix;
using namespace norix::asio;

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;
// What the platform identifier is on an NT-family system; 1 stands for "unknown".
constexpr int32_t kPlatformNt = 2;

void failureBox(const char* format, int32_t error) {
  char text[64];
  std::snprintf(text, sizeof text, format, int(error));
  showMessageBox(text, "xmos asio");
}

}  // namespace

// Called on load and unload of the library (see the constructor and destructor
// below). There are no thread notifications to turn off on this platform.
NORIX_EXPORT BOOL DllEntryPoint(void* module, uint32_t reason, void* /*reserved*/) {
  debugOutput("DllEntryPoint");
  if (reason == kProcessAttach) {
    utsname system{};
    g_platformId = uname(&system) == 0 ? kPlatformNt : 1;
    g_moduleHandle = module;
    initClasses(1);
  } else if (reason == kProcessDetach) {
    initClasses(0);
  }
  return 1;
}

NORIX_EXPORT HRESULT DllGetClassObject(const CLSID* /*clsid: not examined*/, const IID* iid, void** object) {
  debugOutput("DllGetClassObject");
  if (iid == nullptr || (!com::equalGuid(*iid, com::IID_IUnknown) && !com::equalGuid(*iid, com::IID_IClassFactory)))
    return com::E_NOINTERFACE;
  debugOutput("DllGetClassObject1");
  if (g_classTableCount == 0) return com::CLASS_E_CLASSNOTAVAILABLE;
  if (object == nullptr) return com::E_POINTER;
  AsioClassFactory* factory = AsioClassFactory::make(&g_classTable[0]);
  if (factory == nullptr) {
    *object = nullptr;
    return com::E_OUTOFMEMORY;
  }
  factory->iface.lpVtbl->AddRef(&factory->iface);
  *object = &factory->iface;
  debugOutput("DllGetClassObject_OK");
  return com::S_OK;
}

NORIX_EXPORT HRESULT DllCanUnloadNow() {
  return g_lockCount > 0 || g_liveObjects.load() != 0 ? com::S_FALSE : com::S_OK;
}

NORIX_EXPORT HRESULT DllRegisterServer() {
  const int32_t error = registerServer();
  if (error != kRegistrationOk) {
    failureBox("register server failed! (%d)", error);
    return -1;
  }
  return com::S_OK;
}

NORIX_EXPORT HRESULT DllUnregisterServer() {
  const int32_t error = unregisterServer();
  if (error != kRegistrationOk) {
    failureBox("unregister server failed ! (%d)", error);
    return -1;
  }
  return com::S_OK;
}

namespace {

void* thisModule() {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(&DllEntryPoint), &info) != 0 ? info.dli_fbase : nullptr;
}

__attribute__((constructor)) void onLoad() { DllEntryPoint(thisModule(), kProcessAttach, nullptr); }
__attribute__((destructor)) void onUnload() { DllEntryPoint(thisModule(), kProcessDetach, nullptr); }

}  // namespace
