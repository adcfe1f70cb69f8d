/*
 * Carries out reads, writes and resizes over one contiguous block that a subclass supplies.
 * WriteAt and SetSize grow through Extend, which raises the logical size only once Reserve has
 * succeeded, so a failed growth leaves it unchanged. That size, not the length of the block,
 * bounds reads and is what Stat reports.
 */
#include "hostkit/host_lock_bytes.h"

#include <cstring>

namespace qxhost {

namespace {

// How many of count bytes at offset lie inside an array of the given size.
qx::ULONG ReadableCount(uint64_t size, uint64_t offset, qx::ULONG count) {
    if (offset >= size) return 0;
    const uint64_t left = size - offset;
    // With 10 bytes, offset 8 and count 5 this gives 2; the check above keeps the subtraction from
    // wrapping.
    return left < count ? static_cast<qx::ULONG>(left) : count;
}

}  // namespace

qx::HRESULT HostLockBytes::ReadAt(uint64_t offset, void* buffer, qx::ULONG count, qx::ULONG* read) {
    if (!buffer && count) return qx::E_POINTER;
    if (!Usable()) return qx::E_OUTOFMEMORY;
    const qx::ULONG n = ReadableCount(size_, offset, count);
    if (n) std::memcpy(buffer, Bytes() + offset, n);
    if (read) *read = n;
    return qx::S_OK;
}

qx::HRESULT HostLockBytes::WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) {
    if (!buffer && count) return qx::E_POINTER;
    if (written) *written = 0;
    if (!Writable()) return STG_E_ACCESSDENIED;
    const uint64_t end = offset + count;
    // An offset near the top of the range wraps the sum; a small wrapped end would skip the growth
    // and copy outside the block.
    if (end < offset) return qx::E_INVALIDARG;
    if (end > size_) {
        const qx::HRESULT hr = Extend(end);
        if (qx::Failed(hr)) return hr;
    }
    if (!Usable()) return qx::E_OUTOFMEMORY;
    if (count) std::memcpy(Bytes() + offset, buffer, count);
    if (written) *written = count;
    return qx::S_OK;
}

qx::HRESULT HostLockBytes::SetSize(uint64_t size) {
    if (!Writable()) return STG_E_ACCESSDENIED;
    if (size > size_) return Extend(size);
    if (size < size_) {
        if (!Usable()) return qx::E_OUTOFMEMORY;
        // Clears the dropped tail, so that a later growth finds zeros there.
        std::memset(Bytes() + size, 0, static_cast<size_t>(size_ - size));
    }
    size_ = size;
    return qx::S_OK;
}

qx::HRESULT StatOfSize(qx::STATSTG* stat, uint64_t size) {
    if (!stat) return qx::E_POINTER;
    std::memset(stat, 0, sizeof(*stat));
    stat->type = qx::STGTY_LOCKBYTES;
    stat->size = size;
    return qx::S_OK;
}

uint64_t GrownFileLength(uint64_t current, uint64_t needed) {
    constexpr uint64_t GRANULE = 1u << 20, STEP_MOST = 64u << 20;
    const uint64_t half = current / 2;
    // From 200 MiB the step is 64 MiB, not 100, so needing 201 MiB gives 264 MiB.
    const uint64_t ahead = current + (half < STEP_MOST ? half : STEP_MOST);
    const uint64_t target = ahead > needed ? ahead : needed;
    return (target + GRANULE - 1) / GRANULE * GRANULE;
}

qx::HRESULT HostLockBytes::Stat(qx::STATSTG* stat, uint32_t) {
    return StatOfSize(stat, size_);
}

qx::HRESULT HostLockBytes::Extend(uint64_t size) {
    const qx::HRESULT hr = Reserve(size);
    if (qx::Failed(hr)) return hr;
    size_ = size;
    return qx::S_OK;
}

}  // namespace qxhost
