/*
 * Reads and stores a stream's path as a property value and routes file-system calls to their A or
 * W form by the record's kind. ReadPath and WritePath go through a PropertyReference, so the text
 * stays with the bag. Where two paths meet, as in ComparePathText and MovePathFile, PathInKind
 * first brings the second to the kind of the first. Texts must be NUL-terminated, because lengths
 * are measured by scanning.
 */
#include "adapters/stream_path.h"

#include "adapters/adapter_constants.h"
#include "framework/result.h"
#include "platform/nt.h"

namespace qx {

namespace {

// Delete sharing is left out, so on a Windows disk a file opened here cannot be deleted or renamed
// until its handle is closed.
constexpr uint32_t SHARE_READ_WRITE = FILE_SHARE_READ | FILE_SHARE_WRITE;

size_t NarrowLength(const char* text) {
    size_t length = 0;
    while (text[length]) ++length;
    return length;
}

const char* Narrow(const PathRecord& path) {
    return static_cast<const char*>(path.text);
}
const char16_t* Wide(const PathRecord& path) {
    return static_cast<const char16_t*>(path.text);
}
bool IsWide(const PathRecord& path) {
    return path.kind == PATH_KIND_WIDE;
}

}  // namespace

// For "ab" the wide form gives 2 * 2 + 2 = 6 bytes and the multibyte form 2 + 1 = 3. Callers here
// test for a null text first.
uint32_t PathByteLength(uint32_t kind, const void* text) {
    if (kind == PATH_KIND_WIDE)
        return static_cast<uint32_t>(2 * nt::QxWcsLen(static_cast<const char16_t*>(text)) + 2);
    return static_cast<uint32_t>(NarrowLength(static_cast<const char*>(text)) + 1);
}

PathRecord ReadPath(const PropertyReference& reference) {
    PathRecord path = {PATH_KIND_MULTIBYTE, 0, nullptr};
    const PROPVARIANT* value = reference.Get();
    if (!value) return path;
    if (value->vt == VT_LPSTR) {
        path.text = value->pszVal;
    } else if (value->vt == VT_LPWSTR) {
        path.kind = PATH_KIND_WIDE;
        path.text = value->pwszVal;
    }
    // A string type may still carry a null pointer; the length then stays 0.
    if (path.text) path.length = PathByteLength(path.kind, path.text);
    return path;
}

HRESULT WritePath(const PropertyReference& reference, const PathRecord& path) {
    PROPVARIANT value = {};
    if (path.kind == PATH_KIND_MULTIBYTE) {
        value.vt = VT_LPSTR;
        value.pszVal = const_cast<char*>(Narrow(path));
    } else {
        value.vt = VT_LPWSTR;
        value.pwszVal = const_cast<char16_t*>(Wide(path));
    }
    return reference.Set(value);
}

// The converted size is measured first: a multibyte form of UTF-16 text can be
// longer than the UTF-16 bytes, so no fixed buffer is safe.
HRESULT PathInKind::Convert(const PathRecord& name, uint32_t kind) {
    QX_RETURN_IF(name.kind > PATH_KIND_WIDE || kind > PATH_KIND_WIDE || !name.text, E_INVALIDARG);
    QX_RETURN_IF(name.length == 0, E_INVALIDARG);
    // No copy is made: the record borrows the caller's text, which must outlive its use here, and
    // keeps the length the caller gave.
    if (name.kind == kind) {
        record_ = name;
        return S_OK;
    }
    if (kind == PATH_KIND_WIDE) {
        // A null target asks only for the number of units, without the terminator. Each unit takes
        // two bytes, hence the halved limit. For "ab", units is 2 and both the buffer and the
        // record's length are 6 bytes.
        const size_t units = nt::QxMbsToWcs(nullptr, Narrow(name), 0);
        QX_RETURN_IF(units == CONVERSION_FAILED || units > LARGEST_PATH_BYTES / 2, E_INVALIDARG);
        QX_RETURN_IF(!buffer_.Allocate((units + 1) * sizeof(char16_t)), E_OUTOFMEMORY);
        char16_t* wide = reinterpret_cast<char16_t*>(buffer_.Get());
        // The second pass must yield the count the buffer was sized for; any other result is
        // refused.
        QX_RETURN_IF(nt::QxMbsToWcs(wide, Narrow(name), units + 1) != units, E_INVALIDARG);
        wide[units] = 0;
        record_ = {PATH_KIND_WIDE, static_cast<uint32_t>(2 * units + 2), wide};
        return S_OK;
    }
    // This count is already in bytes, so the limit applies undivided and the terminator adds 1,
    // not 2.
    const size_t bytes = nt::QxWcsToMbs(nullptr, Wide(name), 0);
    QX_RETURN_IF(bytes == CONVERSION_FAILED || bytes > LARGEST_PATH_BYTES, E_INVALIDARG);
    QX_RETURN_IF(!buffer_.Allocate(bytes + 1), E_OUTOFMEMORY);
    char* narrow = buffer_.Get();
    QX_RETURN_IF(nt::QxWcsToMbs(narrow, Wide(name), bytes + 1) != bytes, E_INVALIDARG);
    narrow[bytes] = 0;
    record_ = {PATH_KIND_MULTIBYTE, static_cast<uint32_t>(bytes + 1), narrow};
    return S_OK;
}

PathMatch ComparePathText(const PathRecord& a, const PathRecord& b) {
    if (!a.text || !b.text) return PathMatch::Unknown;
    // Convert refuses a length of 0, so a record that came without one gets it measured here.
    PathRecord counted = b;
    if (counted.length == 0) counted.length = PathByteLength(b.kind, b.text);
    PathInKind other;
    if (Failed(other.Convert(counted, a.kind))) return PathMatch::Unknown;
    // The length field of `a` is ignored and measured afresh. Bytes are compared exactly, so "A"
    // and "a" are Different.
    const uint32_t length = PathByteLength(a.kind, a.text);
    if (other.Record().length != length) return PathMatch::Different;
    const uint8_t* x = static_cast<const uint8_t*>(a.text);
    const uint8_t* y = static_cast<const uint8_t*>(other.Record().text);
    for (uint32_t i = 0; i < length; ++i)
        if (x[i] != y[i]) return PathMatch::Different;
    return PathMatch::Same;
}

HRESULT GetPathAttributes(IFileSystem* fs, const PathRecord& path, uint32_t* attributes) {
    return IsWide(path) ? fs->GetFileAttributesW(Wide(path), attributes)
                        : fs->GetFileAttributesA(Narrow(path), attributes);
}

HRESULT SetPathAttributes(IFileSystem* fs, const PathRecord& path, uint32_t attributes) {
    return IsWide(path) ? fs->SetFileAttributesW(Wide(path), attributes)
                        : fs->SetFileAttributesA(Narrow(path), attributes);
}

HRESULT CreatePathFile(IFileSystem* fs, const PathRecord& path, uint32_t access,
                       uint32_t disposition, uint32_t flags, FileSystemHandle* handle) {
    return IsWide(path) ? fs->CreateFileW(Wide(path), access, SHARE_READ_WRITE, nullptr,
                                          disposition, flags, 0, handle)
                        : fs->CreateFileA(Narrow(path), access, SHARE_READ_WRITE, nullptr,
                                          disposition, flags, 0, handle);
}

HRESULT DeletePathFile(IFileSystem* fs, const PathRecord& path) {
    uint32_t attributes = 0;
    // When the attributes cannot be read the delete is still tried, and its result decides.
    const bool readOnly =
        GetPathAttributes(fs, path, &attributes) == S_OK && (attributes & FILE_ATTRIBUTE_READONLY);
    // Attributes 0x21 (read-only and archive) become 0x20 here, and a failed delete puts 0x21
    // back. If the bit cannot be cleared, no delete is attempted.
    if (readOnly)
        QX_RETURN_IF_FAILED(SetPathAttributes(fs, path, attributes & ~FILE_ATTRIBUTE_READONLY));
    const HRESULT deleted =
        IsWide(path) ? fs->DeleteFileW(Wide(path)) : fs->DeleteFileA(Narrow(path));
    // A file that stays must not lose its read-only bit to the attempt.
    if (Failed(deleted) && readOnly) SetPathAttributes(fs, path, attributes);
    return deleted;
}

HRESULT MovePathFile(IFileSystem* fs, const PathRecord& current, const PathRecord& target) {
    QX_RETURN_IF(current.kind > PATH_KIND_WIDE, E_INVALIDARG);
    // One move call takes both names in a single form. `converted` may own the target's text, so
    // it has to live until that call returns.
    PathInKind converted;
    QX_RETURN_IF_FAILED(converted.Convert(target, current.kind));
    const PathRecord& name = converted.Record();
    return IsWide(current) ? fs->MoveFileW(Wide(current), Wide(name))
                           : fs->MoveFileA(Narrow(current), Narrow(name));
}

}  // namespace qx
