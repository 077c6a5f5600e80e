#pragma once
// The in-process server's class table and its class factory.
#include <cstdint>

#include "common/com_abi.h"

namespace norix::asio {

struct ClassTableEntry {
  const char16_t* displayName;  // wide, as the original platform's tables hold it
  const CLSID* clsid;
  // Makes an object for `outer` and returns its non-delegating unknown, or null
  // when memory runs out. A negative `*result` means the object was made but is
  // unusable; the factory deletes it.
  IUnknown* (*create)(IUnknown* outer, HRESULT* result);
  // Optional: called with 1 at load and 0 at unload.
  void (*loadUnload)(int32_t loading);
};

extern const ClassTableEntry g_classTable[];
extern const int32_t g_classTableCount;

// One factory per DllGetClassObject. The plain count is enough under the
// apartment threading model, which keeps a factory's calls on one thread.
struct AsioClassFactory {
  IClassFactory iface;  // first: the interface pointer is the factory's address
  const ClassTableEntry* entry;
  ULONG refCount;

  static AsioClassFactory* make(const ClassTableEntry* entry);  // null when memory runs out; count 0
};

// Runs every entry's load/unload routine.
void initClasses(int32_t loading);

}  // namespace norix::asio
