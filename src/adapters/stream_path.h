// The path of a stream: it lives in the companion's bag (the stream keeps no
// copy), arrives and leaves as a PathRecord, and selects the A or W form of
// every file-system call by its kind.
#pragma once

#include "adapters/host_binding.h"
#include "framework/module_heap.h"
#include "qx/filesystem.h"
#include "qx/stream.h"

namespace qx {

// Bytes of a NUL-terminated text of `kind` with its terminator.
uint32_t PathByteLength(uint32_t kind, const void* text);

// The path stored under the reference's key: kind 0 for VT_LPSTR, kind 1 for
// VT_LPWSTR; an empty record (text null) for any other type or no value. The
// text is the bag's own copy, valid until the key is set again.
PathRecord ReadPath(const PropertyReference& reference);
// Stores the record's text (VT_LPSTR for kind 0, VT_LPWSTR otherwise).
HRESULT WritePath(const PropertyReference& reference, const PathRecord& path);

// A name brought to the kind of another path, converting (into a buffer it
// owns) only when the kinds differ.
class PathInKind {
public:
    PathInKind() = default;
    PathInKind(const PathInKind&) = delete;
    PathInKind& operator=(const PathInKind&) = delete;

    // E_INVALIDARG for a kind other than 0 or 1, a length of 0 or a text that
    // cannot be converted; E_OUTOFMEMORY when the buffer cannot be had.
    HRESULT Convert(const PathRecord& name, uint32_t kind);
    const PathRecord& Record() const { return record_; }

private:
    HeapBlock<char> buffer_;
    PathRecord record_ = {PATH_KIND_MULTIBYTE, 0, nullptr};
};

// Whether two records name the same text once brought to one kind; Unknown
// when a text is missing or the conversion cannot be made.
enum class PathMatch { Same, Different, Unknown };
PathMatch ComparePathText(const PathRecord& a, const PathRecord& b);

// The file-system calls that take a path, in the form the path's kind selects.
HRESULT GetPathAttributes(IFileSystem* fs, const PathRecord& path, uint32_t* attributes);
HRESULT SetPathAttributes(IFileSystem* fs, const PathRecord& path, uint32_t attributes);
HRESULT CreatePathFile(IFileSystem* fs, const PathRecord& path, uint32_t access,
                       uint32_t disposition, uint32_t flags, FileSystemHandle* handle);
// Clears a read-only bit first (and puts it back when the delete fails).
HRESULT DeletePathFile(IFileSystem* fs, const PathRecord& path);
// Moves `current` to `target`, bringing the target to the current path's kind.
HRESULT MovePathFile(IFileSystem* fs, const PathRecord& current, const PathRecord& target);

}  // namespace qx
