#include "support/sparse_lock_bytes.h"

#include <string.h>

#include <algorithm>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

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

bool SparseLockBytes::SaveTo(const std::string& path) const {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
    for (const auto& block : blocks_) {
        const uint64_t offset = block.first * BLOCK;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(BLOCK, size_ - offset));
        ok = ok && ::pwrite(fd, block.second.data(), count, static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(count);
    }
    return ::close(fd) == 0 && ok;
#endif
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
