// The part every byte array of the host kit shares: one interface
// (ILockBytes) with its reference count, no region locks (a compound file
// opened by one process needs none), and the transfers over one contiguous
// block of bytes that a subclass provides and grows. The object deletes itself
// when the last reference goes.
#pragma once

#include "hostkit/hostkit.h"
#include "qx/lockbytes.h"

namespace qxhost {

// The standard answer of a byte array that does not lock regions.
constexpr qx::HRESULT STG_E_INVALIDFUNCTION = static_cast<qx::HRESULT>(0x80030001u);
// A write or resize of a byte array opened for reading only.
constexpr qx::HRESULT STG_E_ACCESSDENIED = static_cast<qx::HRESULT>(0x80030005u);

// What Stat answers for a byte array of this size.
qx::HRESULT StatOfSize(qx::STATSTG* stat, uint64_t size);

// The length a disk file grows to when it must hold needed bytes: half again
// its length, so that a file written a sector at a time is resized rarely,
// but never more than 64 MiB ahead, as growth takes real disk space (a file
// of gigabytes that gains a stream does not set aside half its size again);
// in whole MiB.
uint64_t GrownFileLength(uint64_t current, uint64_t needed);

class HostLockBytes : public SingleInterfaceObject<HostLockBytes, qx::ILockBytes> {
public:
    qx::HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                  qx::ULONG* read) override;
    qx::HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) override;
    qx::HRESULT QX_STDCALL SetSize(uint64_t size) override;
    qx::HRESULT QX_STDCALL LockRegion(uint64_t, uint64_t, uint32_t) override {
        return STG_E_INVALIDFUNCTION;
    }
    qx::HRESULT QX_STDCALL UnlockRegion(uint64_t, uint64_t, uint32_t) override {
        return STG_E_INVALIDFUNCTION;
    }
    qx::HRESULT QX_STDCALL Stat(qx::STATSTG* stat, uint32_t flag) override;

    // The logical bytes, valid until the next write or resize.
    const uint8_t* Data() const { return Bytes(); }
    uint64_t Size() const { return size_; }

protected:
    friend class SingleInterfaceObject<HostLockBytes, qx::ILockBytes>;
    explicit HostLockBytes(uint64_t size) : size_(size) {}
    // Virtual: the last Release deletes through this base.
    virtual ~HostLockBytes() = default;

    // The block holding the bytes; null while it is empty, or when a mapping
    // was lost (then every transfer is refused rather than touching it).
    virtual uint8_t* Bytes() const = 0;
    virtual bool Writable() const = 0;
    // Makes the block hold at least size bytes. Invariant the subclass keeps:
    // the bytes of the block past the logical size are zero, so growing the
    // logical size never exposes old contents.
    virtual qx::HRESULT Reserve(uint64_t size) = 0;

private:
    bool Usable() const { return size_ == 0 || Bytes(); }
    qx::HRESULT Extend(uint64_t size);

    uint64_t size_;
};

}  // namespace qxhost
