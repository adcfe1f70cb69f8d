// FileLockBytes: the ILockBytes byte array over an attached IFileStream,
// through which the compound file engine reads and writes a file.
//
// Size policy: by default the object tracks a logical size of its own (reads
// stop at it, writes extend it) and grows the stream by half again as much as
// asked, so a byte array growing sector by sector extends the file only a
// logarithmic number of times. PROP_EXACT_SIZE (VT_UI4, non-zero) in the bag
// when the stream is attached selects the stream's own size instead.
#pragma once

#include "adapters/host_binding.h"
#include "qx/lockbytes.h"
#include "qx/stream.h"

namespace qx {

class FileLockBytes final : public HostBoundObject<FileLockBytes, IFileLockBytes, ILockBytes> {
public:
    FileLockBytes() = default;
    ~FileLockBytes();

    // IFileLockBytes
    HRESULT QX_STDCALL AttachStream(IFileStream* stream) override;
    // Own operations: slots 4 and 5 of the primary table. They are declared
    // before the overriders of ILockBytes, which the compiler also lists in
    // the primary table, in declaration order, after them.
    virtual void QX_STDCALL Destroy(BOOL freeMemory);
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    // ILockBytes
    HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) override;
    HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, ULONG count,
                               ULONG* written) override;
    HRESULT QX_STDCALL Flush() override;
    HRESULT QX_STDCALL SetSize(uint64_t size) override;
    HRESULT QX_STDCALL LockRegion(uint64_t offset, uint64_t count, uint32_t lockType) override;
    HRESULT QX_STDCALL UnlockRegion(uint64_t offset, uint64_t count, uint32_t lockType) override;
    HRESULT QX_STDCALL Stat(STATSTG* stat, uint32_t flag) override;

    void* InterfaceFor(const IID& iid);

private:
    bool Tracked() const { return exactSize_ == 0; }
    HRESULT SeekTo(uint64_t offset);
    uint32_t ReadExactSizeProperty();

    uint64_t logicalSize_ = 0;
    IFileStream* stream_ = nullptr;  // counted
    uint32_t exactSize_ = 0;
};

}  // namespace qx
