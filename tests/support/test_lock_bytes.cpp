#include "support/test_lock_bytes.h"

namespace qxtest {

qx::HRESULT TestLockBytes::QueryInterface(const qx::IID& iid, void** out) {
    if (!out) return qx::E_INVALIDARG;
    if (qx::IsEqualGuid(iid, qx::IID_IUnknown) || qx::IsEqualGuid(iid, qx::IID_ILockBytes)) {
        *out = static_cast<qx::ILockBytes*>(this);
        AddRef();
        return qx::S_OK;
    }
    *out = nullptr;
    return qx::E_NOINTERFACE;
}

qx::ULONG TestLockBytes::AddRef() {
    return static_cast<qx::ULONG>(++references_);
}
qx::ULONG TestLockBytes::Release() {
    return static_cast<qx::ULONG>(--references_);
}

qx::HRESULT TestLockBytes::Flush() {
    return qx::S_OK;
}

qx::HRESULT TestLockBytes::LockRegion(uint64_t, uint64_t, uint32_t) {
    return qx::STG_E_UNIMPLEMENTEDFUNCTION;
}
qx::HRESULT TestLockBytes::UnlockRegion(uint64_t, uint64_t, uint32_t) {
    return qx::STG_E_UNIMPLEMENTEDFUNCTION;
}

}  // namespace qxtest
