// The class objects QXGetClassObject hands out: one class, eight instances of
// it that differ only in the instance creator they run.
#pragma once

#include "framework/com_object.h"

namespace qx {

class ClassObject final : public ComObject<ClassObject, IClassFactoryEx, IClassFactory> {
public:
    explicit ClassObject(InstanceCreator creator) : creator_(creator) {}

    // Slot 5 of the primary table, right after IClassFactoryEx's slots (a class
    // object has no destroying operation). Declared before the overriders of
    // IClassFactory: an overrider of a secondary interface's operation also
    // takes a new slot in the primary table, in declaration order.
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    // IClassFactoryEx / IClassFactory
    HRESULT QX_STDCALL CreateInstanceEx(IUnknown* context, IUnknown* outer, const IID& iid,
                                        void** out) override;
    HRESULT QX_STDCALL CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
    HRESULT QX_STDCALL LockServer(BOOL lock) override;

    void* InterfaceFor(const IID& iid);
    void Destroy(BOOL freeMemory) { DestroySelf(freeMemory); }

    // The creator a class-table row holds, for the class whose instances `Creator` builds.
    template <InstanceCreator Creator>
    static HRESULT Create(const IID& iid, void** out);

private:
    static HRESULT CreateWith(InstanceCreator creator, const IID& iid, void** out);

    InstanceCreator creator_;
};

template <InstanceCreator Creator>
HRESULT ClassObject::Create(const IID& iid, void** out) {
    return CreateWith(Creator, iid, out);
}

}  // namespace qx
