/*
 * Forwards each call to the attached byte array, or answers E_UNEXPECTED while there is none. Only
 * WriteAt adds anything: it records failures in a count that never goes back, so callers compare
 * two readings.
 */
#include "compound/write_monitor.h"

namespace qx {

void WriteMonitor::Attach(ILockBytes* lockBytes) {
    // Taken before the assignment drops the old reference, so attaching the same object again
    // cannot destroy it.
    if (lockBytes) lockBytes->AddRef();
    target_ = InterfaceRef<ILockBytes>(lockBytes);
}

HRESULT WriteMonitor::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (IsEqualGuid(iid, IID_IUnknown) || IsEqualGuid(iid, IID_ILockBytes)) {
        *out = static_cast<ILockBytes*>(this);
        // No AddRef is needed, as this object's lifetime is not counted.
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT WriteMonitor::ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) {
    if (!target_) return E_UNEXPECTED;
    return target_->ReadAt(offset, buffer, count, read);
}

HRESULT WriteMonitor::WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* written) {
    if (!target_) return E_UNEXPECTED;
    // A local count lets short writes be noticed even when the caller passes null for `written`.
    ULONG done = 0;
    const HRESULT hr = target_->WriteAt(offset, buffer, count, &done);
    if (written) *written = done;
    if (Failed(hr) || done != count) {
        ++failedWrites_;
        lastFailure_ = Failed(hr) ? hr : E_UNEXPECTED;
    }
    // A short write keeps its success status: 100 of 512 bytes with S_OK returns S_OK, and only
    // the failure count shows it.
    return hr;
}

HRESULT WriteMonitor::Flush() {
    return target_ ? target_->Flush() : E_UNEXPECTED;
}

HRESULT WriteMonitor::SetSize(uint64_t size) {
    return target_ ? target_->SetSize(size) : E_UNEXPECTED;
}

HRESULT WriteMonitor::LockRegion(uint64_t offset, uint64_t count, uint32_t lockType) {
    return target_ ? target_->LockRegion(offset, count, lockType) : E_UNEXPECTED;
}

HRESULT WriteMonitor::UnlockRegion(uint64_t offset, uint64_t count, uint32_t lockType) {
    return target_ ? target_->UnlockRegion(offset, count, lockType) : E_UNEXPECTED;
}

HRESULT WriteMonitor::Stat(STATSTG* stat, uint32_t flag) {
    return target_ ? target_->Stat(stat, flag) : E_UNEXPECTED;
}

}  // namespace qx
