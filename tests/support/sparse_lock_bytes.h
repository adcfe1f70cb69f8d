// An ILockBytes for files of many gigabytes in tests: it keeps only the
// blocks that were written with something other than zeros, so a 6 GiB file
// whose streams are mostly holes costs a few megabytes. Reads of a hole give
// zeros, as a sparse disk file does.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_lock_bytes.h"

namespace qxtest {

class SparseLockBytes : public TestLockBytes {
public:
    static constexpr uint32_t BLOCK = 4096;

    uint64_t Size() const { return size_; }
    // Equal contents: the same size and the same bytes (holes read as zeros).
    bool SameBytes(const SparseLockBytes& other) const;
    // Writes the bytes to a disk file of the same size, holes left as holes.
    bool SaveTo(const std::string& path) const;

    qx::HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                  qx::ULONG* read) override;
    qx::HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) override;
    qx::HRESULT QX_STDCALL SetSize(uint64_t size) override;
    qx::HRESULT QX_STDCALL Stat(qx::STATSTG* stat, uint32_t flag) override;

private:
    typedef std::vector<uint8_t> Block;
    // Drops blocks that hold only zeros, so that equal contents compare equal.
    void Normalize(uint64_t block);

    std::map<uint64_t, Block> blocks_;  // block number -> BLOCK bytes
    uint64_t size_ = 0;
};

}  // namespace qxtest
