#include "differential/held_file.h"

#include <string.h>

#include <algorithm>

namespace qxdifftest {

void HeldFile::Restart(const uint8_t* content, size_t size) {
    Unmark();
    MemoryLockBytes::Restart(content, size);
}

void HeldFile::Mark() {
    marked_ = true;
    markedSize_ = bytes.size();
    keptBits_.assign((markedSize_ / BLOCK + 64) / 64, 0);
    keptBlocks_.clear();
    kept_.clear();
}

void HeldFile::Unmark() {
    marked_ = false;
}

bool HeldFile::AsMarked() const {
    if (bytes.size() != markedSize_) return false;
    for (size_t k = 0; k < keptBlocks_.size(); ++k) {
        const size_t at = keptBlocks_[k] * BLOCK;
        if (memcmp(bytes.data() + at, kept_.data() + k * BLOCK,
                   std::min(BLOCK, markedSize_ - at)) != 0)
            return false;
    }
    return true;
}

void HeldFile::Keep(uint64_t from, uint64_t to) {
    // Bytes past the marked end were not there to keep: AsMarked asks for
    // the old size, which leaves none of them.
    if (!marked_ || from >= to || from >= markedSize_) return;
    const size_t last = static_cast<size_t>((std::min<uint64_t>(to, markedSize_) - 1) / BLOCK);
    for (size_t block = static_cast<size_t>(from / BLOCK); block <= last; ++block) {
        uint64_t& word = keptBits_[block / 64];
        const uint64_t bit = uint64_t{1} << (block % 64);
        if (word & bit) continue;
        word |= bit;
        // Kept before the write, so the bytes are the marked ones.
        const size_t at = block * BLOCK;
        keptBlocks_.push_back(block);
        kept_.resize(keptBlocks_.size() * BLOCK);
        memcpy(kept_.data() + (keptBlocks_.size() - 1) * BLOCK, bytes.data() + at,
               std::min(BLOCK, markedSize_ - at));
    }
}

qx::HRESULT HeldFile::WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                              qx::ULONG* written) {
    // Offset and count as asked: a write the array shortens or fails keeps
    // more than it changes, which only costs a comparison.
    Keep(offset, offset + count < offset ? UINT64_MAX : offset + count);
    return MemoryLockBytes::WriteAt(offset, buffer, count, written);
}

qx::HRESULT HeldFile::SetSize(uint64_t size) {
    // A cut loses the bytes past the new end; a growth after it gives zeros
    // in their place.
    if (size < bytes.size()) Keep(size, bytes.size());
    return MemoryLockBytes::SetSize(size);
}

}  // namespace qxdifftest
