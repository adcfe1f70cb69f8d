// The host binding every stream and byte-array object of this layer shares:
// the object aggregates a companion the host builds, and reaches its file
// system and path as properties of the companion's bag.
#pragma once

#include "framework/com_object.h"
#include "framework/result.h"
#include "qx/filesystem.h"
#include "qx/host.h"
#include "qx/interface_ref.h"

namespace qx {

// Refuses an outer and a missing context, asks the context for the object
// factory and has it build the companion with `self` as the controlling outer.
// On success *companion receives the companion's inner IUnknown with one
// count; on any failure it is left as it was and every host object obtained
// is released.
HRESULT BindCompanion(IUnknown* context, IUnknown* outer, IUnknown* self, IUnknown** companion);

// One key of the companion's bag as a stream holds it. The companion reference
// is counted and keeps the bag alive; the bag pointer carries no count, since
// a count on an interface of the aggregated companion is a count on the stream
// itself, which would then never reach zero.
struct PropertyReference {
    const GUID* key = nullptr;
    IUnknown* companion = nullptr;
    IHostPropertyBag* bag = nullptr;

    // Caches `self`'s bag (reached through the companion) for `key`; the
    // pointers stay null when the object offers no bag.
    void Bind(IUnknown* self, IUnknown* boundCompanion, const GUID& propertyKey);
    void Unbind();

    // Null when there is no bag or no value.
    const PROPVARIANT* Get() const;
    HRESULT Set(const PROPVARIANT& value) const;
};

// The file system the bag of `self` names (PROP_FILE_SYSTEM, an interface
// value offering IFileSystem): E_INVALIDARG without a bag or such a value, a
// failure of the bag unchanged.
HRESULT FileSystemFromBag(IUnknown* self, InterfaceRef<IFileSystem>& fileSystem);

// An object bound to a host companion: QueryInterface answers the class's own
// interfaces (Derived::InterfaceFor) and hands every other identifier to the
// companion, whose answer is returned unchanged.
template <class Derived, class Primary, class... Secondary>
class HostBoundObject : public ComObject<Derived, Primary, Secondary...> {
    using Base = ComObject<Derived, Primary, Secondary...>;

public:
    HRESULT QX_STDCALL QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        if (IsEqualGuid(iid, IID_IUnknown) || static_cast<Derived*>(this)->InterfaceFor(iid))
            return Base::QueryInterface(iid, out);
        if (companion_) return companion_->QueryInterface(iid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }

protected:
    // Initialize runs once, in the creator; a second call through the table
    // finds the object bound and changes nothing.
    HRESULT BindToHost(IUnknown* context, IUnknown* outer) {
        QX_RETURN_IF(outer, E_INVALIDARG);
        QX_RETURN_IF(companion_, E_UNEXPECTED);
        return BindCompanion(context, outer, this->Identity(), &companion_);
    }

    // The start of every destroying operation: the count is held at 1 while
    // the object takes itself apart, so that a host call that counts through
    // the companion cannot destroy it a second time.
    void BeginDestroy() { this->refCount_ = 1; }

    void ReleaseCompanion() {
        IUnknown* companion = companion_;
        companion_ = nullptr;
        if (companion) companion->Release();
    }

    IUnknown* companion_ = nullptr;
};

}  // namespace qx
