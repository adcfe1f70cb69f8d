// A byte array over another that remembers what it overwrites, so that a
// change which fails halfway can put the bytes back exactly as they were:
// a command that fails leaves the file as it was. Only bytes that existed
// when the array was wrapped are kept, each at most once, and only when
// first overwritten (or cut off); bytes appended past the old end need no
// copy, as restoring cuts them off again. A change that writes mostly new
// sectors (a stream written beside the old one) so keeps little. A host that
// makes many changes through one array (a mount serving for hours) calls Keep
// between them, so that what is kept is never more than one change's.
#pragma once

#include <vector>

#include "hostkit/hostkit.h"
#include "qx/interface_ref.h"
#include "qx/lockbytes.h"

namespace qxhost {

class RestorableLockBytes final
    : public SingleInterfaceObject<RestorableLockBytes, qx::ILockBytes> {
public:
    // Wraps inner (one reference taken); null when memory is short.
    static RestorableLockBytes* Over(qx::ILockBytes* inner);

    qx::HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                  qx::ULONG* read) override;
    // Keeps the old bytes first; when they cannot be kept, nothing is written.
    qx::HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) override;
    qx::HRESULT QX_STDCALL Flush() override { return inner_->Flush(); }
    qx::HRESULT QX_STDCALL SetSize(uint64_t size) override;
    qx::HRESULT QX_STDCALL LockRegion(uint64_t offset, uint64_t count, uint32_t type) override {
        return inner_->LockRegion(offset, count, type);
    }
    qx::HRESULT QX_STDCALL UnlockRegion(uint64_t offset, uint64_t count, uint32_t type) override {
        return inner_->UnlockRegion(offset, count, type);
    }
    qx::HRESULT QX_STDCALL Stat(qx::STATSTG* stat, uint32_t flag) override {
        return inner_->Stat(stat, flag);
    }

    // Writes every kept byte back and gives the array its old size again.
    qx::HRESULT Restore();
    // The change stands: what was kept is dropped, the bytes as they are now
    // are what a later Restore puts back, and the last failure is forgotten.
    void Keep();
    // Bytes kept so far.
    uint64_t KeptBytes() const { return keptBytes_; }
    // The last failure of the array beneath since the last Keep (S_OK when
    // none): what a caller that reports only "out of memory" for a failed
    // growth ran into.
    qx::HRESULT LastFailure() const { return lastFailure_; }

private:
    friend class SingleInterfaceObject<RestorableLockBytes, qx::ILockBytes>;
    explicit RestorableLockBytes(qx::ILockBytes* inner, uint64_t size)
        : inner_(inner), originalSize_(size), size_(size) {}
    ~RestorableLockBytes() = default;
    // Keeps the old bytes of [offset, offset + count) not kept yet.
    qx::HRESULT Preserve(uint64_t offset, uint64_t count);
    qx::HRESULT Noted(qx::HRESULT hr);

    // The unit old bytes are kept in: one small sector.
    static constexpr uint64_t BLOCK = 512;

    qx::InterfaceRef<qx::ILockBytes> inner_;
    uint64_t originalSize_;  // at the last Keep, or when wrapped
    uint64_t size_;          // now, as the writes and resizes made it
    qx::HRESULT lastFailure_ = qx::S_OK;
    // Whether each block of the array as it was is kept, a bit a block, and
    // the blocks kept, in the order of their copies in kept_ (BLOCK bytes
    // each, the last block's cut short by the old end unused): a block
    // costs no heap block of its own, and a session that changes a few
    // sectors takes a few blocks in all.
    std::vector<uint64_t> keptBits_;
    std::vector<uint64_t> keptBlocks_;
    std::vector<uint8_t> kept_;
    uint64_t keptBytes_ = 0;  // of the array as it was, in kept_
};

}  // namespace qxhost
