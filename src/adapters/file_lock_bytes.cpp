// FileLockBytes. Invariants:
//  1. stream_ is null or a counted IFileStream obtained by QueryInterface;
//     nothing else is ever called as a stream.
//  2. Offsets and sizes are 64-bit; a high part goes to the stream, which
//     takes it (FileStream) or refuses it (a stream of 32-bit positions).
//  3. The stream is never made smaller; a smaller size only lowers the
//     logical size of the tracked mode.
#include "adapters/file_lock_bytes.h"

#include "framework/class_table.h"
#include "framework/result.h"
#include "qx/host.h"
#include "qx/interface_ref.h"

namespace qx {

namespace {

constexpr uint32_t LARGEST_SEEK = 0x7FFFFFFFu;

uint32_t Low(uint64_t value) {
    return static_cast<uint32_t>(value);
}
uint32_t High(uint64_t value) {
    return static_cast<uint32_t>(value >> 32);
}

uint64_t Combined(uint32_t low, uint32_t high) {
    return static_cast<uint64_t>(high) << 32 | low;
}

HRESULT StreamSize(IFileStream* stream, uint64_t* size) {
    uint32_t low = 0, high = 0;
    QX_RETURN_IF_FAILED(stream->GetSize(&low, &high));
    *size = Combined(low, high);
    return S_OK;
}

HRESULT SetStreamSize(IFileStream* stream, uint64_t size) {
    const uint32_t high = High(size);
    return stream->SetSize(Low(size), &high);
}

}  // namespace

FileLockBytes::~FileLockBytes() {
    if (stream_) stream_->Release();
}

void* FileLockBytes::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IFileLockBytes)) return static_cast<IFileLockBytes*>(this);
    if (IsEqualGuid(iid, IID_ILockBytes)) return static_cast<ILockBytes*>(this);
    return nullptr;
}

HRESULT FileLockBytes::Initialize(IUnknown* context, IUnknown* outer) {
    return BindToHost(context, outer);
}

void FileLockBytes::Destroy(BOOL freeMemory) {
    BeginDestroy();
    ReleaseCompanion();
    DestroySelf(freeMemory);
}

// The given pointer is only ever used through the IFileStream its own
// QueryInterface answers; a pointer that gives none changes nothing.
HRESULT FileLockBytes::AttachStream(IFileStream* stream) {
    QX_RETURN_IF(!stream, E_INVALIDARG);
    InterfaceRef<IFileStream> attached;
    if (Failed(QueryInto(stream, IID_IFileStream, attached)) || !attached) return E_INVALIDARG;
    if (attached.Get() != stream_) {
        if (stream_) stream_->Release();
        stream_ = attached.Detach();
    }
    uint64_t size = 0;
    if (Succeeded(StreamSize(stream_, &size))) logicalSize_ = size;
    exactSize_ = ReadExactSizeProperty();
    return S_OK;
}

// PROP_EXACT_SIZE counts only as a VT_UI4 value.
uint32_t FileLockBytes::ReadExactSizeProperty() {
    InterfaceRef<IHostPropertyBag> bag;
    if (Failed(QueryInterface(IID_IHostPropertyBag, bag.PutVoid())) || !bag) return 0;
    const PROPVARIANT* value = nullptr;
    if (Failed(bag->GetProperty(PROP_EXACT_SIZE, &value)) || !value || value->vt != VT_UI4)
        return 0;
    return value->ulVal;
}

// The stream's Seek takes a signed distance, so an offset from 2 GiB to
// 4 GiB is reached in two moves instead of being read as a negative
// position; that works on streams of 32-bit positions too. From 4 GiB up the
// high part goes to the stream, which takes the 64-bit offset or refuses it.
HRESULT FileLockBytes::SeekTo(uint64_t offset) {
    const uint32_t high = High(offset);
    const uint32_t low = Low(offset);
    if (high != 0 || low <= LARGEST_SEEK)
        return stream_->Seek(static_cast<int32_t>(low), &high, STREAM_SEEK_SET);
    QX_RETURN_IF_FAILED(
        stream_->Seek(static_cast<int32_t>(LARGEST_SEEK), nullptr, STREAM_SEEK_SET));
    return stream_->Seek(static_cast<int32_t>(low - LARGEST_SEEK), nullptr, STREAM_SEEK_CUR);
}

HRESULT FileLockBytes::ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) {
    if (read) *read = 0;
    QX_RETURN_IF(!stream_, E_UNEXPECTED);
    QX_RETURN_IF_FAILED(SeekTo(offset));
    uint32_t wanted = count;
    if (Tracked()) {
        const uint64_t left = logicalSize_ > offset ? logicalSize_ - offset : 0;
        wanted = left < count ? static_cast<uint32_t>(left) : count;
    }
    uint32_t done = 0;
    QX_RETURN_IF_FAILED(stream_->Read(buffer, wanted, &done));
    if (read) *read = done;
    return S_OK;
}

HRESULT FileLockBytes::WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* written) {
    if (written) *written = 0;
    QX_RETURN_IF(!stream_, E_UNEXPECTED);
    QX_RETURN_IF(offset + count < offset, E_INVALIDARG);
    QX_RETURN_IF_FAILED(SeekTo(offset));
    uint32_t done = 0;
    QX_RETURN_IF_FAILED(stream_->Write(buffer, count, &done));
    if (written) *written = done;
    const uint64_t end = offset + done;
    if (Tracked() && end > logicalSize_) logicalSize_ = end;
    return S_OK;
}

HRESULT FileLockBytes::Flush() {
    QX_RETURN_IF(!stream_, E_UNEXPECTED);
    return stream_->Flush();
}

// The tracked mode asks for half again as much, so that a file grown sector
// by sector is extended rarely. Should the stream refuse the headroom (a full
// disk, a stream of 32-bit sizes), the size asked for still suffices.
HRESULT FileLockBytes::SetSize(uint64_t size) {
    QX_RETURN_IF(!stream_, E_UNEXPECTED);
    if (!Tracked()) return SetStreamSize(stream_, size);
    uint64_t current = 0;
    QX_RETURN_IF_FAILED(StreamSize(stream_, &current));
    if (current < size) {
        const uint64_t headroom = size / 2;
        const bool fits = headroom <= ~uint64_t{0} - size;
        if (!fits || Failed(SetStreamSize(stream_, size + headroom)))
            QX_RETURN_IF_FAILED(SetStreamSize(stream_, size));
    }
    logicalSize_ = size;
    return S_OK;
}

HRESULT FileLockBytes::LockRegion(uint64_t, uint64_t, uint32_t) {
    return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT FileLockBytes::UnlockRegion(uint64_t, uint64_t, uint32_t) {
    return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT FileLockBytes::Stat(STATSTG* stat, uint32_t flag) {
    QX_RETURN_IF(!stat || flag != STATFLAG_NONAME, E_INVALIDARG);
    QX_RETURN_IF(!stream_, E_UNEXPECTED);
    uint64_t size = logicalSize_;
    if (!Tracked()) QX_RETURN_IF_FAILED(StreamSize(stream_, &size));
    *stat = STATSTG{};
    stat->type = STGTY_LOCKBYTES;
    stat->size = size;
    return S_OK;
}

HRESULT CreateFileLockBytes(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<FileLockBytes>(context, outer, iid, out);
}

}  // namespace qx
