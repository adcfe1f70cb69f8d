/*
 * Serves reads and writes from a vector while a list of planned faults decides which calls fail or
 * move fewer bytes. Each of the four operations passes through Enter first, which counts the call
 * and looks up its fault, so failed calls count too. Shortening affects ReadAt and WriteAt only;
 * SetSize and Stat act on failing faults alone.
 */
#include "support/memory_lock_bytes.h"

#include <string.h>

#include <algorithm>

#include "support/memory_size.h"

namespace qxtest {

using qx::HRESULT;
using qx::ULONG;

void MemoryLockBytes::FailCall(LockBytesCall kind, int nth, HRESULT status, bool andLater) {
    faults_.push_back(Fault{kind, nth, true, status, 0, andLater});
}

void MemoryLockBytes::ShortenCall(LockBytesCall kind, int nth, uint32_t count, bool andLater) {
    faults_.push_back(Fault{kind, nth, false, qx::S_OK, count, andLater});
}

void MemoryLockBytes::Restart(const uint8_t* content, size_t size) {
    bytes.assign(content, content + size);
    faults_.clear();
    for (int& calls : calls_) calls = 0;
    claimsSize_ = false;
    claimedSize_ = 0;
}

void MemoryLockBytes::ClaimSize(uint64_t size) {
    claimsSize_ = true;
    claimedSize_ = size;
}

// The first match in the order of planning wins. A fault with nth 3 and andLater hits calls 3, 4
// and onwards. The pointer refers into faults_, so it is good only until that list changes.
const MemoryLockBytes::Fault* MemoryLockBytes::Enter(LockBytesCall kind) {
    const int nth = ++calls_[Index(kind)];
    for (const Fault& fault : faults_) {
        if (fault.kind == kind && (fault.nth == nth || (fault.andLater && nth > fault.nth)))
            return &fault;
    }
    return nullptr;
}

HRESULT MemoryLockBytes::ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) {
    const Fault* fault = Enter(LockBytesCall::ReadAt);
    if (read) *read = 0;
    if (fault && fault->fails) return fault->status;
    if (fault) count = std::min<ULONG>(count, fault->count);
    // Reading at or past the end succeeds with zero bytes moved, so callers must check the count.
    if (offset >= bytes.size()) return qx::S_OK;
    // Below size(), so the offset fits a size_t; at most count bytes move.
    const size_t at = static_cast<size_t>(offset);
    const ULONG moved = static_cast<ULONG>(std::min<size_t>(count, bytes.size() - at));
    memcpy(buffer, bytes.data() + at, moved);
    if (read) *read = moved;
    return qx::S_OK;
}

HRESULT MemoryLockBytes::WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* written) {
    const Fault* fault = Enter(LockBytesCall::WriteAt);
    if (written) *written = 0;
    if (fault && fault->fails) return fault->status;
    if (fault) count = std::min<ULONG>(count, fault->count);
    // Must come before the resize, or a write of nothing past the end would still grow the file.
    if (count == 0) return qx::S_OK;
    size_t at = 0;
    // The second test keeps at + count from wrapping around size_t, which would let the copy run
    // outside the vector.
    if (!ToMemorySize(offset, &at) || at > SIZE_MAX - count) return qx::E_OUTOFMEMORY;
    // A write past the end fills the gap with zeros, as resize value-initializes new elements.
    if (at + count > bytes.size()) bytes.resize(at + count);
    memcpy(bytes.data() + at, buffer, count);
    if (written) *written = count;
    return qx::S_OK;
}

HRESULT MemoryLockBytes::SetSize(uint64_t size) {
    const Fault* fault = Enter(LockBytesCall::SetSize);
    if (fault && fault->fails) return fault->status;
    size_t length = 0;
    if (!ToMemorySize(size, &length)) return qx::E_OUTOFMEMORY;
    bytes.resize(length);
    return qx::S_OK;
}

HRESULT MemoryLockBytes::Stat(qx::STATSTG* stat, uint32_t) {
    const Fault* fault = Enter(LockBytesCall::Stat);
    if (fault && fault->fails) return fault->status;
    memset(stat, 0, sizeof(*stat));
    stat->type = qx::STGTY_LOCKBYTES;
    stat->size = claimsSize_ ? claimedSize_ : bytes.size();
    return qx::S_OK;
}

}  // namespace qxtest
