// Windows side of the host kit's disk files: CreateFileW, a file-mapping
// object and views of it, one over the whole file or many smaller ones. A
// mapped file cannot change its length, so a resize closes the views and the
// mapping object first.
#if defined(_WIN32)

// clang-format off
#include "hostkit/win32.h"  // first: before any QX header
// clang-format on
#include "hostkit/disk_file.h"
#include "hostkit/utf8_path.h"

namespace qxhost {

namespace {

qx::HRESULT LastError() {
    const DWORD error = GetLastError();
    return error ? qx::HResultFromWin32(error) : qx::E_FAIL;
}

HANDLE AsHandle(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// How long a waiting opening sleeps between two tries.
constexpr DWORD LOCK_RETRY_MS = 50;

// The share mode is the first lock: beside a reader no one may write, beside
// a writer only those may read who let it write (never a reader of the host
// kit, which lets no one write).
HANDLE OpenDiskFile(const std::string& path, DWORD access, DWORD disposition, LockWait wait) {
    const std::wstring wide = WidePath(path);
    for (;;) {
        HANDLE file = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || wait == LockWait::no ||
            GetLastError() != ERROR_SHARING_VIOLATION)
            return file;
        Sleep(LOCK_RETRY_MS);
    }
}

// The library's FileStream opens its files sharing reads and writes, so the
// second lock, which every opening here takes, is a byte-range lock far past
// any end of file: byte-range locks bind every handle, and no one reads or
// writes there.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFFu;

qx::HRESULT LockHandle(HANDLE file, bool exclusive, LockWait wait) {
    DWORD flags = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (wait == LockWait::no) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (LockFileEx(file, flags, 0, 1, 0, &at)) return qx::S_OK;
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? qx::HR_SHARING_VIOLATION
                                                                      : LastError();
}

qx::HRESULT SetLength(HANDLE file, uint64_t length) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
        return LastError();
    return qx::S_OK;
}

}  // namespace

qx::HRESULT FileLock::Take(const std::string& path, bool exclusive, LockWait wait,
                           std::unique_ptr<FileLock>* out) {
    const std::wstring wide = WidePath(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastError();
    std::unique_ptr<FileLock> lock(new FileLock());
    lock->file_ = reinterpret_cast<intptr_t>(file);
    const qx::HRESULT hr = LockHandle(file, exclusive, wait);
    if (qx::Failed(hr)) return hr;
    *out = std::move(lock);
    return qx::S_OK;
}

FileLock::~FileLock() {
    if (file_ != -1) CloseHandle(AsHandle(file_));  // the range lock goes with the handle
}

namespace {

// Opens and locks the file as access asks; a new file is emptied only once
// the locks are held, so a file in use keeps its bytes. Gives the handle
// (closed by the caller, also on failure: *file is set as soon as it is
// open) and the file's length.
qx::HRESULT OpenLocked(const std::string& path, FileAccess access, LockWait wait, intptr_t* file,
                       uint64_t* length) {
    const bool writable = access != FileAccess::read;
    const DWORD rights = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD disposition = access == FileAccess::create ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE handle = OpenDiskFile(path, rights, disposition, wait);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    *file = reinterpret_cast<intptr_t>(handle);
    const qx::HRESULT locked = LockHandle(handle, writable, wait);
    if (qx::Failed(locked)) return locked;
    if (access == FileAccess::create) {
        const qx::HRESULT emptied = SetLength(handle, 0);
        if (qx::Failed(emptied)) return emptied;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) return LastError();
    *length = static_cast<uint64_t>(size.QuadPart);
    return qx::S_OK;
}

}  // namespace

qx::HRESULT FileMapping::Open(const std::string& path, FileAccess access,
                              std::unique_ptr<FileMapping>* out, LockWait wait) {
    std::unique_ptr<FileMapping> mapping(new FileMapping());
    mapping->writable_ = access != FileAccess::read;
    const qx::HRESULT opened = OpenLocked(path, access, wait, &mapping->file_, &mapping->length_);
    if (qx::Failed(opened)) return opened;
    const qx::HRESULT hr = mapping->Map();
    if (qx::Failed(hr)) return hr;
    *out = std::move(mapping);
    return qx::S_OK;
}

FileMapping::~FileMapping() {
    Unmap();
    if (file_ != -1) CloseHandle(AsHandle(file_));
}

qx::HRESULT FileMapping::Map() {
    if (length_ == 0) return qx::S_OK;
    if (length_ > SIZE_MAX) return qx::E_OUTOFMEMORY;
    const DWORD protection = writable_ ? PAGE_READWRITE : PAGE_READONLY;
    HANDLE section =
        CreateFileMappingW(AsHandle(file_), nullptr, protection, static_cast<DWORD>(length_ >> 32),
                           static_cast<DWORD>(length_), nullptr);
    if (!section) return LastError();
    void* view = MapViewOfFile(section, writable_ ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                               static_cast<SIZE_T>(length_));
    if (!view) {
        const qx::HRESULT hr = LastError();
        CloseHandle(section);
        return hr;
    }
    section_ = reinterpret_cast<intptr_t>(section);
    data_ = static_cast<uint8_t*>(view);
    return qx::S_OK;
}

void FileMapping::Unmap() {
    if (data_) UnmapViewOfFile(data_);
    if (section_) CloseHandle(AsHandle(section_));
    data_ = nullptr;
    section_ = 0;
}

qx::HRESULT FileMapping::Resize(uint64_t length) {
    if (!writable_) return qx::HResultFromWin32(ERROR_ACCESS_DENIED);
    if (length == length_) return qx::S_OK;
    if (length > SIZE_MAX) return qx::E_OUTOFMEMORY;
    Unmap();
    const qx::HRESULT hr = SetLength(AsHandle(file_), length);
    if (qx::Failed(hr)) {
        Map();
        return hr;
    }
    length_ = length;
    return Map();
}

qx::HRESULT FileMapping::Sync() {
    if (!writable_) return qx::S_OK;
    if (data_ && !FlushViewOfFile(data_, 0)) return LastError();
    if (!FlushFileBuffers(AsHandle(file_))) return LastError();
    return qx::S_OK;
}

qx::HRESULT FileViews::Open(const std::string& path, FileAccess access,
                            std::unique_ptr<FileViews>* out, LockWait wait) {
    std::unique_ptr<FileViews> views(new FileViews());
    views->writable_ = access != FileAccess::read;
    const qx::HRESULT opened = OpenLocked(path, access, wait, &views->file_, &views->length_);
    if (qx::Failed(opened)) return opened;
    *out = std::move(views);
    return qx::S_OK;
}

// The system's lazy writer does this here (see StartWriteBack).
struct FileViews::WriteBehind {};

FileViews::~FileViews() {
    CloseSection();
    if (file_ != -1) CloseHandle(AsHandle(file_));
}

void FileViews::CloseSection() {
    if (section_) CloseHandle(AsHandle(section_));
    section_ = 0;
}

qx::HRESULT FileViews::Map(uint64_t offset, size_t length, uint8_t** at) {
    *at = nullptr;
    if (length == 0 || offset > length_ || length > length_ - offset) return qx::E_INVALIDARG;
    // One mapping object serves every view until the length changes.
    if (!section_) {
        HANDLE section = CreateFileMappingW(
            AsHandle(file_), nullptr, writable_ ? PAGE_READWRITE : PAGE_READONLY,
            static_cast<DWORD>(length_ >> 32), static_cast<DWORD>(length_), nullptr);
        if (!section) return LastError();
        section_ = reinterpret_cast<intptr_t>(section);
    }
    void* view = MapViewOfFile(AsHandle(section_), writable_ ? FILE_MAP_WRITE : FILE_MAP_READ,
                               static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset),
                               static_cast<SIZE_T>(length));
    if (!view) return LastError();
    *at = static_cast<uint8_t*>(view);
    return qx::S_OK;
}

void FileViews::Unmap(uint8_t* at, size_t) {
    // The system writes an unmapped view's dirty pages back lazily itself.
    UnmapViewOfFile(at);
}

// A synchronous transfer at a 64-bit file offset.
static OVERLAPPED OverlappedAt(uint64_t position) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    return at;
}

qx::HRESULT FileViews::Read(uint64_t offset, void* buffer, uint32_t count, uint32_t* read) {
    *read = 0;
    while (*read < count) {
        OVERLAPPED at = OverlappedAt(offset + *read);
        DWORD n = 0;
        if (!ReadFile(AsHandle(file_), static_cast<uint8_t*>(buffer) + *read, count - *read, &n,
                      &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return LastError();
        }
        if (n == 0) break;
        *read += n;
    }
    return qx::S_OK;
}

// A mapped view and WriteFile meet in one cache for a local file, but the
// system does not promise it for every file.
const bool FileViews::WRITES_REACH_VIEWS = false;
const bool FileViews::VIEWS_OUTLAST_GROWTH = false;

qx::HRESULT FileViews::Write(uint64_t offset, const void* buffer, uint32_t count,
                             uint32_t* written) {
    *written = 0;
    while (*written < count) {
        OVERLAPPED at = OverlappedAt(offset + *written);
        DWORD n = 0;
        if (!WriteFile(AsHandle(file_), static_cast<const uint8_t*>(buffer) + *written,
                       count - *written, &n, &at))
            return LastError();
        if (n == 0) return qx::HResultFromWin32(ERROR_DISK_FULL);
        *written += n;
    }
    return qx::S_OK;
}

void FileViews::StartWriteBack() {
    // The system's lazy writer already writes a changed file's pages back
    // within seconds; there is no call that starts it without waiting.
}

void FileViews::ReadAhead(uint8_t* at, size_t length) {
    // PrefetchVirtualMemory came with Windows 8: looked up, not imported, so
    // that the tool still starts where it is missing.
    using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, void*, ULONG);
    static const Prefetch prefetch = reinterpret_cast<Prefetch>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "PrefetchVirtualMemory")));
    if (!prefetch) return;
    struct {
        void* address;
        SIZE_T bytes;
    } range = {at, length};
    prefetch(GetCurrentProcess(), 1, &range, 0);
}

qx::HRESULT FileViews::SyncView(uint8_t* at, size_t length) {
    if (writable_ && !FlushViewOfFile(at, length)) return LastError();
    return qx::S_OK;
}

qx::HRESULT FileViews::Resize(uint64_t length) {
    if (!writable_) return qx::HResultFromWin32(ERROR_ACCESS_DENIED);
    if (length == length_) return qx::S_OK;
    CloseSection();
    const qx::HRESULT hr = SetLength(AsHandle(file_), length);
    if (qx::Succeeded(hr)) length_ = length;
    return hr;
}

qx::HRESULT FileViews::Sync() {
    if (writable_ && !FlushFileBuffers(AsHandle(file_))) return LastError();
    return qx::S_OK;
}

qx::HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, uint64_t size) {
    HANDLE file = OpenDiskFile(path, GENERIC_WRITE, OPEN_ALWAYS, LockWait::no);
    if (file == INVALID_HANDLE_VALUE) return LastError();
    qx::HRESULT locked = LockHandle(file, true, LockWait::no);
    if (qx::Succeeded(locked)) locked = SetLength(file, 0);
    if (qx::Failed(locked)) {
        CloseHandle(file);
        return locked;
    }
    uint64_t done = 0;
    qx::HRESULT hr = qx::S_OK;
    while (done < size && qx::Succeeded(hr)) {
        const uint64_t left = size - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, data + done, chunk, &written, nullptr))
            hr = LastError();
        else if (written == 0)
            hr = qx::HResultFromWin32(ERROR_DISK_FULL);
        done += written;
    }
    CloseHandle(file);
    return hr;
}

}  // namespace qxhost

#endif
