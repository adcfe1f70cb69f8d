// The byte array as the engine of a compound file system sees it: every call
// goes through to the host's ILockBytes, and failed or short writes are
// counted. The tree fix-ups report no failure of their own; the element
// operations compare the count before and after them to learn whether every
// link they wrote reached the byte array.
//
// The monitor lives inside its compound file system; AddRef and Release do
// not count, and the one reference on the host's byte array is the monitor's.
#pragma once

#include "qx/interface_ref.h"
#include "qx/lockbytes.h"

namespace qx {

class WriteMonitor : public ILockBytes {
public:
    WriteMonitor() = default;
    ~WriteMonitor() = default;
    WriteMonitor(const WriteMonitor&) = delete;
    WriteMonitor& operator=(const WriteMonitor&) = delete;

    // Holds `lockBytes` (one reference, taken here); null releases.
    void Attach(ILockBytes* lockBytes);
    ILockBytes* Target() const { return target_.Get(); }

    uint32_t FailedWrites() const { return failedWrites_; }
    // The status of the last failed write (E_UNEXPECTED for a short one).
    HRESULT LastFailure() const { return lastFailure_; }

    HRESULT QX_STDCALL QueryInterface(const IID& iid, void** out) override;
    ULONG QX_STDCALL AddRef() override { return 1; }
    ULONG QX_STDCALL Release() override { return 1; }
    HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) override;
    HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, ULONG count,
                               ULONG* written) override;
    HRESULT QX_STDCALL Flush() override;
    HRESULT QX_STDCALL SetSize(uint64_t size) override;
    HRESULT QX_STDCALL LockRegion(uint64_t offset, uint64_t count, uint32_t lockType) override;
    HRESULT QX_STDCALL UnlockRegion(uint64_t offset, uint64_t count, uint32_t lockType) override;
    HRESULT QX_STDCALL Stat(STATSTG* stat, uint32_t flag) override;

private:
    InterfaceRef<ILockBytes> target_;
    uint32_t failedWrites_ = 0;
    HRESULT lastFailure_ = S_OK;
};

}  // namespace qx
