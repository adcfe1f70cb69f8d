/*
 * Ties an object to its host. BindCompanion has the host's object factory build a companion around
 * the object, and the other functions then reach the host's properties by querying the object
 * itself for its property bag. A PropertyReference must be bound before use and unbound to give
 * back its count on the companion.
 */
#include "adapters/host_binding.h"

#include "framework/result.h"
#include "qx/interface_ref.h"

namespace qx {

HRESULT BindCompanion(IUnknown* context, IUnknown* outer, IUnknown* self, IUnknown** companion) {
    QX_RETURN_IF(outer, E_INVALIDARG);
    QX_RETURN_IF(!context, E_INVALIDARG);
    // The context is an IHostContext by contract and is called as one.
    IHostContext* host = static_cast<IHostContext*>(context);
    InterfaceRef<IUnknown> service;
    const HRESULT served = host->GetService(SERVICE_OBJECT_FACTORY, service.Put());
    QX_RETURN_IF_FAILED(served);
    InterfaceRef<IHostObjectFactory> factory;
    if (Failed(QueryInto(service.Get(), IID_IHostObjectFactory, factory)) || !factory)
        return E_INVALIDARG;
    InterfaceRef<IUnknown> built;
    QX_RETURN_IF_FAILED(
        factory->CreateObject(context, HOST_COMPANION_CLASS, self, IID_IUnknown, built.PutVoid()));
    // A factory that succeeds without an object counts as a failure, so S_OK means the caller owns
    // one reference; on failure *companion is untouched.
    QX_RETURN_IF(!built, E_UNEXPECTED);
    *companion = built.Detach();
    return S_OK;
}

HRESULT FileSystemFromBag(IUnknown* self, InterfaceRef<IFileSystem>& fileSystem) {
    InterfaceRef<IHostPropertyBag> bag;
    if (Failed(QueryInto(self, IID_IHostPropertyBag, bag)) || !bag) return E_INVALIDARG;
    const PROPVARIANT* value = nullptr;
    QX_RETURN_IF_FAILED(bag->GetProperty(PROP_FILE_SYSTEM, &value));
    // A missing, null or differently typed value gives E_INVALIDARG, while a failing GetProperty
    // keeps its own code.
    QX_RETURN_IF(!value || value->vt != VT_UNKNOWN || !value->punkVal, E_INVALIDARG);
    if (Failed(QueryInto(value->punkVal, IID_IFileSystem, fileSystem)) || !fileSystem)
        return E_INVALIDARG;
    return S_OK;
}

// Keeps the key's address, so the GUID must outlive the reference. A failed query is silent and
// leaves bag and companion as they were.
void PropertyReference::Bind(IUnknown* self, IUnknown* boundCompanion, const GUID& propertyKey) {
    key = &propertyKey;
    InterfaceRef<IHostPropertyBag> queried;
    if (Failed(QueryInto(self, IID_IHostPropertyBag, queried)) || !queried) return;
    InterfaceRef<IUnknown> inner;
    if (Failed(QueryInto(boundCompanion, IID_IUnknown, inner)) || !inner) return;
    bag = queried.Get();  // the holder's release below takes back the count on self
    companion = inner.Detach();
}

// Clears both fields before the release, so code run by it finds the reference unbound; a second
// call does nothing.
void PropertyReference::Unbind() {
    bag = nullptr;
    IUnknown* held = companion;
    companion = nullptr;
    if (held) held->Release();
}

const PROPVARIANT* PropertyReference::Get() const {
    if (!bag) return nullptr;
    const PROPVARIANT* value = nullptr;
    if (Failed(bag->GetProperty(*key, &value))) return nullptr;
    return value;
}

HRESULT PropertyReference::Set(const PROPVARIANT& value) const {
    return bag ? bag->SetProperty(*key, &value) : E_UNEXPECTED;
}

}  // namespace qx
