// Open files of the POSIX layer and the handle table that names them.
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

// 0 when the table cannot grow.
nt::HANDLE AddHandle(OpenFile* file);
// Null for any value that is not an open handle.
OpenFile* FindHandle(nt::HANDLE handle);
// Removes the handle from the table and hands its record back (null if none).
OpenFile* TakeHandle(nt::HANDLE handle);

}  // namespace qx::posix
