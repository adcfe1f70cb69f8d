// HeadBufferedStream. Invariants, while a head exists:
//  1. Head bytes from the length to the capacity are zeros: a head starts
//     zeroed and a cut zeroes what it drops, so the length can grow to the
//     capacity (FillHead) without exposing stale bytes.
//  2. The head position and the length are at most the capacity.
//  3. While the head position is below the capacity the backing position is
//     0; at the capacity the logical position is capacity + backing position.
//  4. While the length is below the capacity the backing file is empty; at
//     the capacity the logical size is capacity + backing size. Whatever puts
//     bytes into the backing file (a write past the head, a size beyond it)
//     fills the head first.
//  5. Once a backing file exists the head size is fixed: a new size would
//     move every byte of the file to another logical position.
#include "adapters/head_buffered_stream.h"

#include <string.h>

#include "adapters/adapter_constants.h"
#include "framework/module_heap.h"
#include "framework/result.h"

namespace qx {

void HeadBufferedStream::Destroy(BOOL freeMemory) {
    TearDown();
    ReleaseHostReferences();
    DestroySelf(freeMemory);
}

void HeadBufferedStream::FreeHead() {
    ModuleHeap::Free(head_);
    head_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    headPosition_ = 0;
}

HRESULT HeadBufferedStream::SetHeadBufferSize(uint32_t size) {
    QX_RETURN_IF(backing_, E_UNEXPECTED);
    FreeHead();
    // One byte at least, so that a head of size 0 is still a head.
    uint8_t* head = HeapAllocateArray<uint8_t>(size ? size : 1);
    QX_RETURN_IF(!head, E_OUTOFMEMORY);
    memset(head, 0, size ? size : 1);
    head_ = head;
    capacity_ = size;
    return S_OK;
}

// --- IFileStream ----------------------------------------------------------

HRESULT HeadBufferedStream::Read(void* buffer, uint32_t count, uint32_t* read) {
    if (read) *read = 0;
    QX_RETURN_IF(!(identity_.state & STREAM_STATE_INPUT), E_ACCESSDENIED);
    QX_RETURN_IF(count == 0, S_OK);
    QX_RETURN_IF(!buffer, HR_NOACCESS);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    if (headPosition_ < length_) {
        done = Min(count, length_ - headPosition_);
        memcpy(out, head_ + headPosition_, done);
        headPosition_ += done;
    }
    if (headPosition_ >= capacity_ && done < count && backing_) {
        uint32_t got = 0;
        const HRESULT backingRead = backing_->Read(out + done, count - done, &got);
        // Bytes already taken from the head make a short read, not a failed
        // one: the caller sees the failure when it asks for the rest.
        if (Failed(backingRead) && done == 0) return backingRead;
        if (Succeeded(backingRead)) done += Min(got, count - done);
    }
    if (read) *read = done;
    return S_OK;
}

HRESULT HeadBufferedStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    QX_RETURN_IF(!(identity_.state & STREAM_STATE_OUTPUT), E_ACCESSDENIED);
    QX_RETURN_IF(count == 0, S_OK);
    QX_RETURN_IF(!buffer, HR_INVALID_USER_BUFFER);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    if (HasHead() && headPosition_ < capacity_) {
        done = Min(count, capacity_ - headPosition_);
        memcpy(head_ + headPosition_, in, done);
        headPosition_ += done;
        if (length_ < headPosition_) length_ = headPosition_;
        identity_.state |= STREAM_STATE_MODIFIED;
    }
    HRESULT result = S_OK;
    if (done < count) {
        result = CreateBacking();
        if (Succeeded(result)) {
            if (HasHead()) FillHead();
            uint32_t put = 0;
            result = backing_->Write(in + done, count - done, &put);
            if (Succeeded(result)) done += Min(put, count - done);
        }
    }
    // On a failure past the head the caller still learns how many bytes the
    // head took: they are part of the content now.
    if (written) *written = done;
    QX_RETURN_IF_FAILED(result);
    identity_.state |= STREAM_STATE_MODIFIED;
    return S_OK;
}

// The position and the size read alike: the backing file's own once the head
// is gone; before, the head's, and past a full head the file's bytes beyond it.
HRESULT HeadBufferedStream::Logical(uint32_t inHead, BackingCount count, uint32_t* value) {
    if (!HasHead()) {
        QX_RETURN_IF(!backing_, E_UNEXPECTED);
        return (backing_.Get()->*count)(value, nullptr);
    }
    uint32_t beyond = 0;
    if (inHead == capacity_ && backing_)
        QX_RETURN_IF_FAILED((backing_.Get()->*count)(&beyond, nullptr));
    *value = inHead + beyond;
    return S_OK;
}

HRESULT HeadBufferedStream::LogicalPosition(uint32_t* position) {
    return Logical(headPosition_, &IFileStream::GetPosition, position);
}

HRESULT HeadBufferedStream::LogicalSize(uint32_t* size) {
    return Logical(length_, &IFileStream::GetSize, size);
}

HRESULT HeadBufferedStream::GetPosition(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    QX_RETURN_IF(!low, E_INVALIDARG);
    return LogicalPosition(low);
}

HRESULT HeadBufferedStream::GetSize(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    QX_RETURN_IF(!low, E_INVALIDARG);
    return LogicalSize(low);
}

HRESULT HeadBufferedStream::Seek(int32_t distance, const uint32_t* distanceHigh,
                                 uint32_t moveMethod) {
    QX_RETURN_IF(HighPartGiven(distanceHigh), E_INVALIDARG);
    uint32_t base = 0;
    switch (moveMethod) {
    case STREAM_SEEK_SET:
        break;
    case STREAM_SEEK_CUR:
        QX_RETURN_IF_FAILED(LogicalPosition(&base));
        break;
    case STREAM_SEEK_END:
        QX_RETURN_IF_FAILED(LogicalSize(&base));
        break;
    default:
        return E_UNEXPECTED;
    }
    const uint32_t target = base + static_cast<uint32_t>(distance);
    if (!HasHead()) {
        QX_RETURN_IF(!backing_, E_UNEXPECTED);
        return backing_->Seek(static_cast<int32_t>(target), nullptr, STREAM_SEEK_SET);
    }
    if (target <= capacity_) {
        if (backing_) QX_RETURN_IF_FAILED(backing_->Seek(0, nullptr, STREAM_SEEK_SET));
        headPosition_ = target;
        return S_OK;
    }
    QX_RETURN_IF_FAILED(CreateBacking());
    QX_RETURN_IF_FAILED(
        backing_->Seek(static_cast<int32_t>(target - capacity_), nullptr, STREAM_SEEK_SET));
    headPosition_ = capacity_;
    return S_OK;
}

// A size within the head cuts the backing file to nothing; a size beyond it
// fills the head and sizes the file to the rest. Either way the position is
// left at the new end, as FileStream leaves it.
HRESULT HeadBufferedStream::SetSize(uint32_t size, const uint32_t* sizeHigh) {
    QX_RETURN_IF(HighPartGiven(sizeHigh), E_INVALIDARG);
    if (!HasHead()) {
        QX_RETURN_IF(!backing_, E_UNEXPECTED);
        QX_RETURN_IF_FAILED(backing_->SetSize(size, nullptr));
    } else if (size <= capacity_) {
        if (backing_) QX_RETURN_IF_FAILED(backing_->SetSize(0, nullptr));
        if (size < length_) memset(head_ + size, 0, length_ - size);
        headPosition_ = size;
        length_ = size;
    } else {
        QX_RETURN_IF_FAILED(CreateBacking());
        QX_RETURN_IF_FAILED(backing_->SetSize(size - capacity_, nullptr));
        FillHead();
        headPosition_ = capacity_;
    }
    identity_.state |= STREAM_STATE_MODIFIED;
    return S_OK;
}

// Writes `count` bytes at the backing position; a short write is a failure.
HRESULT HeadBufferedStream::WriteBacking(const void* bytes, uint32_t count) {
    uint32_t put = 0;
    QX_RETURN_IF_FAILED(backing_->Write(bytes, count, &put));
    return put == count ? S_OK : E_UNEXPECTED;
}

// Before a byte of the file moves, the file takes its final size by writing
// zeros past its end: a full disk fails here, where nothing has been
// overwritten, and the file is cut back to what it held.
HRESULT HeadBufferedStream::ReserveMovedFile(uint32_t moved, uint8_t* zeros) {
    memset(zeros, 0, HEAD_MOVE_CHUNK_BYTES);
    HRESULT result = backing_->Seek(static_cast<int32_t>(moved), nullptr, STREAM_SEEK_SET);
    for (uint32_t left = capacity_; Succeeded(result) && left > 0;) {
        const uint32_t chunk = Min(left, HEAD_MOVE_CHUNK_BYTES);
        result = WriteBacking(zeros, chunk);
        left -= chunk;
    }
    if (Failed(result)) backing_->SetSize(moved, nullptr);
    return result;
}

// Moves the file's first `moved` bytes up by the capacity, from the end
// backwards, so that no byte is overwritten before it has been read.
HRESULT HeadBufferedStream::MoveFileUp(uint32_t moved, uint8_t* buffer) {
    for (uint32_t left = moved; left > 0;) {
        const uint32_t chunk = Min(left, HEAD_MOVE_CHUNK_BYTES);
        left -= chunk;
        QX_RETURN_IF_FAILED(backing_->Seek(static_cast<int32_t>(left), nullptr, STREAM_SEEK_SET));
        uint32_t got = 0;
        QX_RETURN_IF_FAILED(backing_->Read(buffer, chunk, &got));
        QX_RETURN_IF(got != chunk, E_UNEXPECTED);
        QX_RETURN_IF_FAILED(
            backing_->Seek(static_cast<int32_t>(capacity_ + left), nullptr, STREAM_SEEK_SET));
        QX_RETURN_IF_FAILED(WriteBacking(buffer, chunk));
    }
    return S_OK;
}

HRESULT HeadBufferedStream::Flush() {
    QX_RETURN_IF_FAILED(CreateBacking());
    uint32_t position = 0, size = 0;
    QX_RETURN_IF_FAILED(LogicalPosition(&position));
    QX_RETURN_IF_FAILED(LogicalSize(&size));
    QX_RETURN_IF(!HasHead(), S_OK);
    const uint32_t moved = size > capacity_ ? size - capacity_ : 0;
    const uint32_t backingPosition = headPosition_ == capacity_ ? position - capacity_ : 0;
    HeapBlock<uint8_t> buffer;
    QX_RETURN_IF(!buffer.Allocate(HEAD_MOVE_CHUNK_BYTES), E_OUTOFMEMORY);
    if (moved > 0) {
        const HRESULT reserved = ReserveMovedFile(moved, buffer.Get());
        if (Failed(reserved)) {
            backing_->Seek(static_cast<int32_t>(backingPosition), nullptr, STREAM_SEEK_SET);
            return reserved;
        }
        // From here on a failure is not the disk's room but the file's own
        // I/O: the content may be left partly moved.
        QX_RETURN_IF_FAILED(MoveFileUp(moved, buffer.Get()));
    }
    QX_RETURN_IF_FAILED(backing_->Seek(0, nullptr, STREAM_SEEK_SET));
    const HRESULT wroteHead = WriteBacking(head_, capacity_);
    if (Failed(wroteHead)) {
        if (moved == 0) {
            // The file held nothing of the content: back to empty, the head intact.
            backing_->SetSize(0, nullptr);
            backing_->Seek(static_cast<int32_t>(backingPosition), nullptr, STREAM_SEEK_SET);
        }
        return wroteHead;
    }
    QX_RETURN_IF_FAILED(backing_->Seek(static_cast<int32_t>(position), nullptr, STREAM_SEEK_SET));
    FreeHead();
    return S_OK;
}

// --- IFileStreamControl ---------------------------------------------------

HRESULT HeadBufferedStream::Close() {
    CloseBacking();
    FreeHead();
    identity_.state = 0;
    return S_OK;
}

HRESULT CreateHeadBufferedStream(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<HeadBufferedStream>(context, outer, iid, out);
}

}  // namespace qx
