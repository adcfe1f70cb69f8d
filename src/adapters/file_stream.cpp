// FileStream. Invariants:
//  1. An open handle implies a file system: the file system is only replaced
//     after Open has closed the previous file.
//  2. savedAttributes_ holds the attributes the file had before this stream
//     first cleared its read-only bit; while restoreAttributes_ is set a reopen
//     (SetMode, Rename) never takes the cleared attributes for the original.
//  3. A reopen of the stream's file (SetMode, Rename) never truncates it.
//  4. The stream never leaves a file's read-only bit cleared: a failed open
//     puts it back at once, Close and the final release put it back.
//  5. deleteOnRelease_ belongs to the file the bag names: when Open moves the
//     stream to a file whose name is known to differ, the temporary one is
//     deleted then, so a later ordinary file is never deleted at release.
#include "adapters/file_stream.h"

#include "adapters/stream_path.h"
#include "framework/class_table.h"
#include "framework/result.h"
#include "qx/interface_ref.h"

namespace qx {

namespace {

constexpr uint32_t STATE_OPEN_BITS = STREAM_STATE_INPUT | STREAM_STATE_OUTPUT;

uint32_t AccessFor(uint32_t mode) {
    switch (mode & (STREAM_MODE_INPUT | STREAM_MODE_OUTPUT)) {
    case STREAM_MODE_OUTPUT:
        return GENERIC_WRITE;
    case STREAM_MODE_INPUT | STREAM_MODE_OUTPUT:
        return GENERIC_READ | GENERIC_WRITE;
    default:
        return GENERIC_READ;
    }
}

uint32_t DispositionFor(uint32_t mode) {
    switch (mode & (STREAM_MODE_KEEP | STREAM_MODE_CREATE)) {
    case STREAM_MODE_CREATE:
        return CREATE_ALWAYS;
    case STREAM_MODE_CREATE | STREAM_MODE_KEEP:
        return OPEN_ALWAYS;
    default:
        return OPEN_EXISTING;
    }
}

uint32_t FlagsFor(uint32_t mode) {
    return (mode & STREAM_MODE_NO_BUFFERING) ? FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL
                                             : FILE_ATTRIBUTE_NORMAL;
}

uint32_t StateFor(uint32_t access) {
    if (access == GENERIC_WRITE) return STREAM_STATE_OUTPUT;
    if (access == (GENERIC_READ | GENERIC_WRITE)) return STREAM_STATE_INPUT | STREAM_STATE_OUTPUT;
    return STREAM_STATE_INPUT;
}

// A high half, when given, makes the two halves one 64-bit value; without one
// the low half stands alone, sign-extended or not as the caller says.
int64_t Combined(uint32_t low, const uint32_t* high, bool signExtend) {
    if (high) return static_cast<int64_t>(static_cast<uint64_t>(*high) << 32 | low);
    return signExtend ? static_cast<int64_t>(static_cast<int32_t>(low)) : int64_t{low};
}

}  // namespace

uint32_t StreamStateForMode(uint32_t mode) {
    return StateFor(AccessFor(mode));
}

FileStream::~FileStream() {
    identity_.path.Unbind();
    identity_.secondaryName.Unbind();
    if (identity_.fileSystem) identity_.fileSystem->Release();
}

void* FileStream::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IFileStream)) return static_cast<IFileStream*>(this);
    if (IsEqualGuid(iid, IID_IFileStreamControl)) return static_cast<IFileStreamControl*>(this);
    if (IsEqualGuid(iid, IID_IFileStreamOpen)) return static_cast<IFileStreamOpen*>(this);
    return nullptr;
}

HRESULT FileStream::Initialize(IUnknown* context, IUnknown* outer) {
    QX_RETURN_IF_FAILED(BindToHost(context, outer));
    identity_.path.Bind(Identity(), companion_, PROP_FILE_PATH);
    identity_.secondaryName.Bind(Identity(), companion_, PROP_SECONDARY_NAME);
    return S_OK;
}

void FileStream::Destroy(BOOL freeMemory) {
    BeginDestroy();
    ReleaseCompanion();
    CloseHandleOnly();
    const PathRecord path = ReadPath(identity_.path);
    const bool deleted = deleteOnRelease_ && path.text && identity_.fileSystem &&
                         Succeeded(DeletePathFile(identity_.fileSystem, path));
    if (!deleted) RestoreAttributes();
    DestroySelf(freeMemory);
}

// --- IFileStream ----------------------------------------------------------

HRESULT FileStream::Read(void* buffer, uint32_t count, uint32_t* read) {
    if (read) *read = 0;
    QX_RETURN_IF(!IsOpen(), E_HANDLE);
    QX_RETURN_IF(count == 0, S_OK);
    QX_RETURN_IF(!buffer, HR_NOACCESS);
    uint32_t done = 0;
    QX_RETURN_IF_FAILED(identity_.fileSystem->ReadFile(handle_, buffer, count, &done, nullptr));
    if (read) *read = done;
    return S_OK;
}

HRESULT FileStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    QX_RETURN_IF(!IsOpen(), E_HANDLE);
    QX_RETURN_IF(count == 0, S_OK);
    QX_RETURN_IF(!buffer, HR_INVALID_USER_BUFFER);
    uint32_t done = 0;
    QX_RETURN_IF_FAILED(identity_.fileSystem->WriteFile(handle_, buffer, count, &done, nullptr));
    identity_.state |= STREAM_STATE_MODIFIED;
    if (written) *written = done;
    return S_OK;
}

HRESULT FileStream::Flush() {
    QX_RETURN_IF(!IsOpen(), E_UNEXPECTED);
    QX_RETURN_IF_FAILED(identity_.fileSystem->FlushFileBuffers(handle_));
    identity_.state |= STREAM_STATE_MODIFIED;
    return S_OK;
}

HRESULT FileStream::Seek(int32_t distance, const uint32_t* distanceHigh, uint32_t moveMethod) {
    QX_RETURN_IF(!IsOpen(), E_UNEXPECTED);
    const int64_t move = Combined(static_cast<uint32_t>(distance), distanceHigh, true);
    return identity_.fileSystem->SetFilePointerEx(handle_, static_cast<uint32_t>(move),
                                                  static_cast<int32_t>(move >> 32), nullptr,
                                                  moveMethod);
}

HRESULT FileStream::GetPosition(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    QX_RETURN_IF(!low, E_INVALIDARG);
    QX_RETURN_IF(!IsOpen(), E_UNEXPECTED);
    int64_t position = 0;
    QX_RETURN_IF_FAILED(ReadPosition(&position));
    *low = static_cast<uint32_t>(position);
    if (high) *high = static_cast<uint32_t>(static_cast<uint64_t>(position) >> 32);
    return S_OK;
}

HRESULT FileStream::GetSize(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    QX_RETURN_IF(!low, E_INVALIDARG);
    QX_RETURN_IF(!IsOpen(), E_UNEXPECTED);
    int64_t size = 0;
    QX_RETURN_IF_FAILED(identity_.fileSystem->GetFileSizeEx(handle_, &size));
    *low = static_cast<uint32_t>(size);
    if (high) *high = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    return S_OK;
}

HRESULT FileStream::SetSize(uint32_t size, const uint32_t* sizeHigh) {
    QX_RETURN_IF(!IsOpen(), E_UNEXPECTED);
    const int64_t end = Combined(size, sizeHigh, false);
    QX_RETURN_IF(end < 0, E_INVALIDARG);
    QX_RETURN_IF_FAILED(MoveTo(end));
    QX_RETURN_IF_FAILED(identity_.fileSystem->SetEndOfFile(handle_));
    identity_.state |= STREAM_STATE_MODIFIED;
    return S_OK;
}

uint32_t FileStream::GetState() {
    return identity_.state;
}

// --- IFileStreamOpen ------------------------------------------------------

HRESULT FileStream::Open(const PathRecord* path, uint32_t mode) {
    Close();
    InterfaceRef<IFileSystem> fileSystem;
    QX_RETURN_IF_FAILED(FileSystemFromBag(Identity(), fileSystem));
    QX_RETURN_IF(!path, E_INVALIDARG);
    QX_RETURN_IF(!path->text, E_UNEXPECTED);
    ForgetTemporaryFile(*path);  // through the file system it was opened with
    if (identity_.fileSystem) identity_.fileSystem->Release();
    identity_.fileSystem = fileSystem.Detach();
    WritePath(identity_.path, *path);
    PROPVARIANT noName = {};
    noName.vt = VT_LPSTR;
    identity_.secondaryName.Set(noName);
    identity_.mode = mode;
    if (mode & STREAM_MODE_TEMPORARY) deleteOnRelease_ = true;
    return OpenFile(false);
}

// A temporary file is deleted when the stream is done with it: at the final
// release, or here, when the stream moves on to a different file.
void FileStream::ForgetTemporaryFile(const PathRecord& next) {
    if (!deleteOnRelease_) return;
    deleteOnRelease_ = false;  // the next Open's mode decides again
    const PathRecord current = ReadPath(identity_.path);
    // Only a file known to be another one is deleted: when the names cannot
    // be compared, leaving a temporary file behind is the lesser harm.
    if (ComparePathText(current, next) != PathMatch::Different || !identity_.fileSystem) return;
    DeletePathFile(identity_.fileSystem, current);
}

HRESULT FileStream::OpenFile(bool reopen) {
    const PathRecord path = ReadPath(identity_.path);
    QX_RETURN_IF(!path.text || !identity_.fileSystem, E_UNEXPECTED);
    IFileSystem* fs = identity_.fileSystem;
    const uint32_t access = AccessFor(identity_.mode);
    uint32_t disposition = DispositionFor(identity_.mode);
    if (reopen && disposition == CREATE_ALWAYS) disposition = OPEN_ALWAYS;
    uint32_t current = INVALID_FILE_ATTRIBUTES;
    const HRESULT queried = GetPathAttributes(fs, path, &current);
    if (!restoreAttributes_) savedAttributes_ = queried == S_OK ? current : INVALID_FILE_ATTRIBUTES;
    if (queried == S_OK && (access & GENERIC_WRITE) && (current & FILE_ATTRIBUTE_READONLY)) {
        QX_RETURN_IF_FAILED(SetPathAttributes(fs, path, current & ~FILE_ATTRIBUTE_READONLY));
        restoreAttributes_ = true;
    }
    FileSystemHandle opened = INVALID_HANDLE;
    const HRESULT created =
        CreatePathFile(fs, path, access, disposition, FlagsFor(identity_.mode), &opened);
    if (Failed(created)) {
        RestoreAttributes();
        return created;
    }
    handle_ = opened;
    identity_.state = StateFor(access);
    return S_OK;
}

// --- IFileStreamControl ---------------------------------------------------

HRESULT FileStream::Close() {
    CloseHandleOnly();
    RestoreAttributes();
    identity_.state = 0;
    return S_OK;
}

HRESULT FileStream::SetMode(uint32_t mode) {
    QX_RETURN_IF(!ReadPath(identity_.path).text, E_UNEXPECTED);
    const uint32_t oldMode = identity_.mode;
    int64_t position = 0;
    if (IsOpen()) {
        if (mode == 0) {
            identity_.state &= STATE_OPEN_BITS;
            return S_OK;
        }
        if (mode == oldMode) return S_OK;
        QX_RETURN_IF_FAILED(ReadPosition(&position));
        CloseHandleOnly();
    }
    if (mode != 0) identity_.mode = mode;
    const HRESULT first = OpenFile(true);
    if (Failed(first)) {
        identity_.mode = oldMode;
        QX_RETURN_IF_FAILED(OpenFile(true));
    }
    QX_RETURN_IF_FAILED(MoveTo(position));
    return first;
}

HRESULT FileStream::Delete() {
    const PathRecord path = ReadPath(identity_.path);
    QX_RETURN_IF(!path.text, E_UNEXPECTED);
    CloseHandleOnly();
    QX_RETURN_IF(!identity_.fileSystem, E_UNEXPECTED);
    QX_RETURN_IF_FAILED(DeletePathFile(identity_.fileSystem, path));
    // The file is gone: nothing is left to put attributes back on.
    restoreAttributes_ = false;
    savedAttributes_ = INVALID_FILE_ATTRIBUTES;
    identity_.state = STREAM_STATE_DELETED;
    return S_OK;
}

HRESULT FileStream::Rename(const PathRecord* newName) {
    const PathRecord path = ReadPath(identity_.path);
    QX_RETURN_IF(!path.text, E_UNEXPECTED);
    QX_RETURN_IF(!newName || !newName->text, E_UNEXPECTED);
    QX_RETURN_IF(!identity_.fileSystem, E_UNEXPECTED);
    PathRecord target = *newName;
    if (target.length == 0) target.length = PathByteLength(target.kind, target.text);
    if (!IsOpen()) {
        QX_RETURN_IF_FAILED(MovePathFile(identity_.fileSystem, path, target));
        WritePath(identity_.path, target);
        return S_OK;
    }
    int64_t size = 0;
    QX_RETURN_IF_FAILED(identity_.fileSystem->GetFileSizeEx(handle_, &size));
    int64_t position = 0;
    QX_RETURN_IF_FAILED(ReadPosition(&position));
    CloseHandleOnly();
    QX_RETURN_IF_FAILED(MovePathFile(identity_.fileSystem, path, target));
    WritePath(identity_.path, target);  // `path` is stale from here on
    if (size != 0) identity_.mode &= ~STREAM_MODE_CREATE;
    QX_RETURN_IF_FAILED(OpenFile(true));
    return MoveTo(position);
}

// --- helpers --------------------------------------------------------------

void FileStream::CloseHandleOnly() {
    if (!IsOpen()) return;
    identity_.fileSystem->CloseHandle(handle_);
    handle_ = INVALID_HANDLE;
    identity_.state &= ~STATE_OPEN_BITS;
}

void FileStream::RestoreAttributes() {
    if (restoreAttributes_) {
        const PathRecord path = ReadPath(identity_.path);
        if (path.text && identity_.fileSystem)
            SetPathAttributes(identity_.fileSystem, path, savedAttributes_);
    }
    restoreAttributes_ = false;
    savedAttributes_ = INVALID_FILE_ATTRIBUTES;
}

HRESULT FileStream::ReadPosition(int64_t* position) {
    return identity_.fileSystem->SetFilePointerEx(handle_, 0, 0, position, FILE_CURRENT);
}

HRESULT FileStream::MoveTo(int64_t position) {
    return identity_.fileSystem->SetFilePointerEx(handle_, static_cast<uint32_t>(position),
                                                  static_cast<int32_t>(position >> 32), nullptr,
                                                  FILE_BEGIN);
}

HRESULT CreateFileStream(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<FileStream>(context, outer, iid, out);
}

}  // namespace qx
