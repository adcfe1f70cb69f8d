// InterfaceRef: one owned reference to an interface pointer, released on
// scope exit. It never allocates; Put() hands its slot to an operation that
// delivers a counted pointer through an out-parameter.
#pragma once

#include "qx/unknown.h"

namespace qx {

template <class T>
class InterfaceRef {
public:
    InterfaceRef() = default;
    // Adopts a pointer that already carries one count for this holder.
    explicit InterfaceRef(T* adopted) : pointer_(adopted) {}
    ~InterfaceRef() { Reset(); }
    InterfaceRef(const InterfaceRef&) = delete;
    InterfaceRef& operator=(const InterfaceRef&) = delete;
    InterfaceRef(InterfaceRef&& other) : pointer_(other.Detach()) {}
    InterfaceRef& operator=(InterfaceRef&& other) {
        if (this != &other) {
            Reset();
            pointer_ = other.Detach();
        }
        return *this;
    }

    T* Get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Releases what is held and offers the empty slot as an out-parameter.
    T** Put() {
        Reset();
        return &pointer_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    void Reset() {
        T* held = pointer_;
        pointer_ = nullptr;
        if (held) held->Release();
    }
    // Gives the count to the caller.
    T* Detach() {
        T* held = pointer_;
        pointer_ = nullptr;
        return held;
    }

private:
    T* pointer_ = nullptr;
};

// Queries `object` for T's interface; an empty holder when it has none (or is null).
template <class T>
HRESULT QueryInto(IUnknown* object, const IID& iid, InterfaceRef<T>& into) {
    if (!object) {
        into.Reset();
        return E_NOINTERFACE;
    }
    return object->QueryInterface(iid, into.PutVoid());
}

}  // namespace qx
