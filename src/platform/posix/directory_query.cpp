// POSIX implementation of ZwQueryDirectoryFile (FileDirectoryInformation).
//
// The first query on a directory handle takes the wildcard expression ("*"
// when none is given) and keeps it for every later query on the handle, and
// reads the directory once: the names are sorted by their upper-cased UTF-16
// form, so every enumeration is in the same, deterministic order; "." and ".."
// come first, except at the root "/", as Windows reports them for any
// directory but a drive's root. A restart reads the directory again. The first
// query that matches nothing gives STATUS_NO_SUCH_FILE, later ones past the end
// STATUS_NO_MORE_FILES. Entries are reported with the times, size and
// attributes of what they name (links followed; a dangling link as itself).
//
// Differences from Windows, on purpose: only FileDirectoryInformation is
// offered; file indexes are 0; names removed after the first query are skipped.
#include "platform/posix/directory_query.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/posix/file_facts.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/io_status.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/name_expression.h"
#include "platform/posix/status_table.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/text_codec.h"
#include "platform/posix/upcase.h"

namespace qx::posix {

struct ListedName {
    size_t offset;  // into the listing's name pool
    size_t units;
};

struct DirectoryListing {
    LayerArray<char16_t> expression;
    LayerArray<char16_t> pool;
    LayerArray<ListedName> names;
    LayerArray<bool> scratch;  // the matcher's positions
    size_t next = 0;
    bool reportedAny = false;
};

void FreeDirectoryListing(DirectoryListing* listing) {
    LayerDelete(listing);
}

namespace {

constexpr size_t FIXED_PART = offsetof(nt::FILE_DIRECTORY_INFORMATION, FileName);

bool AddName(DirectoryListing& listing, const char16_t* units, size_t count) {
    const size_t offset = listing.pool.Size();
    if (!listing.pool.Resize(offset + count)) return false;
    memcpy(listing.pool.Data() + offset, units, count * sizeof(char16_t));
    return listing.names.Append(ListedName{offset, count});
}

int CompareNames(const void* a, const void* b, void* context) {
    const char16_t* pool = static_cast<const char16_t*>(context);
    const ListedName* x = static_cast<const ListedName*>(a);
    const ListedName* y = static_cast<const ListedName*>(b);
    const int order = CompareIgnoringCase(pool + x->offset, x->units, pool + y->offset, y->units);
    if (order != 0) return order;
    // Names equal ignoring case still get one fixed order.
    for (size_t i = 0; i < x->units && i < y->units; ++i)
        if (pool[x->offset + i] != pool[y->offset + i])
            return pool[x->offset + i] < pool[y->offset + i] ? -1 : 1;
    return 0;
}

void DescriptorPath(int fd, char* path, size_t capacity) {
    snprintf(path, capacity, "/proc/self/fd/%d", fd);
}

bool IsRoot(const OpenFile* file) {
    return strcmp(file->node->path, "/") == 0;
}

// Reads every name of the directory into the listing, sorted.
nt::NTSTATUS ReadNames(const OpenFile* file, DirectoryListing& listing) {
    listing.pool.Clear();
    listing.names.Clear();
    listing.next = 0;
    listing.reportedAny = false;
    if (!IsRoot(file) && (!AddName(listing, u".", 1) || !AddName(listing, u"..", 2)))
        return nt::STATUS_NO_MEMORY;
    const size_t dots = listing.names.Size();
    char path[64];
    DescriptorPath(file->fd, path, sizeof(path));
    DIR* directory = Syscalls().opendir(path);
    if (!directory) return NtStatusFromErrno(errno);
    nt::NTSTATUS status = nt::STATUS_SUCCESS;
    while (struct dirent* entry = Syscalls().readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char16_t name[512];
        const size_t units = Utf8ToUtf16(name, 512, entry->d_name, strlen(entry->d_name), false);
        if (!AddName(listing, name, units)) {
            status = nt::STATUS_NO_MEMORY;
            break;
        }
    }
    Syscalls().closedir(directory);
    if (nt::NtSuccess(status) && listing.names.Size() > dots)
        qsort_r(listing.names.Data() + dots, listing.names.Size() - dots, sizeof(ListedName),
                CompareNames, listing.pool.Data());
    return status;
}

nt::NTSTATUS StartListing(OpenFile* file, const nt::UNICODE_STRING* fileName) {
    DirectoryListing* listing = LayerNew<DirectoryListing>();
    if (!listing) return nt::STATUS_NO_MEMORY;
    const bool given = fileName && fileName->Buffer && fileName->Length >= 2;
    const char16_t* expression = given ? fileName->Buffer : u"*";
    const size_t units = given ? fileName->Length / 2 : 1;
    if (!listing->expression.Resize(units) || !listing->scratch.Resize(units + 1)) {
        LayerDelete(listing);
        return nt::STATUS_NO_MEMORY;
    }
    memcpy(listing->expression.Data(), expression, units * sizeof(char16_t));
    file->listing = listing;
    return nt::STATUS_SUCCESS;
}

bool Matches(DirectoryListing& listing, const ListedName& name) {
    return NameMatchesExpression(listing.pool.Data() + name.offset, name.units,
                                 listing.expression.Data(), listing.expression.Size(),
                                 listing.scratch.Data());
}

// The facts of one listed name; false when it has gone since it was listed.
bool FactsOfName(const OpenFile* file, const DirectoryListing& listing, const ListedName& name,
                 FileFacts* facts) {
    const char16_t* units = listing.pool.Data() + name.offset;
    if (name.units == 1 && units[0] == u'.') return FactsOfDescriptor(file->fd, facts);
    char bytes[1024];
    const size_t length = Utf16ToUtf8(bytes, sizeof(bytes) - 1, units, name.units, false);
    if (length == CONVERSION_FAILED) return false;
    bytes[length] = 0;
    return FactsAt(file->fd, bytes, facts);
}

// Writes one entry at `out`; returns the bytes it takes (its name may be cut
// short when `room` is too small, reported through `overflowed`).
size_t WriteEntry(const FileFacts& facts, const char16_t* name, size_t units, char* out,
                  size_t room, bool* overflowed) {
    nt::FILE_DIRECTORY_INFORMATION entry;
    memset(&entry, 0, FIXED_PART);
    nt::FILE_NETWORK_OPEN_INFORMATION info;
    FillNetworkOpen(facts, &info);
    entry.CreationTime = info.CreationTime;
    entry.LastAccessTime = info.LastAccessTime;
    entry.LastWriteTime = info.LastWriteTime;
    entry.ChangeTime = info.ChangeTime;
    entry.EndOfFile = info.EndOfFile;
    entry.AllocationSize = info.AllocationSize;
    entry.FileAttributes = info.FileAttributes;
    entry.FileNameLength = static_cast<nt::ULONG>(units * sizeof(char16_t));
    memcpy(out, &entry, FIXED_PART);
    const size_t nameBytes = units * sizeof(char16_t);
    const size_t copied =
        nameBytes <= room - FIXED_PART ? nameBytes : (room - FIXED_PART) & ~size_t(1);
    memcpy(out + FIXED_PART, name, copied);
    *overflowed = copied < nameBytes;
    return FIXED_PART + copied;
}

nt::NTSTATUS Fill(OpenFile* file, char* buffer, nt::ULONG length, bool single,
                  nt::ULONG_PTR* used) {
    DirectoryListing& listing = *file->listing;
    size_t offset = 0;
    nt::FILE_DIRECTORY_INFORMATION* previous = nullptr;
    while (listing.next < listing.names.Size()) {
        const ListedName& name = listing.names[listing.next];
        FileFacts facts;
        if (!Matches(listing, name) || !FactsOfName(file, listing, name, &facts)) {
            ++listing.next;
            continue;
        }
        const size_t start = (offset + 7) & ~size_t(7);
        const size_t needed = FIXED_PART + name.units * sizeof(char16_t);
        if (previous && (start >= length || length - start < needed)) break;  // next call
        if (start + FIXED_PART > length) break;
        bool overflowed = false;
        const size_t written = WriteEntry(facts, listing.pool.Data() + name.offset, name.units,
                                          buffer + start, length - start, &overflowed);
        if (previous)
            previous->NextEntryOffset =
                static_cast<nt::ULONG>(start - (reinterpret_cast<char*>(previous) - buffer));
        previous = reinterpret_cast<nt::FILE_DIRECTORY_INFORMATION*>(buffer + start);
        offset = start + written;
        ++listing.next;
        listing.reportedAny = true;
        if (overflowed) {
            *used = offset;
            return nt::STATUS_BUFFER_OVERFLOW;
        }
        if (single) break;
    }
    *used = offset;
    if (previous) return nt::STATUS_SUCCESS;
    return listing.reportedAny ? nt::STATUS_NO_MORE_FILES : nt::STATUS_NO_SUCH_FILE;
}

}  // namespace

}  // namespace qx::posix

namespace nt {

using namespace qx::posix;

NTSTATUS NTAPI ZwQueryDirectoryFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* ioStatus,
                                    void* information, ULONG length,
                                    FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry,
                                    UNICODE_STRING* fileName, BOOLEAN restartScan) {
    OpenFile* file = FindHandle(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    if (!ioStatus || !information) return STATUS_INVALID_PARAMETER;
    if (infoClass != FileDirectoryInformation) return STATUS_INVALID_INFO_CLASS;
    if (length < FIXED_PART) return STATUS_INFO_LENGTH_MISMATCH;
    if (!file->node->isDirectory) return STATUS_INVALID_PARAMETER;
    if (!(file->access & FILE_LIST_DIRECTORY)) return STATUS_ACCESS_DENIED;
    NTSTATUS status = STATUS_SUCCESS;
    const bool first = file->listing == nullptr;
    if (first) status = StartListing(file, fileName);
    if (NtSuccess(status) && (first || restartScan)) status = ReadNames(file, *file->listing);
    ULONG_PTR used = 0;
    if (NtSuccess(status))
        status = Fill(file, static_cast<char*>(information), length, returnSingleEntry != 0, &used);
    return Complete(ioStatus, status, used);
}

}  // namespace nt
