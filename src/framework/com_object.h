// The object model every class of the library shares.
//
// An object derives from its interfaces in table order, primary first, so each
// base holds one table pointer and the primary pointer is the identity; the
// reference count follows the table pointers, then the class's own fields.
// QueryInterface, AddRef and Release are one implementation per object.
//
// A class built on ComObject provides:
//   void* InterfaceFor(const IID& iid)   its interfaces in QueryInterface order
//                                        (IUnknown is answered here first);
//   virtual void QX_STDCALL Destroy(BOOL freeMemory);
//   virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);
// declared before any other virtual of the class, the overriders of the
// secondary interfaces' operations included: each such overrider also takes a
// new slot in the primary table, in declaration order, and the own operations
// must come right after the primary interface's slots.
#pragma once

#include "framework/module_heap.h"
#include "qx/unknown.h"

namespace qx {

template <class Derived, class Primary, class... Secondary>
class ComObject : public Primary, public Secondary... {
public:
    HRESULT QX_STDCALL QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        void* found = IsEqualGuid(iid, IID_IUnknown)
                          ? Identity()
                          : static_cast<Derived*>(this)->InterfaceFor(iid);
        if (!found) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = found;
        AddRef();
        return S_OK;
    }

    ULONG QX_STDCALL AddRef() override { return static_cast<ULONG>(++refCount_); }

    ULONG QX_STDCALL Release() override {
        const int32_t count = --refCount_;
        if (count != 0) return static_cast<ULONG>(count);
        static_cast<Derived*>(this)->Destroy(1);
        return 0;
    }

    // The primary interface pointer: the object's IUnknown identity.
    IUnknown* Identity() { return static_cast<Primary*>(this); }

protected:
    ComObject() = default;
    ~ComObject() = default;

    // The default destroying operation: run the destructor (which puts back
    // this class's own tables and releases members), then free the memory.
    void DestroySelf(BOOL freeMemory) {
        Derived* self = static_cast<Derived*>(this);
        self->~Derived();
        if (freeMemory) ModuleHeap::Free(self);
    }

    int32_t refCount_ = 0;
};

typedef HRESULT (*InstanceCreator)(IUnknown* context, IUnknown* outer, const IID& iid, void** out);

// The creation protocol of every creatable class (and of the class objects):
// out nulled, aggregation refused, allocate, construct, AddRef, Initialize
// (destroying the object on failure), QueryInterface, Release.
template <class T, class... Args>
HRESULT CreateObject(IUnknown* context, IUnknown* outer, const IID& iid, void** out,
                     Args&&... constructorArgs) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (outer && !IsEqualGuid(iid, IID_IUnknown)) return E_INVALIDARG;
    T* object = HeapNew<T>(static_cast<Args&&>(constructorArgs)...);
    if (!object) return E_UNEXPECTED;
    object->AddRef();
    const HRESULT initialized = object->Initialize(context, outer);
    if (Failed(initialized)) {
        object->Destroy(1);
        return initialized;
    }
    const HRESULT queried = object->QueryInterface(iid, out);
    object->Release();
    return queried;
}

// The InstanceCreator of a class whose objects need no constructor arguments.
template <class T>
HRESULT CreateInstance(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateObject<T>(context, outer, iid, out);
}

}  // namespace qx
