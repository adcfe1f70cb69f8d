// What the two temporary streams (HeadBufferedStream, CopyOnWriteStream)
// share: the stream identity, the host context, the backing FileStream the
// stream creates through the host only when it needs a file, and the
// operations both implement alike (Initialize, Open, SetMode, Delete).
//
// Invariants:
//  1. The backing stream, once created, was opened on the path the bag names,
//     with STREAM_MODE_CREATE set: it is this object's own file, which the
//     final release deletes.
//  2. The backing file is opened for reading and writing whatever the stored
//     mode's access: the stream itself fills it (a copy, a flushed head) and
//     reads it back; the caller's access is enforced by the state word.
//  3. The context reference is counted from Initialize to the final release.
#pragma once

#include "adapters/file_stream.h"
#include "adapters/host_binding.h"
#include "qx/interface_ref.h"
#include "qx/stream.h"

namespace qx {

// The temporary streams keep 32-bit positions and sizes: a high part other
// than 0 is refused.
inline bool HighPartGiven(const uint32_t* high) {
    return high && *high != 0;
}

inline uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

class TempStreamBase {
public:
    // The destroying operation of the temporary streams: each class releases
    // what it holds in its own order (companion, Close, Delete, references).
    virtual void QX_STDCALL Destroy(BOOL freeMemory) = 0;

protected:
    TempStreamBase() = default;
    ~TempStreamBase() = default;

    // Keeps the context's IHostContext answer; E_INVALIDARG without one.
    HRESULT KeepContext(IUnknown* context);
    // The stream's identity from the bag of `self` and the record (Open's
    // steps after Close); no file is opened.
    HRESULT OpenIdentity(IUnknown* self, const PathRecord* record, uint32_t mode);
    HRESULT SetStoredMode(uint32_t mode);
    // Deletes the backing file and releases the backing stream; the state
    // word becomes STREAM_STATE_DELETED.
    HRESULT DeleteBacking();
    // Creates and opens the backing FileStream unless it exists.
    HRESULT CreateBacking();
    // Forgets a backing file whose content cannot be trusted (a copy that
    // failed halfway): the file is deleted, the next CreateBacking starts over
    // with an empty one. The state word is kept.
    void DropBacking();
    // Closes the backing file, keeping the backing stream.
    void CloseBacking();
    // The last step of the destroying operation: context and identity.
    void ReleaseHostReferences();

    IFileStreamControl* BackingControl(InterfaceRef<IFileStreamControl>& control) const;

    StreamIdentity identity_;
    InterfaceRef<IHostContext> context_;
    InterfaceRef<IFileStream> backing_;  // empty until created
};

// The shared part of the temporary streams' tables: the IFileStream primary,
// IFileStreamControl, IFileStreamOpen and the class's own interface `Own`, in
// that order, followed by TempStreamBase.
template <class Derived, class Own>
class TempStream : public HostBoundObject<Derived, IFileStream, IFileStreamControl, IFileStreamOpen,
                                          Own, TempStreamBase> {
public:
    // Own operation: slot 11 of the primary table, right after IFileStream's.
    // Declared before the overriders of the secondary interfaces, which the
    // compiler also lists in the primary table, after it.
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer) {
        QX_RETURN_IF(outer, E_INVALIDARG);
        QX_RETURN_IF(this->companion_, E_UNEXPECTED);
        QX_RETURN_IF_FAILED(this->KeepContext(context));
        QX_RETURN_IF_FAILED(this->BindToHost(context, outer));
        this->identity_.path.Bind(this->Identity(), this->companion_, PROP_FILE_PATH);
        this->identity_.secondaryName.Bind(this->Identity(), this->companion_, PROP_SECONDARY_NAME);
        return S_OK;
    }

    uint32_t QX_STDCALL GetState() override { return this->identity_.state; }

    // IFileStreamControl
    HRESULT QX_STDCALL SetMode(uint32_t mode) override { return this->SetStoredMode(mode); }
    HRESULT QX_STDCALL Delete() override { return this->DeleteBacking(); }
    HRESULT QX_STDCALL Rename(const PathRecord*) override { return E_NOTIMPL; }

    // IFileStreamOpen: stores the path and mode; the file comes when needed.
    HRESULT QX_STDCALL Open(const PathRecord* record, uint32_t mode) override {
        static_cast<Derived*>(this)->Close();
        return this->OpenIdentity(this->Identity(), record, mode);
    }

    void* InterfaceFor(const IID& iid) {
        if (IsEqualGuid(iid, IID_IFileStream)) return static_cast<IFileStream*>(this);
        if (IsEqualGuid(iid, IID_IFileStreamControl)) return static_cast<IFileStreamControl*>(this);
        if (IsEqualGuid(iid, IID_IFileStreamOpen)) return static_cast<IFileStreamOpen*>(this);
        if (IsEqualGuid(iid, Derived::OWN_IID)) return static_cast<Own*>(this);
        return nullptr;
    }

protected:
    // The destroying operation's common course around the class's own
    // release of what it holds.
    void TearDown() {
        this->BeginDestroy();
        this->ReleaseCompanion();
        static_cast<Derived*>(this)->Close();
        this->DeleteBacking();
    }
};

}  // namespace qx
