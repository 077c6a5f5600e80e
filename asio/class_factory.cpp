/*
 * Builds COM objects from class table entries. A factory starts with count 0, so whoever makes it
 * must take the first reference; its last Release deletes it. createInstance runs the entry's
 * create function, then asks the new object for the requested interface under a temporary
 * reference, so the caller ends up with either one counted interface or a destroyed object.
 */
#include "asio/class_factory.h"

#include <new>

#include "asio/asio_driver.h"
#include "asio/com_object.h"
#include "common/debug_output.h"
#include "asio/module_state.h"

namespace norix::asio {

const ClassTableEntry g_classTable[] = {
    {u"norixAudioDriverasioPro", &CLSID_NorixAsioDriver, &createAsioDriver, nullptr},
};
const int32_t g_classTableCount = int32_t(sizeof g_classTable / sizeof g_classTable[0]);

void initClasses(int32_t loading) {
  debugOutput("DllInitClasses");
  for (int32_t i = 0; i < g_classTableCount; ++i)
    if (g_classTable[i].loadUnload != nullptr) g_classTable[i].loadUnload(loading);
}

namespace {

AsioClassFactory* self(IClassFactory* factory) { return reinterpret_cast<AsioClassFactory*>(factory); }

bool isUnknownOrFactory(const IID* iid) {
  return iid != nullptr && (com::equalGuid(*iid, com::IID_IUnknown) || com::equalGuid(*iid, com::IID_IClassFactory));
}

HRESULT queryInterface(IClassFactory* factory, const IID* iid, void** object) {
  debugOutput("QueryInterface");
  if (object == nullptr) return com::E_POINTER;
  *object = nullptr;
  if (!isUnknownOrFactory(iid)) return com::E_NOINTERFACE;
  *object = factory;
  factory->lpVtbl->AddRef(factory);
  return com::S_OK;
}

ULONG addRef(IClassFactory* factory) { return ++self(factory)->refCount; }

ULONG release(IClassFactory* factory) {
  AsioClassFactory* f = self(factory);
  if (--f->refCount == 0) {
    delete f;
    return 0;
  }
  return f->refCount;
}

HRESULT createInstance(IClassFactory* factory, IUnknown* outer, const IID* iid, void** object) {
  debugOutput("CreateInstance");
  if (object == nullptr) return com::E_POINTER;
  *object = nullptr;
  // An aggregating outer object may only ask for the inner object's own unknown.
  if (outer != nullptr && (iid == nullptr || !com::equalGuid(*iid, com::IID_IUnknown))) return com::E_NOINTERFACE;
  HRESULT result = 0;
  IUnknown* made = self(factory)->entry->create(outer, &result);
  if (made == nullptr) return com::E_OUTOFMEMORY;
  // A new object's count starts at 0, so Release would take it to -1 and free nothing. The
  // deleting destructor is called instead; the cast holds because IUnknown's table comes first in
  // the larger one.
  if (result < 0) {
    reinterpret_cast<const NonDelegatingUnknownVtbl*>(made->lpVtbl)->deletingDestructor(made);
    return result;
  }
  // Without aggregation the count goes 0 to 1 here, 2 on a successful query and back to 1 at
  // Release. If the query fails, Release reaches 0 and deletes the object.
  made->lpVtbl->AddRef(made);
  const HRESULT answer = made->lpVtbl->QueryInterface(made, iid, object);
  made->lpVtbl->Release(made);
  return answer;
}

HRESULT lockServer(IClassFactory*, BOOL lock) {
  // While this count is above 0, DllCanUnloadNow answers S_FALSE.
  g_lockCount += lock != 0 ? 1 : -1;
  return com::S_OK;
}

const IClassFactoryVtbl kFactoryVtbl = {queryInterface, addRef, release, createInstance, lockServer};

}  // namespace

AsioClassFactory* AsioClassFactory::make(const ClassTableEntry* entry) {
  auto* factory = new (std::nothrow) AsioClassFactory{{&kFactoryVtbl}, entry, 0};
  return factory;
}

}  // namespace norix::asio
