// What a host writes around the services again and again: creating objects
// through the factory, setting bag properties, opening the stream chain.
#include <utility>

#include "hostkit/hostkit.h"

namespace qxhost {

using qx::InterfaceRef;

// Wraps the service calls a host repeats, most of them reporting failure as an HRESULT. Objects
// come from the context's factory service, and a property travels as a tagged PROPVARIANT through
// one shared setter that asks the object for its bag. Opening a stream builds on both: create it,
// give it the file system, then open the path; lock bytes are attached to a stream afterwards.
// Intermediate references sit in InterfaceRef locals, so early returns need no cleanup.
HRESULT CreateObject(qx::IHostContext* context, const qx::CLSID& clsid, const qx::IID& iid,
                     void** out) {
    // Tested ahead of context, so that a null context still leaves *out null.
    if (!out) return qx::E_INVALIDARG;
    *out = nullptr;
    if (!context) return qx::E_INVALIDARG;
    InterfaceRef<qx::IUnknown> service;
    HRESULT hr = context->GetService(qx::SERVICE_OBJECT_FACTORY, service.Put());
    if (qx::Failed(hr)) return hr;
    InterfaceRef<qx::IHostObjectFactory> factory;
    hr = qx::QueryInto(service.Get(), qx::IID_IHostObjectFactory, factory);
    if (qx::Failed(hr)) return hr;
    return factory->CreateObject(context, clsid, nullptr, iid, out);
}

namespace {

HRESULT SetValue(qx::IUnknown* object, const qx::GUID& key, const qx::PROPVARIANT& value) {
    InterfaceRef<qx::IHostPropertyBag> bag;
    const HRESULT hr = qx::QueryInto(object, qx::IID_IHostPropertyBag, bag);
    if (qx::Failed(hr)) return hr;
    return bag->SetProperty(key, &value);
}

// Nothing checks that kind agrees with Text; the two OpenFileStream overloads keep them paired.
template <class Text>
HRESULT OpenStreamOn(qx::IHostContext* context, qx::IFileSystem* fileSystem, const Text* path,
                     uint32_t kind, uint32_t mode, InterfaceRef<qx::IFileStream>& stream) {
    // Emptied first: a failure in any later step leaves the caller no stream, not its earlier one.
    stream.Reset();
    InterfaceRef<qx::IFileStream> created;
    HRESULT hr = CreateLibraryObject(context, qx::CLSID_FileStream, created);
    if (qx::Failed(hr)) return hr;
    // Has to precede Open, whose record carries the path and its kind but no file system.
    hr = SetInterfaceProperty(created.Get(), qx::PROP_FILE_SYSTEM, fileSystem);
    if (qx::Failed(hr)) return hr;
    InterfaceRef<qx::IFileStreamOpen> opener;
    hr = Query(created.Get(), opener);
    if (qx::Failed(hr)) return hr;
    const qx::PathRecord record = {kind, 0, path};
    hr = opener->Open(&record, mode);
    if (qx::Failed(hr)) return hr;
    // Reached only once Open has succeeded, so a created but unopened stream never gets out.
    stream = std::move(created);
    return qx::S_OK;
}

}  // namespace

HRESULT SetInterfaceProperty(qx::IUnknown* object, const qx::GUID& key, qx::IUnknown* value) {
    qx::PROPVARIANT v = {};
    v.vt = qx::VT_UNKNOWN;
    // Borrowed: no reference is added or released here.
    v.punkVal = value;
    return SetValue(object, key, v);
}

HRESULT SetTextProperty(qx::IUnknown* object, const qx::GUID& key, const char* text) {
    qx::PROPVARIANT v = {};
    v.vt = qx::VT_LPSTR;
    v.pszVal = const_cast<char*>(text);
    return SetValue(object, key, v);
}

HRESULT SetTextProperty(qx::IUnknown* object, const qx::GUID& key, const char16_t* text) {
    qx::PROPVARIANT v = {};
    v.vt = qx::VT_LPWSTR;
    v.pwszVal = const_cast<char16_t*>(text);
    return SetValue(object, key, v);
}

HRESULT SetUInt32Property(qx::IUnknown* object, const qx::GUID& key, uint32_t value) {
    qx::PROPVARIANT v = {};
    v.vt = qx::VT_UI4;
    v.ulVal = value;
    return SetValue(object, key, v);
}

// Null covers both a missing bag and a failed lookup. The value is not copied, and the local bag
// reference ends on return, so nothing here keeps the value alive.
const qx::PROPVARIANT* GetProperty(qx::IUnknown* object, const qx::GUID& key) {
    InterfaceRef<qx::IHostPropertyBag> bag;
    if (qx::Failed(qx::QueryInto(object, qx::IID_IHostPropertyBag, bag))) return nullptr;
    const qx::PROPVARIANT* value = nullptr;
    if (qx::Failed(bag->GetProperty(key, &value))) return nullptr;
    return value;
}

HRESULT OpenFileStream(qx::IHostContext* context, qx::IFileSystem* fileSystem, const char* path,
                       uint32_t mode, InterfaceRef<qx::IFileStream>& stream) {
    return OpenStreamOn(context, fileSystem, path, qx::PATH_KIND_MULTIBYTE, mode, stream);
}

HRESULT OpenFileStream(qx::IHostContext* context, qx::IFileSystem* fileSystem, const char16_t* path,
                       uint32_t mode, InterfaceRef<qx::IFileStream>& stream) {
    return OpenStreamOn(context, fileSystem, path, qx::PATH_KIND_WIDE, mode, stream);
}

HRESULT CreateLockBytes(qx::IHostContext* context, qx::IFileStream* stream,
                        InterfaceRef<qx::ILockBytes>& bytes, bool exactSize) {
    bytes.Reset();
    InterfaceRef<qx::IFileLockBytes> created;
    HRESULT hr = CreateLibraryObject(context, qx::CLSID_FileLockBytes, created);
    if (qx::Failed(hr)) return hr;
    // When false the property is left unset, not set to 0.
    if (exactSize) {
        hr = SetUInt32Property(created.Get(), qx::PROP_EXACT_SIZE, 1);
        if (qx::Failed(hr)) return hr;
    }
    hr = created->AttachStream(stream);
    if (qx::Failed(hr)) return hr;
    // bytes is filled only here, after the stream is attached; every earlier failure leaves it
    // empty.
    return Query(created.Get(), bytes);
}

}  // namespace qxhost
