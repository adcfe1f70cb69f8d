#include "hostkit/windowed_file_lock_bytes.h"

#include <cstring>
#include <new>

#include "hostkit/host_lock_bytes.h"

namespace qxhost {

qx::HRESULT WindowedFileLockBytes::Open(const std::string& path, FileAccess access,
                                        WindowedFileLockBytes** out, uint64_t expectedSize,
                                        LockWait wait) {
    if (!out) return qx::E_POINTER;
    *out = nullptr;
    std::unique_ptr<FileViews> file;
    const qx::HRESULT hr = FileViews::Open(path, access, &file, wait);
    if (qx::Failed(hr)) return hr;
    if (access == FileAccess::create && expectedSize) file->Resize(expectedSize);  // a hint
    const uint64_t size = access == FileAccess::create ? 0 : file->Length();
    *out = new (std::nothrow) WindowedFileLockBytes(std::move(file), size);
    if (!*out) return qx::E_OUTOFMEMORY;
    (*out)->writeBehind_ = access == FileAccess::readWrite;
    return qx::S_OK;
}

WindowedFileLockBytes::~WindowedFileLockBytes() {
    DropAll();
    // The slack grown ahead of the writes never stays in the file.
    if (file_->Writable()) file_->Resize(size_);
}

uint32_t WindowedFileLockBytes::MappedViews() const {
    uint32_t mapped = 0;
    for (const View& view : views_) mapped += view.data ? 1 : 0;
    return mapped;
}

qx::HRESULT WindowedFileLockBytes::ViewAt(uint64_t offset, bool write, View** out) {
    const uint64_t base = offset - offset % VIEW_BYTES;
    // Most transfers fall in the view of the one before.
    if (recent_ && recent_->data && recent_->base == base) {
        *out = recent_;
        return qx::S_OK;
    }
    View* chosen = &views_[0];
    for (View& view : views_) {
        if (view.data && view.base == base) {
            view.lastUse = ++clock_;
            *out = recent_ = &view;
            return qx::S_OK;
        }
        // A free slot first, else the one used longest ago.
        if (chosen->data && (!view.data || view.lastUse < chosen->lastUse)) chosen = &view;
    }
    Drop(*chosen);
    const uint64_t left = file_->Length() - base;
    const size_t length = static_cast<size_t>(left < VIEW_BYTES ? left : VIEW_BYTES);
    const qx::HRESULT hr = file_->Map(base, length, &chosen->data);
    if (qx::Failed(hr)) return hr;
    chosen->base = base;
    chosen->length = length;
    chosen->lastUse = ++clock_;
    // A reader going front to back has each new view read in one request,
    // not a page fault at a time. A view mapped for a write is not: the
    // writes that reach it are small (Put) and touch a page or two of it.
    if (!write && lastMapped_ != UINT64_MAX && base == lastMapped_ + VIEW_BYTES)
        file_->ReadAhead(chosen->data, length);
    lastMapped_ = base;
    *out = recent_ = chosen;
    return qx::S_OK;
}

void WindowedFileLockBytes::Drop(View& view) {
    if (view.data) file_->Unmap(view.data, view.length);
    view = View{};
}

void WindowedFileLockBytes::DropAll() {
    for (View& view : views_) Drop(view);
}

bool WindowedFileLockBytes::Mapped(uint64_t offset) const {
    const uint64_t base = offset - offset % VIEW_BYTES;
    for (const View& view : views_)
        if (view.data && view.base == base) return true;
    return false;
}

qx::HRESULT WindowedFileLockBytes::ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                          qx::ULONG* read) {
    if (read) *read = 0;
    if (!buffer && count) return qx::E_POINTER;
    if (offset >= size_) return qx::S_OK;
    const uint64_t left = size_ - offset;
    const qx::ULONG n = left < count ? static_cast<qx::ULONG>(left) : count;
    if (!file_->Writable()) return ReadThroughBuffer(offset, buffer, n, read);
    // A read of a run of sectors goes straight from the file into the
    // caller's buffer, as it does when the file is only read: through views
    // each of its pages cost a fault, and each view a mapping and an
    // unmapping that every processor's address cache must hear of.
    if (n >= DIRECT_READ_BYTES) {
        DropViewsOverUnlessShared(offset, offset + n);
        return ReadStraight(offset, buffer, n, read);
    }
    // A read outside the window that does not follow one near it is read
    // with one system call: reads scattered over a large file would
    // otherwise map and drop a whole view for each. A second read in the
    // same region, or one in the region after the last view's, maps it.
    const uint64_t base = offset - offset % VIEW_BYTES;
    if (n && !Mapped(offset) && base != lastMissed_ &&
        (lastMapped_ == UINT64_MAX || base != lastMapped_ + VIEW_BYTES)) {
        lastMissed_ = base;
        return ReadStraight(offset, buffer, n, read);
    }
    return Transfer(offset, static_cast<uint8_t*>(buffer), n, false, read);
}

qx::HRESULT WindowedFileLockBytes::ReadStraight(uint64_t offset, void* buffer, qx::ULONG n,
                                                qx::ULONG* read) {
    qx::ULONG got = 0;
    const qx::HRESULT hr = file_->Read(offset, buffer, n, &got);
    if (read) *read = got;
    return hr;
}

void WindowedFileLockBytes::DropViewsOverUnlessShared(uint64_t offset, uint64_t end) {
    if (FileViews::WRITES_REACH_VIEWS) return;
    for (View& view : views_)
        if (view.data && view.base < end && offset < view.base + view.length) Drop(view);
}

qx::HRESULT WindowedFileLockBytes::Transfer(uint64_t offset, uint8_t* bytes, qx::ULONG count,
                                            bool write, qx::ULONG* done) {
    for (qx::ULONG moved = 0; moved < count;) {
        View* view = nullptr;
        const qx::HRESULT hr = ViewAt(offset + moved, write, &view);
        if (qx::Failed(hr)) return hr;
        const uint64_t inside = offset + moved - view->base;
        const uint64_t room = view->length - inside;
        const qx::ULONG piece = room < count - moved ? static_cast<qx::ULONG>(room) : count - moved;
        if (write) {
            std::memcpy(view->data + inside, bytes + moved, piece);
            view->dirty = true;
        } else {
            std::memcpy(bytes + moved, view->data + inside, piece);
        }
        moved += piece;
        if (done) *done = moved;
    }
    return qx::S_OK;
}

qx::HRESULT WindowedFileLockBytes::ReadThroughBuffer(uint64_t offset, void* buffer, qx::ULONG n,
                                                     qx::ULONG* read) {
    const uint64_t end = offset + n;
    if (offset >= bufferAt_ && end <= bufferAt_ + bufferHeld_) {
        std::memcpy(buffer, buffer_ + (offset - bufferAt_), n);
        if (read) *read = n;
        lastEnd_ = end;
        return qx::S_OK;
    }
    // Only a small read that goes on from a small one before it fills the
    // buffer: a reader of a sector at a time. A large read, a read
    // elsewhere, and the small head or tail of a reader of long runs go
    // straight to the caller, where a second copy through the buffer would
    // cost more than the system call it saves.
    const bool small = n < DIRECT_READ_BYTES;
    const bool sectorReader = small && lastSmall_ && offset == lastEnd_;
    lastEnd_ = end;
    lastSmall_ = small;
    if (!sectorReader) {
        qx::ULONG got = 0;
        const qx::HRESULT hr = file_->Read(offset, buffer, n, &got);
        if (read) *read = got;
        return hr;
    }
    if (!buffer_) {
        // Aligned to a page, as the file's pages are: the system's copy of
        // page-aligned pages into it runs at full speed, a misaligned one at
        // a fraction of it. No larger than the file, whose fills it holds.
        const uint64_t most =
            size_ < READ_BUFFER_BYTES ? (size_ + PAGE - 1) / PAGE * PAGE : READ_BUFFER_BYTES;
        bufferStorage_.reset(new (std::nothrow) uint8_t[most + PAGE]);
        if (!bufferStorage_) return qx::E_OUTOFMEMORY;
        const uintptr_t at = reinterpret_cast<uintptr_t>(bufferStorage_.get());
        buffer_ = bufferStorage_.get() + (PAGE - at % PAGE) % PAGE;
    }
    // A reader that went on past the last fill has the next one twice as
    // large; any other starts small. Two sectors read in turn (a header and
    // the sector after it) thus cost a small fill, not a megabyte copied and
    // a megabyte of fresh pages, while a reader of a whole file soon reads a
    // megabyte a call.
    const bool goesOn = bufferHeld_ != 0 && offset == bufferAt_ + bufferHeld_;
    const uint32_t doubled = 2 * bufferFill_;  // at most twice READ_BUFFER_BYTES
    bufferFill_ = !goesOn                       ? FIRST_FILL_BYTES
                  : doubled < READ_BUFFER_BYTES ? doubled
                                                : READ_BUFFER_BYTES;
    bufferHeld_ = 0;
    bufferAt_ = offset;
    // Not past the file's end, where a read would only confirm it.
    const uint64_t left = size_ - offset;
    uint32_t got = 0;
    const qx::HRESULT hr = file_->Read(
        offset, buffer_, left < bufferFill_ ? static_cast<uint32_t>(left) : bufferFill_, &got);
    if (qx::Failed(hr)) return hr;
    bufferHeld_ = got;
    const qx::ULONG copied = got < n ? got : n;
    std::memcpy(buffer, buffer_, copied);
    if (read) *read = copied;
    return qx::S_OK;
}

qx::HRESULT WindowedFileLockBytes::WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                           qx::ULONG* written) {
    if (written) *written = 0;
    if (!buffer && count) return qx::E_POINTER;
    if (!file_->Writable()) return STG_E_ACCESSDENIED;
    const uint64_t end = offset + count;
    if (end < offset) return qx::E_INVALIDARG;
    if (end > size_) {
        const qx::HRESULT hr = Reserve(end);
        if (qx::Failed(hr)) return hr;
        size_ = end;
    }
    return Put(offset, static_cast<const uint8_t*>(buffer), count, written);
}

qx::HRESULT WindowedFileLockBytes::Put(uint64_t offset, const uint8_t* bytes, qx::ULONG count,
                                       qx::ULONG* written) {
    // A table entry or directory entry changed here and there goes into a
    // view, where the next change near it costs no system call.
    // Transfer only reads from the bytes when it writes.
    if (count < DIRECT_WRITE_BYTES)
        return Transfer(offset, const_cast<uint8_t*>(bytes), count, true, written);
    // A run of sectors goes straight to the file. Copied into a view, each
    // page it reached was first faulted in (read, or zeroed past the data
    // the file held) and then faulted again to be made writable, and each
    // view cost a mapping and an unmapping: ten times the processor time of
    // one write of the same bytes.
    DropViewsOverUnlessShared(offset, offset + count);
    uint32_t done = 0;
    const qx::HRESULT hr = file_->Write(offset, bytes, count, &done);
    if (written) *written = done;
    if (writeBehind_ && (unsentBytes_ += done) >= WRITE_BEHIND_BYTES) {
        file_->StartWriteBack();
        unsentBytes_ = 0;
    }
    return hr;
}

qx::HRESULT WindowedFileLockBytes::SetSize(uint64_t size) {
    if (!file_->Writable()) return STG_E_ACCESSDENIED;
    if (size > size_) {
        const qx::HRESULT hr = Reserve(size);
        if (qx::Failed(hr)) return hr;
    } else if (size < size_) {
        // The bytes past the logical size must read as zero if it grows
        // again: a small cut is zeroed in place, keeping the disk space and
        // the views (the engine trims a few sectors often); a large one is
        // cut on the disk.
        const qx::HRESULT hr =
            size_ - size <= ZEROED_CUT_MOST ? Zero(size, size_ - size) : SetFileLength(size);
        if (qx::Failed(hr)) return hr;
    }
    size_ = size;
    return qx::S_OK;
}

qx::HRESULT WindowedFileLockBytes::Zero(uint64_t offset, uint64_t count) {
    static const uint8_t zeros[64 * 1024] = {};
    while (count) {
        const qx::ULONG piece = count < sizeof zeros ? static_cast<qx::ULONG>(count) : sizeof zeros;
        const qx::HRESULT hr = Put(offset, zeros, piece, nullptr);
        if (qx::Failed(hr)) return hr;
        offset += piece;
        count -= piece;
    }
    return qx::S_OK;
}

qx::HRESULT WindowedFileLockBytes::Reserve(uint64_t size) {
    if (size <= file_->Length()) return qx::S_OK;
    // Growing ahead is only a saving: a disk without room for it may still
    // hold what is needed.
    const qx::HRESULT ahead = SetFileLength(GrownFileLength(file_->Length(), size));
    return qx::Succeeded(ahead) ? ahead : SetFileLength(size);
}

qx::HRESULT WindowedFileLockBytes::SetFileLength(uint64_t length) {
    if (length < file_->Length() || !FileViews::VIEWS_OUTLAST_GROWTH) {
        DropAll();
        return file_->Resize(length);
    }
    // A file being changed grows a few dozen times on its way to hundreds of
    // megabytes: dropping every view each time cost the views in use their
    // mapping and their pages' faults again. Only a view cut short at the
    // old end goes, so that the next one there reaches the whole region.
    for (View& view : views_)
        if (view.data && view.length < VIEW_BYTES) Drop(view);
    return file_->Resize(length);
}

qx::HRESULT WindowedFileLockBytes::Flush() {
    if (!file_->Writable()) return qx::S_OK;
    if (file_->Length() != size_) {
        const qx::HRESULT hr = SetFileLength(size_);
        if (qx::Failed(hr)) return hr;
    }
    for (View& view : views_) {
        if (!view.data || !view.dirty) continue;
        const qx::HRESULT hr = file_->SyncView(view.data, view.length);
        if (qx::Failed(hr)) return hr;
        view.dirty = false;
    }
    return file_->Sync();
}

qx::HRESULT WindowedFileLockBytes::LockRegion(uint64_t, uint64_t, uint32_t) {
    return STG_E_INVALIDFUNCTION;
}

qx::HRESULT WindowedFileLockBytes::UnlockRegion(uint64_t, uint64_t, uint32_t) {
    return STG_E_INVALIDFUNCTION;
}

qx::HRESULT WindowedFileLockBytes::Stat(qx::STATSTG* stat, uint32_t) {
    return StatOfSize(stat, size_);
}

}  // namespace qxhost
