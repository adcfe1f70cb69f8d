/*
 * Forwards to an inner byte array and copies the old contents of a 512-byte block before its first
 * change. WriteAt and a cutting SetSize call Preserve before they touch the inner array, and both
 * keep size_ current. Restore puts back the size, then the kept blocks, and on success ends in
 * Keep, which starts a new round from the current size. Changes made directly to the inner array
 * are not seen and so cannot be undone.
 */
#include "hostkit/restorable_lock_bytes.h"

#include <new>

namespace qxhost {

RestorableLockBytes* RestorableLockBytes::Over(qx::ILockBytes* inner) {
    // Null also comes back when inner is null or its Stat fails: without a size there is no
    // telling where the old contents end.
    if (!inner) return nullptr;
    qx::STATSTG stat{};
    if (qx::Failed(inner->Stat(&stat, qx::STATFLAG_NONAME))) return nullptr;
    inner->AddRef();
    auto* bytes = new (std::nothrow) RestorableLockBytes(inner, stat.size);
    if (!bytes) inner->Release();
    return bytes;
}

qx::HRESULT RestorableLockBytes::ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                        qx::ULONG* read) {
    return inner_->ReadAt(offset, buffer, count, read);
}

qx::HRESULT RestorableLockBytes::WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                         qx::ULONG* written) {
    const qx::HRESULT hr = Preserve(offset, count);
    if (qx::Failed(hr)) {
        if (written) *written = 0;
        return hr;
    }
    qx::ULONG done = 0;
    const qx::HRESULT wrote = Noted(inner_->WriteAt(offset, buffer, count, &done));
    // A failing write may still have moved some bytes, so the size follows done, not count.
    if (done && offset + done > size_) size_ = offset + done;
    if (written) *written = done;
    return wrote;
}

qx::HRESULT RestorableLockBytes::SetSize(uint64_t size) {
    // A cut loses the bytes past it, and a later growth reads them as zero.
    if (size < originalSize_) {
        const qx::HRESULT hr = Preserve(size, originalSize_ - size);
        if (qx::Failed(hr)) return hr;
    }
    const qx::HRESULT hr = Noted(inner_->SetSize(size));
    if (qx::Succeeded(hr)) size_ = size;
    return hr;
}

qx::HRESULT RestorableLockBytes::Noted(qx::HRESULT hr) {
    if (qx::Failed(hr)) lastFailure_ = hr;
    return hr;
}

qx::HRESULT RestorableLockBytes::Preserve(uint64_t offset, uint64_t count) {
    if (offset >= originalSize_ || count == 0) return qx::S_OK;
    // Compared by subtraction so that offset + count cannot overflow. With an old size of 1000,
    // offset 500 and count 100 give end 600, so blocks 0 and 1 are kept, the second with 488
    // bytes.
    const uint64_t end = count > originalSize_ - offset ? originalSize_ : offset + count;
    // Room for a first few blocks at once: most changes keep no more.
    constexpr size_t FIRST_BLOCKS = 16;
    try {
        const uint64_t words = (originalSize_ / BLOCK + 64) / 64;
        if (keptBits_.size() < words) keptBits_.resize(static_cast<size_t>(words), 0);
        if (keptBlocks_.capacity() < FIRST_BLOCKS) {
            keptBlocks_.reserve(FIRST_BLOCKS);
            kept_.reserve(FIRST_BLOCKS * BLOCK);
        }
    } catch (const std::bad_alloc&) {
        return qx::E_OUTOFMEMORY;
    }
    for (uint64_t block = offset / BLOCK; block * BLOCK < end; ++block) {
        uint64_t& word = keptBits_[static_cast<size_t>(block / 64)];
        const uint64_t bit = uint64_t{1} << (block % 64);
        if (word & bit) continue;
        const uint64_t start = block * BLOCK;
        const uint64_t length = originalSize_ - start < BLOCK ? originalSize_ - start : BLOCK;
        const size_t at = kept_.size();
        try {
            kept_.resize(at + static_cast<size_t>(BLOCK));
            keptBlocks_.push_back(block);
        } catch (const std::bad_alloc&) {
            // kept_ may have grown before push_back threw; entry k of keptBlocks_ must match the
            // copy at k * BLOCK.
            kept_.resize(at);
            return qx::E_OUTOFMEMORY;
        }
        qx::ULONG read = 0;
        qx::HRESULT hr =
            inner_->ReadAt(start, kept_.data() + at, static_cast<qx::ULONG>(length), &read);
        // A cut keeps the blocks it reaches, so a block not kept yet still lies whole in the inner
        // array and a short read is an error.
        if (qx::Succeeded(hr) && read != length) hr = qx::E_UNEXPECTED;
        if (qx::Failed(hr)) {
            keptBlocks_.pop_back();
            kept_.resize(at);
            return hr;
        }
        // Set only once the copy is complete, so a block whose read failed is tried again by the
        // next call.
        word |= bit;
        keptBytes_ += length;
    }
    return qx::S_OK;
}

qx::HRESULT RestorableLockBytes::Restore() {
    // The size first: growing back to it makes room for the old bytes, and a
    // cut drops what the change appended.
    qx::HRESULT first = inner_->SetSize(originalSize_);
    if (qx::Succeeded(first)) size_ = originalSize_;
    for (size_t k = 0; k < keptBlocks_.size(); ++k) {
        const uint64_t start = keptBlocks_[k] * BLOCK;
        const uint64_t length = originalSize_ - start < BLOCK ? originalSize_ - start : BLOCK;
        qx::ULONG written = 0;
        qx::HRESULT hr = inner_->WriteAt(start, kept_.data() + k * BLOCK,
                                         static_cast<qx::ULONG>(length), &written);
        if (qx::Succeeded(hr) && written != length) hr = qx::E_UNEXPECTED;
        // A failure does not end the loop: the other blocks are still written and the first error
        // is returned. The copies are dropped only on full success, so Restore can be called
        // again.
        if (qx::Succeeded(first)) first = hr;
    }
    if (qx::Succeeded(first)) Keep();
    return first;
}

void RestorableLockBytes::Keep() {
    // Kept often (a mount keeps after every request), so small tables keep
    // their room; a table one large change grew is given back. Only the
    // bits of the blocks kept are set, so only they are cleared.
    constexpr size_t ROOM_KEPT_MOST = 1u << 20;
    // Has to run before keptBlocks_ is cleared, as the list says which bits are set.
    for (uint64_t block : keptBlocks_)
        keptBits_[static_cast<size_t>(block / 64)] &= ~(uint64_t{1} << (block % 64));
    keptBlocks_.clear();
    if (keptBlocks_.capacity() > ROOM_KEPT_MOST / BLOCK) std::vector<uint64_t>().swap(keptBlocks_);
    kept_.clear();
    if (kept_.capacity() > ROOM_KEPT_MOST) kept_.shrink_to_fit();
    keptBytes_ = 0;
    originalSize_ = size_;
    lastFailure_ = qx::S_OK;
}

}  // namespace qxhost
