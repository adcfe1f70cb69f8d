// Open files of the POSIX layer and the handle table that names them and the
// open registry keys.
//
// A handle is a 32-bit value built from a slot index and the slot's generation,
// never a pointer: a closed or stale handle (its slot reused since) and any
// value the table never issued are refused with STATUS_INVALID_HANDLE. Values
// are multiples of 4 with a non-zero index part, so 0 and -1 are never handles.
#pragma once

#include <sys/types.h>

#include "platform/nt.h"

namespace qx::posix {

struct DirectoryListing;

// What the file system itself remembers of one file while handles to it are
// open (one per device and inode): its share-access counts, as Windows keeps
// them per file object, and its delete disposition.
struct FileNode {
    FileNode* next;
    dev_t device;
    ino_t inode;
    uint32_t handleCount;  // every open handle: the node lives while it is not 0
    uint32_t openCount;    // the handles taking part in sharing
    uint32_t readers, writers, deleters;
    uint32_t sharedRead, sharedWrite, sharedDelete;
    bool deletePending;
    bool isDirectory;
    char* path;  // the name the file is deleted by; layer heap, NUL-terminated
};

struct OpenFile {
    int fd;  // O_PATH descriptor when the handle has no data access
    FileNode* node;
    nt::ACCESS_MASK access;  // generic rights already mapped
    nt::ULONG shareAccess;
    nt::ULONG options;
    int64_t position;
    bool deleteOnClose;
    DirectoryListing* listing;  // built by the first directory query
};

struct OpenKey;

// What a handle names. A handle of one kind is no handle at all to the calls
// of another: a key handle given to a file call is refused, and the reverse.
enum class HandleKind : uint8_t { file, key };

// 0 when the table cannot grow.
nt::HANDLE AddHandle(HandleKind kind, void* record);
// Null for any value that is not an open handle of that kind.
void* FindHandle(HandleKind kind, nt::HANDLE handle);
// Removes the handle from the table and hands its record back (null if none).
void* TakeHandle(HandleKind kind, nt::HANDLE handle);

inline nt::HANDLE AddHandle(OpenFile* file) {
    return AddHandle(HandleKind::file, file);
}
inline OpenFile* FindHandle(nt::HANDLE handle) {
    return static_cast<OpenFile*>(FindHandle(HandleKind::file, handle));
}
inline OpenFile* TakeHandle(nt::HANDLE handle) {
    return static_cast<OpenFile*>(TakeHandle(HandleKind::file, handle));
}
inline nt::HANDLE AddHandle(OpenKey* key) {
    return AddHandle(HandleKind::key, key);
}
inline OpenKey* FindKeyHandle(nt::HANDLE handle) {
    return static_cast<OpenKey*>(FindHandle(HandleKind::key, handle));
}
inline OpenKey* TakeKeyHandle(nt::HANDLE handle) {
    return static_cast<OpenKey*>(TakeHandle(HandleKind::key, handle));
}

}  // namespace qx::posix
