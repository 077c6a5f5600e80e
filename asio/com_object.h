#pragma once
// The reference-counted identity at the front of every COM object of this
// module: the non-delegating unknown, the controlling unknown (the outer object
// when aggregated, else the non-delegating unknown itself) and the count.
#include <atomic>
#include <cstdint>

#include "common/com_abi.h"

namespace norix::asio {

// The non-delegating unknown's table: IUnknown's three, then the deleting
// destructor, through which the class factory drops an object it made but
// cannot hand out.
struct NonDelegatingUnknownVtbl {
  IUnknownVtbl unknown;
  void (*deletingDestructor)(IUnknown* self);
};

class ComObjectBase {
 public:
  // Any thread. `outer` null: not aggregated.
  explicit ComObjectBase(IUnknown* outer);
  virtual ~ComObjectBase();
  ComObjectBase(const ComObjectBase&) = delete;
  ComObjectBase& operator=(const ComObjectBase&) = delete;

  IUnknown* nonDelegatingUnknown() { return &unknown_.iface; }
  IUnknown* controllingUnknown() const { return outer_; }

  // The non-delegating unknown's methods.
  HRESULT nonDelegatingQueryInterface(const IID* iid, void** object);
  ULONG nonDelegatingAddRef();
  ULONG nonDelegatingRelease();

  // What the object's own interfaces do for their first three methods.
  HRESULT outerQueryInterface(const IID* iid, void** object) {
    return outer_->lpVtbl->QueryInterface(outer_, iid, object);
  }
  ULONG outerAddRef() { return outer_->lpVtbl->AddRef(outer_); }
  ULONG outerRelease() { return outer_->lpVtbl->Release(outer_); }

 protected:
  // The interface a derived class offers for `iid` besides IUnknown, or null.
  virtual void* interfaceFor(const IID& iid) = 0;

 private:
  // The interface pointer handed out; the back pointer after it is ours alone.
  struct Slot {
    IUnknown iface;
    ComObjectBase* owner;
  };
  static const NonDelegatingUnknownVtbl kVtbl;
  static ComObjectBase* from(IUnknown* self) { return reinterpret_cast<Slot*>(self)->owner; }

  Slot unknown_;
  IUnknown* outer_;
  std::atomic<int32_t> refCount_{0};
};

}  // namespace norix::asio
