// The class objects QXGetClassObject hands out: one class, eight instances of
// it that differ only in the instance creator they run.
#pragma once

#include "framework/com_object.h"

namespace qx {

class ClassObject final : public ComObject<ClassObject, IClassFactoryEx, IClassFactory> {
public:
    explicit ClassObject(InstanceCreator creator) : creator_(creator) {}

    // IClassFactoryEx / IClassFactory
    HRESULT QX_STDCALL CreateInstanceEx(IUnknown* context, IUnknown* outer, const IID& iid,
                                        void** out) override;
    HRESULT QX_STDCALL CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
    HRESULT QX_STDCALL LockServer(BOOL lock) override;

    // Slot 5 of the primary table; a class object has no destroying operation.
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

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
