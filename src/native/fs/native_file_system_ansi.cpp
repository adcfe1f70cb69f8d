// NativeFileSystem's A forms: each converts its strings from the ANSI code
// page (RtlAnsiStringToUnicodeString, allocating) and calls the W form through
// the object's own interface table; the converted strings are freed on every
// path. A string that cannot be converted ends the call with that status and
// nothing else is done.
#include <string.h>

#include "framework/find_data_ansi.h"
#include "framework/result.h"
#include "native/fs/native_file_system.h"
#include "native/native_constants.h"
#include "native/nt_status.h"

namespace qx {

namespace {

// One A-form string converted to UTF-16, freed on scope exit.
class WideString {
public:
    // The text is needed only while the constructor runs, since the object keeps its own converted
    // copy. A constructor cannot return a status, so the outcome is stored and callers must check
    // Result() before using Get().
    explicit WideString(const char* text) {
        nt::ANSI_STRING ansi;
        // This only points the counted string at the caller's text and measures it, so there is
        // nothing to free for it. Null text gives a length of zero.
        nt::RtlInitAnsiString(&ansi, text);
        // The last argument, 1, makes the routine allocate the output buffer, which is why the
        // destructor has to release it. The output is null-terminated, as the W forms need.
        status_ = nt::RtlAnsiStringToUnicodeString(&wide_, &ansi, 1);
    }
    ~WideString() {
        // A failed conversion allocated no buffer, so only a successful one is released.
        if (nt::NtSuccess(status_)) nt::RtlFreeUnicodeString(&wide_);
    }
    // A copy would hold the same buffer pointer, and the two destructors would free it twice.
    WideString(const WideString&) = delete;
    WideString& operator=(const WideString&) = delete;

    HRESULT Result() const { return nt::NtSuccess(status_) ? S_OK : HResultFromNtStatus(status_); }
    const char16_t* Get() const { return wide_.Buffer; }

private:
    nt::UNICODE_STRING wide_ = {};
    nt::NTSTATUS status_ = nt::STATUS_UNSUCCESSFUL;
};

}  // namespace

HRESULT QX_STDCALL NativeFileSystem::CreateDirectoryA(const char* path,
                                                      SecurityAttributes* security) {
    WideString wide(path);
    QX_RETURN_IF_FAILED(wide.Result());
    // The converted path lives until this function returns, so the pointer is valid for the whole
    // W call but not beyond it.
    return static_cast<IFileSystem*>(this)->CreateDirectoryW(wide.Get(), security);
}

HRESULT QX_STDCALL NativeFileSystem::RemoveDirectoryA(const char* path) {
    WideString wide(path);
    QX_RETURN_IF_FAILED(wide.Result());
    return static_cast<IFileSystem*>(this)->RemoveDirectoryW(wide.Get());
}

HRESULT QX_STDCALL NativeFileSystem::CreateFileA(const char* path, uint32_t access,
                                                 uint32_t shareMode, SecurityAttributes* security,
                                                 uint32_t disposition, uint32_t flagsAndAttributes,
                                                 FileSystemHandle templateFile,
                                                 FileSystemHandle* handle) {
    WideString wide(path);
    // Returning here leaves the caller's handle variable unwritten.
    QX_RETURN_IF_FAILED(wide.Result());
    return static_cast<IFileSystem*>(this)->CreateFileW(wide.Get(), access, shareMode, security,
                                                        disposition, flagsAndAttributes,
                                                        templateFile, handle);
}

HRESULT QX_STDCALL NativeFileSystem::GetFileAttributesA(const char* path, uint32_t* attributes) {
    WideString wide(path);
    QX_RETURN_IF_FAILED(wide.Result());
    return static_cast<IFileSystem*>(this)->GetFileAttributesW(wide.Get(), attributes);
}

HRESULT QX_STDCALL NativeFileSystem::SetFileAttributesA(const char* path, uint32_t attributes) {
    WideString wide(path);
    QX_RETURN_IF_FAILED(wide.Result());
    return static_cast<IFileSystem*>(this)->SetFileAttributesW(wide.Get(), attributes);
}

HRESULT QX_STDCALL NativeFileSystem::GetFileAttributesExA(const char* path, uint32_t infoLevel,
                                                          FileAttributeData* data) {
    WideString wide(path);
    QX_RETURN_IF_FAILED(wide.Result());
    return static_cast<IFileSystem*>(this)->GetFileAttributesExW(wide.Get(), infoLevel, data);
}

HRESULT QX_STDCALL NativeFileSystem::FindFirstFileA(const char* pattern, FindDataA* data,
                                                    FileSystemHandle* handle) {
    WideString wide(pattern);
    QX_RETURN_IF_FAILED(wide.Result());
    FindData found;
    // Cleared so that a field the W form does not fill is converted as zero, not as leftover stack
    // contents.
    memset(&found, 0, sizeof(found));
    QX_RETURN_IF_FAILED(
        static_cast<IFileSystem*>(this)->FindFirstFileW(wide.Get(), &found, handle));
    // Null data skips only the conversion. The search has already been opened and its handle
    // returned, because the W form was given the local record.
    if (data) ConvertFindDataToAnsi(found, data);
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::FindNextFileA(FileSystemHandle handle, FindDataA* data) {
    FindData found;
    memset(&found, 0, sizeof(found));
    // Any failure, including the one that ends the enumeration, is returned unchanged and leaves
    // the caller's record untouched.
    QX_RETURN_IF_FAILED(static_cast<IFileSystem*>(this)->FindNextFileW(handle, &found));
    if (data) ConvertFindDataToAnsi(found, data);
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::CopyFileA(const char* existing, const char* target,
                                               BOOL failIfExists) {
    WideString from(existing);
    QX_RETURN_IF_FAILED(from.Result());
    // If this second conversion fails, the early return still destroys the first string. When
    // neither name converts, the status reported is the first one's.
    WideString to(target);
    QX_RETURN_IF_FAILED(to.Result());
    return static_cast<IFileSystem*>(this)->CopyFileW(from.Get(), to.Get(), failIfExists);
}

HRESULT QX_STDCALL NativeFileSystem::DeleteFileA(const char* path) {
    WideString wide(path);
    QX_RETURN_IF_FAILED(wide.Result());
    return static_cast<IFileSystem*>(this)->DeleteFileW(wide.Get());
}

HRESULT QX_STDCALL NativeFileSystem::MoveFileA(const char* existing, const char* target) {
    WideString from(existing);
    QX_RETURN_IF_FAILED(from.Result());
    WideString to(target);
    QX_RETURN_IF_FAILED(to.Result());
    return static_cast<IFileSystem*>(this)->MoveFileW(from.Get(), to.Get());
}

HRESULT QX_STDCALL NativeFileSystem::IsDirectoryA(const char* path) {
    // Preset because a path that fails to convert returns before the attributes are written.
    uint32_t attributes = INVALID_FILE_ATTRIBUTES;
    const HRESULT queried = static_cast<IFileSystem*>(this)->GetFileAttributesA(path, &attributes);
    // Called even after a failed query, so the result has to be judged before the value:
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them.
    return DirectoryAnswer(queried, attributes);
}

// The W form leaves its buffer unwritten when TMP is unset, so the wide text is
// terminated at the count it reports before anything converts it; and a
// multibyte form longer than the caller's buffer is reported as the bytes
// needed (S_FALSE), never stored without its terminator.
HRESULT QX_STDCALL NativeFileSystem::GetSpecialFolderA(uint32_t folder, char* buffer,
                                                       uint32_t* length) {
    if (!length) return E_INVALIDARG;
    // A null buffer counts as capacity zero whatever length says, which turns the call into a size
    // query.
    const uint32_t capacity = buffer ? *length : 0;
    HeapBlock<char16_t> wide;
    if (capacity != 0 && !wide.Allocate(capacity)) return E_OUTOFMEMORY;
    // A separate count keeps the caller's length unchanged if the W form fails.
    uint32_t count = capacity;
    const HRESULT result =
        static_cast<IFileSystemEx*>(this)->GetSpecialFolderW(folder, wide.Get(), &count);
    if (Failed(result)) return result;
    // This count is in UTF-16 units. Text that takes more bytes than units in the code page can
    // therefore draw a second S_FALSE, with the larger size, on the retry.
    if (result == S_FALSE) {
        *length = count;
        return S_FALSE;
    }
    // Relies on S_OK meaning that count is below capacity, as the last element is capacity - 1.
    wide[count] = 0;
    // With no destination the call only measures, giving the byte length without the terminator.
    const size_t needed = nt::QxWcsToMbs(nullptr, wide.Get(), 0);
    // Tested before the size comparison so that the failure marker is never taken for a length.
    if (needed == TEXT_CONVERSION_FAILED) return HR_NO_UNICODE_TRANSLATION;
    // Equality is too long as well, because the terminator needs a byte. With capacity 10, a
    // 9-byte text fits, while a 10-byte text reports 11.
    if (needed >= capacity) {
        *length = static_cast<uint32_t>(needed + 1);
        return S_FALSE;
    }
    // The check above guarantees room for the terminator, which stored leaves out: a 9-byte text
    // in a 10-byte buffer sets length to 9.
    const size_t stored = nt::QxWcsToMbs(buffer, wide.Get(), capacity);
    *length = static_cast<uint32_t>(stored);
    return S_OK;
}

}  // namespace qx
