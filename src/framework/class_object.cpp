#include "framework/class_object.h"

namespace qx {

HRESULT ClassObject::CreateInstanceEx(IUnknown* context, IUnknown* outer, const IID& iid,
                                      void** out) {
    return creator_(context, outer, iid, out);
}

HRESULT ClassObject::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
    return creator_(nullptr, outer, iid, out);
}

// The library counts neither locks nor live objects.
HRESULT ClassObject::LockServer(BOOL) {
    return S_OK;
}

HRESULT ClassObject::Initialize(IUnknown*, IUnknown* outer) {
    return outer ? E_INVALIDARG : S_OK;
}

void* ClassObject::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IClassFactoryEx)) return static_cast<IClassFactoryEx*>(this);
    if (IsEqualGuid(iid, IID_IClassFactory)) return static_cast<IClassFactory*>(this);
    return nullptr;
}

// A class object is created with a null context and a null outer.
HRESULT ClassObject::CreateWith(InstanceCreator creator, const IID& iid, void** out) {
    return CreateObject<ClassObject>(nullptr, nullptr, iid, out, creator);
}

}  // namespace qx
