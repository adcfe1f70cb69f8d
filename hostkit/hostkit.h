// The QX reference host: the host services the library's stream and
// byte-array classes lean on, in a small C++17 library a real host can link or
// copy. It is not part of qx.dll / libqx.so.
//
//   HostContext     IHostContext; GetService(SERVICE_OBJECT_FACTORY) gives
//                   the object factory.
//   ObjectFactory   IHostObjectFactory; builds companions itself and creates
//                   every other class through the library's QXGetClassObject
//                   (given to the context: the loaded qx.dll / libqx.so, or a
//                   statically linked core).
//   Companion       the object every stream aggregates: IHostPropertyBag,
//                   in memory, keeping its own copies of texts and a count on
//                   interface values. Aggregated, its bag delegates identity
//                   and counts to the outer object.
//   MemoryItemSource  IItemSource over items held in memory.
//
// Typical use, reading a file through the whole chain:
//
//   qx::InterfaceRef<qx::IHostContext> host;
//   qxhost::CreateHostContext(QXGetClassObject, host.Put());
//   qx::InterfaceRef<qx::IFileSystem> disk;
//   qxhost::CreateLibraryObject(host.Get(), qx::CLSID_NativeFileSystem, disk);
//   qx::InterfaceRef<qx::IFileStream> stream;
//   qxhost::OpenFileStream(host.Get(), disk.Get(), u"C:\\data\\file.bin",
//                          qx::STREAM_MODE_INPUT, stream);
//   qx::InterfaceRef<qx::ILockBytes> bytes;
//   qxhost::CreateLockBytes(host.Get(), stream.Get(), bytes);
//
// Objects are reference counted without atomics, like the library's: one
// thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "qx/qx.h"

namespace qxhost {

using qx::HRESULT;

// The identifier of each interface, so that typed helpers need none.
template <class T>
struct InterfaceId;
#define QXHOST_INTERFACE_ID(T, iid)                      \
    template <>                                          \
    struct InterfaceId<qx::T> {                          \
        static constexpr const qx::IID& value = qx::iid; \
    }
QXHOST_INTERFACE_ID(IUnknown, IID_IUnknown);
QXHOST_INTERFACE_ID(IFileSystem, IID_IFileSystem);
QXHOST_INTERFACE_ID(IFileSystemEx, IID_IFileSystemEx);
QXHOST_INTERFACE_ID(IFileStream, IID_IFileStream);
QXHOST_INTERFACE_ID(IFileStreamControl, IID_IFileStreamControl);
QXHOST_INTERFACE_ID(IFileStreamOpen, IID_IFileStreamOpen);
QXHOST_INTERFACE_ID(IFileLockBytes, IID_IFileLockBytes);
QXHOST_INTERFACE_ID(ILockBytes, IID_ILockBytes);
QXHOST_INTERFACE_ID(IHostContext, IID_IHostContext);
QXHOST_INTERFACE_ID(IHostObjectFactory, IID_IHostObjectFactory);
QXHOST_INTERFACE_ID(IHostPropertyBag, IID_IHostPropertyBag);
QXHOST_INTERFACE_ID(IItemSource, IID_IItemSource);
#undef QXHOST_INTERFACE_ID

// A host object offering one interface (and IUnknown), counted without
// atomics; the last Release deletes the Derived object.
template <class Derived, class Interface>
class SingleInterfaceObject : public Interface {
public:
    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override {
        if (!out) return qx::E_INVALIDARG;
        if (qx::IsEqualGuid(iid, qx::IID_IUnknown) ||
            qx::IsEqualGuid(iid, InterfaceId<Interface>::value)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return qx::S_OK;
        }
        *out = nullptr;
        return qx::E_NOINTERFACE;
    }
    qx::ULONG QX_STDCALL AddRef() override { return ++references_; }
    qx::ULONG QX_STDCALL Release() override {
        const qx::ULONG left = --references_;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    SingleInterfaceObject() = default;
    ~SingleInterfaceObject() = default;

private:
    qx::ULONG references_ = 1;
};

// --- The services --------------------------------------------------------

// A host context whose factory creates library classes through
// `getClassObject`. Unknown services give E_NOINTERFACE.
HRESULT CreateHostContext(QXGetClassObjectFn getClassObject, qx::IHostContext** context);

// A companion with an empty property bag. With a non-null outer the interface
// asked for must be IUnknown (else E_INVALIDARG) and the answer is the
// companion's inner IUnknown; its bag then counts on and answers for the outer.
HRESULT CreateCompanion(qx::IUnknown* outer, const qx::IID& iid, void** out);

// An IItemSource over byte strings in memory. It counts and records its
// calls, so a test can see exactly how often and for what a stream went to
// the source, and it can fail chosen calls.
class MemoryItemSource final : public SingleInterfaceObject<MemoryItemSource, qx::IItemSource> {
public:
    static qx::InterfaceRef<MemoryItemSource> Create();

    // Appends an item and returns its number (0, 1, ...).
    uint32_t AddItem(std::vector<uint8_t> bytes);
    // The next `count` CopyItemTo calls fail with `failure` (E_FAIL by
    // default), each after writing the item's first `writtenFirst` bytes, as
    // a source that breaks off halfway does.
    void FailCopies(uint32_t count, HRESULT failure = qx::E_FAIL, uint32_t writtenFirst = 0);
    // The `nth` ReadItemAt call from now (1 = the next) fails with `failure`
    // and delivers nothing.
    void FailReadCall(uint32_t nth, HRESULT failure = qx::E_FAIL);

    // One ReadItemAt call as it was asked.
    struct ReadRequest {
        uint32_t item;
        uint32_t offset;
        uint32_t count;
        bool operator==(const ReadRequest& other) const {
            return item == other.item && offset == other.offset && count == other.count;
        }
    };

    uint32_t ReadCalls() const { return readCalls_; }
    uint32_t CopyCalls() const { return copyCalls_; }
    const std::vector<ReadRequest>& Reads() const { return reads_; }
    uint32_t Calls() const { return readCalls_ + copyCalls_; }

    HRESULT QX_STDCALL GetItemCount(uint32_t* count) override;
    HRESULT QX_STDCALL GetItemSize(uint32_t item, uint32_t* size) override;
    HRESULT QX_STDCALL ReadItemAt(uint32_t item, uint32_t offset, void* buffer, uint32_t count,
                                  uint32_t* read) override;
    HRESULT QX_STDCALL CopyItemTo(uint32_t item, qx::IFileStream** stream) override;

private:
    friend class SingleInterfaceObject<MemoryItemSource, qx::IItemSource>;
    MemoryItemSource() = default;
    ~MemoryItemSource() = default;

    std::vector<std::vector<uint8_t>> items_;
    uint32_t readCalls_ = 0;
    uint32_t copyCalls_ = 0;
    uint32_t failingCopies_ = 0;
    HRESULT copyFailure_ = qx::E_FAIL;
    uint32_t copiedBeforeFailure_ = 0;
    uint32_t readsUntilFailure_ = 0;  // 0: none planned
    HRESULT readFailure_ = qx::E_FAIL;
    std::vector<ReadRequest> reads_;
};

// --- Conveniences a host needs around them ---------------------------------

// Creates an object of a library class (or a companion) through the context's
// factory, as the library's own classes do.
HRESULT CreateObject(qx::IHostContext* context, const qx::CLSID& clsid, const qx::IID& iid,
                     void** out);

// Typed forms: the interface identifier follows from the holder's type.
template <class T>
HRESULT CreateLibraryObject(qx::IHostContext* context, const qx::CLSID& clsid,
                            qx::InterfaceRef<T>& out) {
    return CreateObject(context, clsid, InterfaceId<T>::value, out.PutVoid());
}
template <class T>
HRESULT Query(qx::IUnknown* object, qx::InterfaceRef<T>& out) {
    return qx::QueryInto(object, InterfaceId<T>::value, out);
}

// Property values set through an object's bag (the object is queried for
// IHostPropertyBag: a stream object answers through its companion).
HRESULT SetInterfaceProperty(qx::IUnknown* object, const qx::GUID& key, qx::IUnknown* value);
HRESULT SetTextProperty(qx::IUnknown* object, const qx::GUID& key, const char* text);
HRESULT SetTextProperty(qx::IUnknown* object, const qx::GUID& key, const char16_t* text);
HRESULT SetUInt32Property(qx::IUnknown* object, const qx::GUID& key, uint32_t value);
// Null when the object has no bag or the key no value.
const qx::PROPVARIANT* GetProperty(qx::IUnknown* object, const qx::GUID& key);

// A FileStream over `path` of `fileSystem`, opened with `mode` (STREAM_MODE_*).
HRESULT OpenFileStream(qx::IHostContext* context, qx::IFileSystem* fileSystem, const char* path,
                       uint32_t mode, qx::InterfaceRef<qx::IFileStream>& stream);
HRESULT OpenFileStream(qx::IHostContext* context, qx::IFileSystem* fileSystem, const char16_t* path,
                       uint32_t mode, qx::InterfaceRef<qx::IFileStream>& stream);

// A FileLockBytes with `stream` attached; `exactSize` sets PROP_EXACT_SIZE first.
HRESULT CreateLockBytes(qx::IHostContext* context, qx::IFileStream* stream,
                        qx::InterfaceRef<qx::ILockBytes>& bytes, bool exactSize = false);

}  // namespace qxhost
