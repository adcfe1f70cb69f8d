// CopyOnWriteStream. Invariants:
//  1. While there is no backing stream, the cache holds bytes of the bound
//     item at [cache start, cache start + cache length), at most 4096 of them;
//     binding another item empties it.
//  2. A backing stream, once it exists, holds the whole item (or the content
//     a change made of it): a copy that fails is dropped with its file, so a
//     partial copy is never read back as the item, and the next attempt
//     starts over from an empty file.
//  3. Once the item is copied the source is released and no binding is taken
//     any more: the copy is the content.
//  4. Bytes delivered to the caller are never taken back: a source failure
//     after some bytes of a read arrived (a later range, the read-ahead)
//     makes a short read, not a failed one.
#include "adapters/copy_on_write_stream.h"

#include <string.h>

#include "adapters/adapter_constants.h"
#include "framework/result.h"

namespace qx {

void CopyOnWriteStream::Destroy(BOOL freeMemory) {
    TearDown();
    ReleaseSource();
    ReleaseHostReferences();
    DestroySelf(freeMemory);
}

void CopyOnWriteStream::ReleaseSource() {
    source_.Reset();
}

HRESULT CopyOnWriteStream::BindSource(uint32_t size, IUnknown* source, uint32_t item,
                                      uint32_t backwardReadLimit) {
    QX_RETURN_IF(backing_, E_UNEXPECTED);
    InterfaceRef<IItemSource> bound;
    QueryInto(source, IID_IItemSource, bound);
    source_ = InterfaceRef<IItemSource>(bound.Detach());
    size_ = size;
    item_ = item;
    backwardReadLimit_ = backwardReadLimit;
    backwardReads_ = 0;
    cacheStart_ = 0;
    cacheLength_ = 0;
    return S_OK;
}

HRESULT CopyOnWriteStream::CopyItem(bool withBytes) {
    QX_RETURN_IF(source_ && item_ == NO_ITEM && !backing_, E_UNEXPECTED);
    QX_RETURN_IF_FAILED(CreateBacking());
    if (!source_) return S_OK;
    HRESULT copied = S_OK;
    if (withBytes) {
        // The host gets its own copy of the pointer: whatever it does with
        // it, the stream's counted reference stays as it is.
        IFileStream* target = backing_.Get();
        copied = source_->CopyItemTo(item_, &target);
    }
    if (Succeeded(copied))
        copied = backing_->Seek(static_cast<int32_t>(position_), nullptr, STREAM_SEEK_SET);
    if (Failed(copied)) {
        DropBacking();
        return copied;
    }
    ReleaseSource();
    return S_OK;
}

HRESULT CopyOnWriteStream::CountBackwardRead() {
    if (backing_ || position_ >= cacheStart_) return S_OK;
    ++backwardReads_;
    if (backwardReads_ <= backwardReadLimit_) return S_OK;
    return CopyItem(true);
}

HRESULT CopyOnWriteStream::ReadSource(uint8_t* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    QX_RETURN_IF_FAILED(source_->ReadItemAt(item_, position_, buffer, count, got));
    *got = Min(*got, count);
    return S_OK;
}

// --- IFileStream ----------------------------------------------------------

HRESULT CopyOnWriteStream::Read(void* buffer, uint32_t count, uint32_t* read) {
    if (read) *read = 0;
    QX_RETURN_IF(!(identity_.state & STREAM_STATE_INPUT), E_ACCESSDENIED);
    QX_RETURN_IF(count == 0, S_OK);
    QX_RETURN_IF(!buffer, HR_NOACCESS);
    QX_RETURN_IF_FAILED(CountBackwardRead());
    if (backing_) return backing_->Read(buffer, count, read);
    QX_RETURN_IF(!source_ || item_ == NO_ITEM, E_UNEXPECTED);

    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    if (position_ >= cacheStart_ && position_ - cacheStart_ < cacheLength_) {
        done = Min(count, cacheStart_ + cacheLength_ - position_);
        memcpy(out, cache_ + (position_ - cacheStart_), done);
        position_ += done;
    }
    if (position_ >= size_ || done == count) {
        if (read) *read = done;
        return S_OK;
    }
    uint32_t got = 0;
    const HRESULT fetched = ReadSource(out + done, Min(count - done, size_ - position_), &got);
    if (Failed(fetched)) {
        if (done == 0) return fetched;
        if (read) *read = done;
        return S_OK;
    }
    position_ += got;
    done += got;

    // The cache ends at the position: the last bytes delivered, then what
    // follows them.
    const uint32_t keep = Min(done, CACHE_SIZE);
    memmove(cache_, out + done - keep, keep);
    cacheStart_ = position_ - keep;
    cacheLength_ = keep;
    if (position_ < size_ && keep < CACHE_SIZE) {
        uint32_t more = 0;
        // A read-ahead that fails costs the cache its extra bytes, not the
        // caller its read.
        if (Succeeded(ReadSource(cache_ + keep, Min(CACHE_SIZE - keep, size_ - position_), &more)))
            cacheLength_ += more;
    }
    if (read) *read = done;
    return S_OK;
}

HRESULT CopyOnWriteStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    QX_RETURN_IF(!(identity_.state & STREAM_STATE_OUTPUT), E_ACCESSDENIED);
    QX_RETURN_IF(count == 0, S_OK);
    QX_RETURN_IF(!buffer, HR_INVALID_USER_BUFFER);
    QX_RETURN_IF_FAILED(CopyItem(true));
    QX_RETURN_IF_FAILED(backing_->Write(buffer, count, written));
    identity_.state |= STREAM_STATE_MODIFIED;
    return S_OK;
}

HRESULT CopyOnWriteStream::Flush() {
    return CopyItem(true);
}

HRESULT CopyOnWriteStream::Seek(int32_t distance, const uint32_t* distanceHigh,
                                uint32_t moveMethod) {
    QX_RETURN_IF(!Opened(), E_UNEXPECTED);
    QX_RETURN_IF(HighPartGiven(distanceHigh), E_INVALIDARG);
    if (backing_) return backing_->Seek(distance, nullptr, moveMethod);
    int64_t base = 0;
    switch (moveMethod) {
    case STREAM_SEEK_SET:
        break;
    case STREAM_SEEK_CUR:
        base = position_;
        break;
    case STREAM_SEEK_END:
        base = size_;
        break;
    default:
        return E_INVALIDARG;
    }
    const int64_t target = base + distance;
    QX_RETURN_IF(target < 0 || target > LARGEST_32_BIT_POSITION, E_INVALIDARG);
    position_ = static_cast<uint32_t>(target);
    return S_OK;
}

HRESULT CopyOnWriteStream::GetPosition(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    QX_RETURN_IF(!Opened(), E_UNEXPECTED);
    QX_RETURN_IF(!low, E_INVALIDARG);
    if (backing_) return backing_->GetPosition(low, nullptr);
    *low = position_;
    return S_OK;
}

HRESULT CopyOnWriteStream::GetSize(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    QX_RETURN_IF(!Opened(), E_UNEXPECTED);
    QX_RETURN_IF(!low, E_INVALIDARG);
    if (backing_) return backing_->GetSize(low, nullptr);
    *low = size_;
    return S_OK;
}

HRESULT CopyOnWriteStream::SetSize(uint32_t size, const uint32_t* sizeHigh) {
    QX_RETURN_IF(!Opened(), E_UNEXPECTED);
    QX_RETURN_IF(HighPartGiven(sizeHigh), E_INVALIDARG);
    // A stream cut to nothing needs none of the item's bytes.
    QX_RETURN_IF_FAILED(CopyItem(size != 0));
    QX_RETURN_IF_FAILED(backing_->SetSize(size, nullptr));
    identity_.state |= STREAM_STATE_MODIFIED;
    return S_OK;
}

// --- IFileStreamControl ---------------------------------------------------

HRESULT CopyOnWriteStream::Close() {
    CloseBacking();
    backwardReadLimit_ = BACKWARD_ACCESS_LIMIT;
    backwardReads_ = 0;
    item_ = NO_ITEM;
    ReleaseSource();
    size_ = 0;
    position_ = 0;
    cacheStart_ = 0;
    cacheLength_ = 0;
    identity_.state = 0;
    return S_OK;
}

HRESULT CreateCopyOnWriteStream(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<CopyOnWriteStream>(context, outer, iid, out);
}

}  // namespace qx
