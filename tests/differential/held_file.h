// The compound file held in memory, as the fuzz harness holds it, able to
// tell whether a step left it exactly as it was. From Mark on, the first
// write or cut that reaches each 512-byte block of the file as it stood
// keeps that block's old bytes; AsMarked then compares only those blocks and
// the size. Every other byte was reached by no write and no cut, so it is
// as it was, and the answer is the one a copy of the whole file would give,
// for the price of the blocks the step touched (none, for most steps that
// must fail).
#pragma once

#include <stdint.h>

#include <vector>

#include "support/memory_lock_bytes.h"

namespace qxdifftest {

class HeldFile : public qxtest::MemoryLockBytes {
public:
    using MemoryLockBytes::MemoryLockBytes;

    // As MemoryLockBytes::Restart, unmarked.
    void Restart(const uint8_t* content = nullptr, size_t size = 0);
    // The bytes and the size as they stand are what AsMarked compares with.
    void Mark();
    // No more blocks kept (a step that may change the file).
    void Unmark();
    // Every byte and the size as at Mark.
    bool AsMarked() const;

    qx::HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) override;
    qx::HRESULT QX_STDCALL SetSize(uint64_t size) override;

private:
    // Keeps the old bytes of the marked blocks in [from, to) not kept yet.
    void Keep(uint64_t from, uint64_t to);

    static constexpr size_t BLOCK = 512;

    bool marked_ = false;
    size_t markedSize_ = 0;
    std::vector<uint64_t> keptBits_;  // a bit per block of the marked file
    std::vector<size_t> keptBlocks_;  // in the order of their copies in kept_
    std::vector<uint8_t> kept_;       // BLOCK bytes each, the last cut short by the old end
};

}  // namespace qxdifftest
