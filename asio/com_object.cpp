/*
 * Gives each COM object its own identity and lifetime, alone or aggregated. Calls through the
 * table reach the object by the owner pointer stored beside the interface. Without an outer object
 * the controlling unknown is the object's own, so both counting paths meet in refCount_; with one,
 * references to its other interfaces are counted by the outer object.
 */
#include "asio/com_object.h"

#include "asio/module_state.h"

namespace norix::asio {

const NonDelegatingUnknownVtbl ComObjectBase::kVtbl = {
    {
        [](IUnknown* self, const IID* iid, void** object) {
          return from(self)->nonDelegatingQueryInterface(iid, object);
        },
        [](IUnknown* self) { return from(self)->nonDelegatingAddRef(); },
        [](IUnknown* self) { return from(self)->nonDelegatingRelease(); },
    },
    [](IUnknown* self) { delete from(self); },
};

ComObjectBase::ComObjectBase(IUnknown* outer) : unknown_{{&kVtbl.unknown}, this} {
  outer_ = outer != nullptr ? outer : &unknown_.iface;
  g_liveObjects.fetch_add(1);
}

ComObjectBase::~ComObjectBase() { g_liveObjects.fetch_sub(1); }

HRESULT ComObjectBase::nonDelegatingQueryInterface(const IID* iid, void** object) {
  if (object == nullptr) return com::E_POINTER;
  *object = nullptr;
  if (iid == nullptr) return com::E_NOINTERFACE;
  if (com::equalGuid(*iid, com::IID_IUnknown)) {
    *object = &unknown_.iface;
    // Counted here even when aggregated: this reference is how the outer object keeps the inner
    // one alive.
    nonDelegatingAddRef();
    return com::S_OK;
  }
  if (void* found = interfaceFor(*iid)) {
    // The object's own interfaces count through the controlling unknown.
    *object = found;
    outerAddRef();
    return com::S_OK;
  }
  return com::E_NOINTERFACE;
}

ULONG ComObjectBase::nonDelegatingAddRef() {
  // fetch_add returns the old value, hence the + 1.
  const int32_t count = refCount_.fetch_add(1) + 1;
  return ULONG(count > 1 ? count : 1);
}

ULONG ComObjectBase::nonDelegatingRelease() {
  const int32_t count = refCount_.fetch_sub(1) - 1;
  if (count == 0) {
    // Releases made while the object is destroyed must not reach 0 again.
    refCount_.store(1);
    delete this;
    return 0;
  }
  return ULONG(count > 1 ? count : 1);
}

}  // namespace norix::asio
