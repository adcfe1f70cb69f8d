// An in-memory ILockBytes for tests. It holds its bytes in a vector, counts
// every call by kind, and can be told to fail or to shorten the Nth call of a
// kind (counted from 1 over the object's life), or to claim a size in Stat that
// differs from what it holds.
#pragma once

#include <stdint.h>

#include <vector>

#include "support/test_lock_bytes.h"

namespace qxtest {

enum class LockBytesCall { ReadAt, WriteAt, SetSize, Stat };

class MemoryLockBytes : public TestLockBytes {
public:
    MemoryLockBytes() = default;
    explicit MemoryLockBytes(std::vector<uint8_t> initial) : bytes(std::move(initial)) {}

    std::vector<uint8_t> bytes;

    // The Nth call of `kind` (N >= 1, counting all calls so far) returns `status`
    // and moves nothing; with `andLater`, so does every call of the kind after
    // it. Several faults may be pending at once.
    void FailCall(LockBytesCall kind, int nth, qx::HRESULT status, bool andLater = false);
    // The Nth ReadAt or WriteAt (and, with `andLater`, every later one) moves
    // at most `count` bytes and reports them.
    void ShortenCall(LockBytesCall kind, int nth, uint32_t count, bool andLater = false);
    // Back to a new object's state holding `content`, keeping the memory
    // already taken (a fuzz harness reuses one object across inputs). The
    // references are not reset: every one taken must have been given back.
    void Restart(const uint8_t* content = nullptr, size_t size = 0);
    // Stat reports `size` instead of the real length.
    void ClaimSize(uint64_t size);
    // Calls of `kind` made so far.
    int Calls(LockBytesCall kind) const { return calls_[Index(kind)]; }

    qx::HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                  qx::ULONG* read) override;
    qx::HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) override;
    qx::HRESULT QX_STDCALL SetSize(uint64_t size) override;
    qx::HRESULT QX_STDCALL Stat(qx::STATSTG* stat, uint32_t flag) override;

private:
    struct Fault {
        LockBytesCall kind;
        int nth;
        bool fails;
        qx::HRESULT status;
        uint32_t count;
        bool andLater;
    };
    static int Index(LockBytesCall kind) { return static_cast<int>(kind); }
    // Counts the call; the fault planned for it, if any.
    const Fault* Enter(LockBytesCall kind);

    std::vector<Fault> faults_;
    int calls_[4] = {0, 0, 0, 0};
    bool claimsSize_ = false;
    uint64_t claimedSize_ = 0;
};

}  // namespace qxtest
