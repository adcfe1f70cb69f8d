// What the byte arrays of the tests share: the ILockBytes identity, reference
// counts that only count (the object lives as long as the test keeps it, and
// tests can check that every reference taken was given back), no region
// locks and nothing to flush.
#pragma once

#include "qx/lockbytes.h"

namespace qxtest {

class TestLockBytes : public qx::ILockBytes {
public:
    // References held by others (AddRef minus Release).
    int References() const { return references_; }

    qx::HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override;
    qx::ULONG QX_STDCALL AddRef() override;
    qx::ULONG QX_STDCALL Release() override;
    qx::HRESULT QX_STDCALL Flush() override;
    qx::HRESULT QX_STDCALL LockRegion(uint64_t, uint64_t, uint32_t) override;
    qx::HRESULT QX_STDCALL UnlockRegion(uint64_t, uint64_t, uint32_t) override;

private:
    int references_ = 0;
};

}  // namespace qxtest
