// Windows side of the host kit's disk files: CreateFileW, a file-mapping
// object and one view over the whole file. A mapped file cannot change its
// length, so Resize closes the view and the mapping object first.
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

qx::HRESULT FileMapping::Open(const std::string& path, FileAccess access,
                              std::unique_ptr<FileMapping>* out, LockWait wait) {
    const bool writable = access != FileAccess::read;
    const DWORD rights = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // Emptied only once the locks are held: a file in use keeps its bytes.
    const DWORD disposition = access == FileAccess::create ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE file = OpenDiskFile(path, rights, disposition, wait);
    if (file == INVALID_HANDLE_VALUE) return LastError();
    std::unique_ptr<FileMapping> mapping(new FileMapping());
    mapping->file_ = reinterpret_cast<intptr_t>(file);
    mapping->writable_ = writable;
    const qx::HRESULT locked = LockHandle(file, writable, wait);
    if (qx::Failed(locked)) return locked;
    if (access == FileAccess::create) {
        const qx::HRESULT emptied = SetLength(file, 0);
        if (qx::Failed(emptied)) return emptied;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return LastError();
    mapping->length_ = static_cast<uint64_t>(size.QuadPart);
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
