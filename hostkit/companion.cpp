// The companion every stream object aggregates: an in-memory property bag.
//
// Aggregation: the companion has two faces. Its inner IUnknown is
// non-delegating: it owns the companion's own count and answers IUnknown with
// itself. The bag is the face the outer object exposes: its QueryInterface,
// AddRef and Release go to the controlling object (the outer when aggregated,
// the inner otherwise), so identity and counts stay the outer's.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"

namespace qxhost {

namespace {

using qx::IsEqualGuid;
using qx::IUnknown;
using qx::PROPVARIANT;

// One stored value with the storage its pointers refer to. Entries are kept
// behind unique_ptr so that setting one key never moves another's value.
struct StoredProperty {
    qx::GUID key;
    PROPVARIANT value;
    std::string narrow;
    std::u16string wide;
};

void ReleaseHeldInterface(StoredProperty& property) {
    if (property.value.vt == qx::VT_UNKNOWN && property.value.punkVal)
        property.value.punkVal->Release();
}

// Copies a value the way the bag keeps it: texts into its own strings (a null
// text stays null), an interface value with a count of its own.
std::unique_ptr<StoredProperty> CopyValue(const qx::GUID& key, const PROPVARIANT& value) {
    auto stored = std::make_unique<StoredProperty>();
    stored->key = key;
    stored->value = value;
    switch (value.vt) {
    case qx::VT_LPSTR:
        if (value.pszVal) {
            stored->narrow.assign(value.pszVal);
            stored->value.pszVal = stored->narrow.data();
        }
        break;
    case qx::VT_LPWSTR:
        if (value.pwszVal) {
            stored->wide.assign(value.pwszVal);
            stored->value.pwszVal = stored->wide.data();
        }
        break;
    case qx::VT_UNKNOWN:
        if (value.punkVal) value.punkVal->AddRef();
        break;
    default:
        break;
    }
    return stored;
}

class Companion;
void DestroyCompanion(Companion* companion);

// The non-delegating face; its count owns the companion.
class CompanionInner final : public IUnknown {
public:
    explicit CompanionInner(Companion* companion) : companion_(companion) {}
    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override;
    qx::ULONG QX_STDCALL AddRef() override { return ++references_; }
    qx::ULONG QX_STDCALL Release() override {
        const qx::ULONG left = --references_;
        if (left == 0) DestroyCompanion(companion_);
        return left;
    }

private:
    qx::ULONG references_ = 1;
    Companion* companion_;
};

class Companion final : public qx::IHostPropertyBag {
public:
    explicit Companion(IUnknown* outer) : inner_(this), controlling_(outer ? outer : &inner_) {}
    ~Companion() {
        for (auto& property : properties_) ReleaseHeldInterface(*property);
    }

    IUnknown* Inner() { return &inner_; }

    // The delegating face.
    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override {
        return controlling_->QueryInterface(iid, out);
    }
    qx::ULONG QX_STDCALL AddRef() override { return controlling_->AddRef(); }
    qx::ULONG QX_STDCALL Release() override { return controlling_->Release(); }

    HRESULT QX_STDCALL SetProperty(const qx::GUID& key, const PROPVARIANT* value) override {
        if (!value) return qx::E_INVALIDARG;
        // The copy is made before the old value goes: the new value may point
        // into the old one's storage.
        std::unique_ptr<StoredProperty> copy;
        if (value->vt != qx::VT_EMPTY) copy = CopyValue(key, *value);
        for (auto it = properties_.begin(); it != properties_.end(); ++it) {
            if (!IsEqualGuid((*it)->key, key)) continue;
            ReleaseHeldInterface(**it);
            if (copy)
                *it = std::move(copy);
            else
                properties_.erase(it);
            return qx::S_OK;
        }
        if (copy) properties_.push_back(std::move(copy));
        return qx::S_OK;
    }

    HRESULT QX_STDCALL GetProperty(const qx::GUID& key, const PROPVARIANT** value) override {
        if (!value) return qx::E_INVALIDARG;
        *value = nullptr;
        for (const auto& property : properties_) {
            if (!IsEqualGuid(property->key, key)) continue;
            *value = &property->value;
            return qx::S_OK;
        }
        return qx::HR_NOT_FOUND;
    }

private:
    CompanionInner inner_;
    IUnknown* controlling_;  // not counted: the outer owns the companion, not the reverse
    std::vector<std::unique_ptr<StoredProperty>> properties_;
};

void DestroyCompanion(Companion* companion) {
    delete companion;
}

HRESULT CompanionInner::QueryInterface(const qx::IID& iid, void** out) {
    if (!out) return qx::E_INVALIDARG;
    if (IsEqualGuid(iid, qx::IID_IUnknown)) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return qx::S_OK;
    }
    if (IsEqualGuid(iid, qx::IID_IHostPropertyBag)) {
        *out = static_cast<qx::IHostPropertyBag*>(companion_);
        companion_->AddRef();  // counts on the controlling object
        return qx::S_OK;
    }
    *out = nullptr;
    return qx::E_NOINTERFACE;
}

}  // namespace

HRESULT CreateCompanion(IUnknown* outer, const qx::IID& iid, void** out) {
    if (!out) return qx::E_INVALIDARG;
    *out = nullptr;
    if (outer && !IsEqualGuid(iid, qx::IID_IUnknown)) return qx::E_INVALIDARG;
    Companion* companion = new Companion(outer);
    // The inner face holds the one creation count; the query adds the caller's.
    const HRESULT answered = companion->Inner()->QueryInterface(iid, out);
    companion->Inner()->Release();
    return answered;
}

}  // namespace qxhost
