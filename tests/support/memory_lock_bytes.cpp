#include "support/memory_lock_bytes.h"

#include <string.h>

#include <algorithm>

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
    if (offset >= bytes.size()) return qx::S_OK;
    const size_t moved = std::min<uint64_t>(count, bytes.size() - offset);
    memcpy(buffer, bytes.data() + offset, moved);
    if (read) *read = static_cast<ULONG>(moved);
    return qx::S_OK;
}

HRESULT MemoryLockBytes::WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* written) {
    const Fault* fault = Enter(LockBytesCall::WriteAt);
    if (written) *written = 0;
    if (fault && fault->fails) return fault->status;
    if (fault) count = std::min<ULONG>(count, fault->count);
    if (count == 0) return qx::S_OK;
    if (offset + count > bytes.size()) bytes.resize(offset + count);
    memcpy(bytes.data() + offset, buffer, count);
    if (written) *written = count;
    return qx::S_OK;
}

HRESULT MemoryLockBytes::SetSize(uint64_t size) {
    const Fault* fault = Enter(LockBytesCall::SetSize);
    if (fault && fault->fails) return fault->status;
    bytes.resize(size);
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
