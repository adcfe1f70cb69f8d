// The multibyte forms of CompoundFileSystem: each converts its strings and
// calls the wide form through the object's own interface. A path that cannot
// be converted is refused (E_INVALIDARG) instead of being taken for the root.
#include <string.h>

#include "compound/ansi_path.h"
#include "compound/compound_file_system.h"
#include "framework/find_data_ansi.h"

namespace qx {

HRESULT CompoundFileSystem::CreateDirectoryA(const char* path, SecurityAttributes* security) {
    AnsiPath wide(path);
    // Ok must be tested before Get is used: a null wide path names the root, so a failed
    // conversion passed on could act on the wrong entry.
    if (!wide.Ok()) return E_INVALIDARG;
    return static_cast<IFileSystem*>(this)->CreateDirectoryW(wide.Get(), security);
}

HRESULT CompoundFileSystem::RemoveDirectoryA(const char* path) {
    AnsiPath wide(path);
    if (!wide.Ok()) return E_INVALIDARG;
    return static_cast<IFileSystem*>(this)->RemoveDirectoryW(wide.Get());
}

HRESULT CompoundFileSystem::CreateFileA(const char* path, uint32_t access, uint32_t shareMode,
                                        SecurityAttributes* security, uint32_t disposition,
                                        uint32_t flagsAndAttributes, FileSystemHandle templateFile,
                                        FileSystemHandle* handle) {
    AnsiPath wide(path);
    if (!wide.Ok()) {
        // CreateFileW marks the handle invalid itself, but it is not reached on this path, so the
        // same promise is kept here.
        if (handle) *handle = INVALID_HANDLE;
        return E_INVALIDARG;
    }
    return static_cast<IFileSystem*>(this)->CreateFileW(wide.Get(), access, shareMode, security,
                                                        disposition, flagsAndAttributes,
                                                        templateFile, handle);
}

HRESULT CompoundFileSystem::GetFileAttributesA(const char* path, uint32_t* attributes) {
    AnsiPath wide(path);
    if (!wide.Ok()) return E_INVALIDARG;
    return static_cast<IFileSystem*>(this)->GetFileAttributesW(wide.Get(), attributes);
}

HRESULT CompoundFileSystem::DeleteFileA(const char* path) {
    AnsiPath wide(path);
    if (!wide.Ok()) return E_INVALIDARG;
    return static_cast<IFileSystem*>(this)->DeleteFileW(wide.Get());
}

HRESULT CompoundFileSystem::FindFirstFileA(const char* pattern, FindDataA* data,
                                           FileSystemHandle* handle) {
    // A null pattern is refused outright, unlike a null path, which names the root.
    if (!pattern || !data || !handle) return E_INVALIDARG;
    *handle = INVALID_HANDLE;
    AnsiPath wide(pattern);
    if (!wide.Ok()) return E_INVALIDARG;
    FindData found;
    // Zeroed so that a field the wide form leaves alone is not converted from stack garbage.
    memset(&found, 0, sizeof(found));
    // The wide form fills a local, and the caller's handle, already marked invalid, receives it
    // only after success and conversion.
    FileSystemHandle value = INVALID_HANDLE;
    const HRESULT hr = static_cast<IFileSystem*>(this)->FindFirstFileW(wide.Get(), &found, &value);
    if (Failed(hr)) return hr;
    ConvertFindDataToAnsi(found, data);
    *handle = value;
    // Returns hr rather than S_OK, so that a success code of the wide form is kept.
    return hr;
}

HRESULT CompoundFileSystem::FindNextFileA(FileSystemHandle handle, FindDataA* data) {
    if (!data) return E_INVALIDARG;
    FindData found;
    memset(&found, 0, sizeof(found));
    const HRESULT hr = static_cast<IFileSystem*>(this)->FindNextFileW(handle, &found);
    // On failure the caller's data stays as it was.
    if (Succeeded(hr)) ConvertFindDataToAnsi(found, data);
    return hr;
}

// The wide form is E_NOTIMPL whatever it is given, so the path is not converted and even an
// unconvertible one gets that answer.
HRESULT CompoundFileSystem::SetFileAttributesA(const char*, uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::GetFileAttributesExA(const char*, uint32_t, FileAttributeData*) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::CopyFileA(const char*, const char*, BOOL) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::MoveFileA(const char*, const char*) {
    return E_NOTIMPL;
}

HRESULT CompoundFileSystem::IsDirectoryA(const char* path) {
    AnsiPath wide(path);
    if (!wide.Ok()) return E_INVALIDARG;
    // IsDirectoryW is declared by IFileSystemEx, not IFileSystem, hence the different cast.
    return static_cast<IFileSystemEx*>(this)->IsDirectoryW(wide.Get());
}

HRESULT CompoundFileSystem::CreateSubViewA(const char* path, IFileSystem** view) {
    // The result pointer is checked and cleared before the path is converted, so that a caller who
    // gets E_INVALIDARG for a bad path finds null in it and not a leftover pointer.
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    AnsiPath wide(path);
    if (!wide.Ok()) return E_INVALIDARG;
    return static_cast<IFileSystemStorage*>(this)->CreateSubViewW(wide.Get(), view);
}

}  // namespace qx
