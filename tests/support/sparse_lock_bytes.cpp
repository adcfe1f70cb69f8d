#include "support/sparse_lock_bytes.h"

#include <string.h>

#include <algorithm>
#include <fstream>

namespace qxtest {

using qx::HRESULT;
using qx::ULONG;

namespace {
bool AllZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i]) return false;
    return true;
}
}  // namespace

bool SparseLockBytes::SameBytes(const SparseLockBytes& other) const {
    return size_ == other.size_ && blocks_ == other.blocks_;
}

// Only the stored blocks are written; the last byte sets the length, so the
// holes stay holes where the file system keeps them.
bool SparseLockBytes::SaveTo(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& block : blocks_) {
        const uint64_t offset = block.first * BLOCK;
        const uint64_t count = std::min<uint64_t>(BLOCK, size_ - offset);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char*>(block.second.data()),
                  static_cast<std::streamsize>(count));
    }
    if (size_ > 0 && blocks_.find((size_ - 1) / BLOCK) == blocks_.end()) {
        out.seekp(static_cast<std::streamoff>(size_ - 1));
        out.put(0);
    }
    out.close();
    return static_cast<bool>(out);
}

void SparseLockBytes::Normalize(uint64_t block) {
    const auto found = blocks_.find(block);
    if (found != blocks_.end() && AllZero(found->second.data(), BLOCK)) blocks_.erase(found);
}

HRESULT SparseLockBytes::ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) {
    if (read) *read = 0;
    if (offset >= size_) return qx::S_OK;
    const ULONG n = static_cast<ULONG>(std::min<uint64_t>(count, size_ - offset));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (ULONG done = 0; done < n;) {
        const uint64_t at = offset + done;
        const uint32_t inBlock = static_cast<uint32_t>(at % BLOCK);
        const ULONG piece = std::min<ULONG>(n - done, BLOCK - inBlock);
        const auto found = blocks_.find(at / BLOCK);
        if (found == blocks_.end())
            memset(out + done, 0, piece);
        else
            memcpy(out + done, found->second.data() + inBlock, piece);
        done += piece;
    }
    if (read) *read = n;
    return qx::S_OK;
}

HRESULT SparseLockBytes::WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* written) {
    if (written) *written = 0;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (ULONG done = 0; done < count;) {
        const uint64_t at = offset + done;
        const uint32_t inBlock = static_cast<uint32_t>(at % BLOCK);
        const ULONG piece = std::min<ULONG>(count - done, BLOCK - inBlock);
        auto found = blocks_.find(at / BLOCK);
        if (found != blocks_.end()) {
            memcpy(found->second.data() + inBlock, in + done, piece);
            Normalize(at / BLOCK);
        } else if (!AllZero(in + done, piece)) {
            Block& block = blocks_[at / BLOCK];
            block.assign(BLOCK, 0);
            memcpy(block.data() + inBlock, in + done, piece);
        }
        done += piece;
    }
    size_ = std::max<uint64_t>(size_, offset + count);
    if (written) *written = count;
    return qx::S_OK;
}

// Bytes cut off are gone: a later growth reads zeros there.
HRESULT SparseLockBytes::SetSize(uint64_t size) {
    if (size < size_) {
        blocks_.erase(blocks_.lower_bound((size + BLOCK - 1) / BLOCK), blocks_.end());
        const auto last = blocks_.find(size / BLOCK);
        if (last != blocks_.end()) {
            const uint32_t keep = static_cast<uint32_t>(size % BLOCK);
            memset(last->second.data() + keep, 0, BLOCK - keep);
            Normalize(size / BLOCK);
        }
    }
    size_ = size;
    return qx::S_OK;
}

HRESULT SparseLockBytes::Stat(qx::STATSTG* stat, uint32_t) {
    if (!stat) return qx::E_INVALIDARG;
    memset(stat, 0, sizeof(*stat));
    stat->type = qx::STGTY_LOCKBYTES;
    stat->size = size_;
    return qx::S_OK;
}

}  // namespace qxtest
