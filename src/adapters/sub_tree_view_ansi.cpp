// The multibyte forms of SubTreeView: the same refusals as the wide forms,
// then each path converted and handed to the view's own wide form, so that it
// is rebased and checked in one place. A path that cannot be converted is a
// failure (E_UNEXPECTED), never taken for another path.
#include <string.h>

#include "adapters/adapter_constants.h"
#include "adapters/sub_tree_view.h"
#include "framework/find_data_ansi.h"
#include "framework/result.h"
#include "platform/nt.h"

namespace qx {

namespace {

bool Empty(const char* path) {
    return !path || !path[0];
}

// A multibyte path as UTF-16: never more units than bytes, so a buffer of
// one unit per byte and a NUL always holds it.
class WidePath {
public:
    HRESULT Convert(const char* text) {
        const size_t bytes = strlen(text);
        if (!wide_.Allocate(bytes + 1)) return E_UNEXPECTED;
        const size_t units = nt::QxMbsToWcs(wide_.Get(), text, bytes + 1);
        if (units == CONVERSION_FAILED) return E_UNEXPECTED;
        wide_[units < bytes ? units : bytes] = 0;
        return S_OK;
    }
    const char16_t* Get() const { return wide_.Get(); }

private:
    HeapBlock<char16_t> wide_;
};

// Refuses a null or empty path, converts it, and runs `call` on the result.
template <class Call>
HRESULT WithWidePath(const char* path, Call call) {
    if (Empty(path)) return E_INVALIDARG;
    WidePath wide;
    QX_RETURN_IF_FAILED(wide.Convert(path));
    return call(wide.Get());
}

template <class Call>
HRESULT WithWidePaths(const char* first, const char* second, Call call) {
    if (Empty(first) || Empty(second)) return E_INVALIDARG;
    return WithWidePath(first, [&](const char16_t* one) {
        return WithWidePath(second, [&](const char16_t* two) { return call(one, two); });
    });
}

}  // namespace

HRESULT SubTreeView::CreateDirectoryA(const char* path, SecurityAttributes* security) {
    return WithWidePath(
        path, [&](const char16_t* wide) { return Self()->CreateDirectoryW(wide, security); });
}

HRESULT SubTreeView::RemoveDirectoryA(const char* path) {
    return WithWidePath(path, [&](const char16_t* wide) { return Self()->RemoveDirectoryW(wide); });
}

HRESULT SubTreeView::CreateFileA(const char* path, uint32_t access, uint32_t shareMode,
                                 SecurityAttributes* security, uint32_t disposition,
                                 uint32_t flagsAndAttributes, FileSystemHandle templateFile,
                                 FileSystemHandle* handle) {
    if (!handle) return E_INVALIDARG;
    return WithWidePath(path, [&](const char16_t* wide) {
        return Self()->CreateFileW(wide, access, shareMode, security, disposition,
                                   flagsAndAttributes, templateFile, handle);
    });
}

HRESULT SubTreeView::GetFileAttributesA(const char* path, uint32_t* attributes) {
    if (!attributes) return E_INVALIDARG;
    return WithWidePath(
        path, [&](const char16_t* wide) { return Self()->GetFileAttributesW(wide, attributes); });
}

HRESULT SubTreeView::SetFileAttributesA(const char* path, uint32_t attributes) {
    return WithWidePath(
        path, [&](const char16_t* wide) { return Self()->SetFileAttributesW(wide, attributes); });
}

// The caller's record is written only when the search succeeds.
HRESULT SubTreeView::FindFirstFileA(const char* pattern, FindDataA* data,
                                    FileSystemHandle* handle) {
    if (!data || !handle) return E_INVALIDARG;
    return WithWidePath(pattern, [&](const char16_t* wide) {
        FindData found;
        memset(&found, 0, sizeof(found));
        const HRESULT hr = Self()->FindFirstFileW(wide, &found, handle);
        if (Succeeded(hr)) ConvertFindDataToAnsi(found, data);
        return hr;
    });
}

HRESULT SubTreeView::CopyFileA(const char* existing, const char* target, BOOL failIfExists) {
    return WithWidePaths(existing, target, [&](const char16_t* from, const char16_t* to) {
        return Self()->CopyFileW(from, to, failIfExists);
    });
}

HRESULT SubTreeView::DeleteFileA(const char* path) {
    return WithWidePath(path, [&](const char16_t* wide) { return Self()->DeleteFileW(wide); });
}

HRESULT SubTreeView::MoveFileA(const char* existing, const char* target) {
    return WithWidePaths(existing, target, [&](const char16_t* from, const char16_t* to) {
        return Self()->MoveFileW(from, to);
    });
}

// A null path asks for a made-up root; a path that cannot be converted fails
// rather than silently becoming one.
HRESULT SubTreeView::CreateSubViewA(const char* path, IFileSystem** view) {
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    if (!path) return static_cast<IFileSystemStorage*>(this)->CreateSubViewW(nullptr, view);
    WidePath wide;
    QX_RETURN_IF_FAILED(wide.Convert(path));
    return static_cast<IFileSystemStorage*>(this)->CreateSubViewW(wide.Get(), view);
}

}  // namespace qx
