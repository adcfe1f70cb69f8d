// POSIX implementation of the information calls: ZwQueryInformationFile,
// ZwSetInformationFile, ZwQueryAttributesFile, ZwQueryFullAttributesFile.
//
// Classes answered: basic (4), standard (5), rename (10, set), disposition
// (13, set), position (14), end of file (20, set), network open (34, query).
// A rename without replace never replaces, atomically (renameat2 with
// RENAME_NOREPLACE, or link-then-unlink for files where the file system lacks
// it); a rename with replace refuses, as Windows does, a target that is a
// directory or that has handles open. Setting basic information changes the
// last-access and last-write times (a zero time means "leave it") and the
// read-only state. Differences from Windows, on purpose: a creation time
// cannot be set; other attribute bits are accepted and not stored; a rename
// names its target in full (no root directory handle).
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform/posix/file_facts.h"
#include "platform/posix/file_nodes.h"
#include "platform/posix/io_status.h"
#include "platform/posix/native_names.h"
#include "platform/posix/status_table.h"
#include "platform/posix/syscalls.h"

namespace qx::posix {

namespace {

// Lets the helpers in this namespace write the test unqualified; the calls in namespace nt further
// down find nt::NtSuccess first.
bool NtSuccess(nt::NTSTATUS status) {
    return nt::NtSuccess(status);
}

// The path through which an open descriptor, O_PATH ones included, can be
// changed by path-based calls: it follows the file through renames.
void DescriptorPath(int fd, char* path, size_t capacity) {
    // The longest result is 14 characters of prefix, 11 for a signed 32-bit number and the NUL, 26
    // in all, so the 64-byte buffer SetBasic passes cannot truncate it.
    snprintf(path, capacity, "/proc/self/fd/%d", fd);
}

// Asks the descriptor, not the recorded path, so the answer belongs to the opened file even if its
// name has moved. errno is read directly after the failed call, before anything else can overwrite
// it.
nt::NTSTATUS HandleFacts(const OpenFile* file, FileFacts* facts) {
    return FactsOfDescriptor(file->fd, facts) ? nt::STATUS_SUCCESS : NtStatusFromErrno(errno);
}

// Needs no particular access right on the handle, unlike the basic and network-open queries, which
// demand FILE_READ_ATTRIBUTES.
nt::NTSTATUS QueryStandard(const OpenFile* file, nt::FILE_STANDARD_INFORMATION* info) {
    FileFacts facts;
    const nt::NTSTATUS status = HandleFacts(file, &facts);
    if (!NtSuccess(status)) return status;
    const bool directory = S_ISDIR(facts.info.st_mode);
    // Clears the whole record first, so that bytes between or after the fields do not keep what
    // the caller's buffer held.
    memset(info, 0, sizeof(*info));
    // st_blocks counts units of 512 bytes whatever the file system's block size: a 10-byte file
    // occupying 8 units reports an allocation of 4096 and an end of file of 10. A sparse file can
    // report less allocated than its length.
    info->AllocationSize = directory ? 0 : static_cast<int64_t>(facts.info.st_blocks) * 512;
    info->EndOfFile = directory ? 0 : facts.info.st_size;
    info->NumberOfLinks = static_cast<nt::ULONG>(facts.info.st_nlink);
    // The flag lives in the node shared by the handles of this file, so a deletion requested
    // through one handle shows through the others.
    info->DeletePending = file->node->deletePending;
    info->Directory = directory;
    return nt::STATUS_SUCCESS;
}

// Both 0 and -1 leave a time as it is; SetBasic must test for them before trusting a converted
// value.
bool LeavesTime(nt::LARGE_INTEGER time) {
    return time == 0 || time == -1;
}

// Applies the times first and the read-only state second. The two steps are not one transaction:
// when the second fails, the new times stay.
nt::NTSTATUS SetBasic(const OpenFile* file, const nt::FILE_BASIC_INFORMATION* basic) {
    if (!(file->access & nt::FILE_WRITE_ATTRIBUTES)) return nt::STATUS_ACCESS_DENIED;
    char path[64];
    DescriptorPath(file->fd, path, sizeof(path));
    // When both times are to be left, the system call is skipped altogether, so a request for
    // attributes alone cannot fail on the times.
    if (!LeavesTime(basic->LastAccessTime) || !LeavesTime(basic->LastWriteTime)) {
        struct timespec times[2];
        times[0] = TimespecFromFileTime(basic->LastAccessTime);
        times[1] = TimespecFromFileTime(basic->LastWriteTime);
        // UTIME_OMIT in tv_nsec makes the kernel ignore that entry's tv_sec, so the meaningless
        // seconds converted from 0 or -1 do no harm. It has to be stored after the conversion,
        // which would overwrite it.
        if (LeavesTime(basic->LastAccessTime)) times[0].tv_nsec = UTIME_OMIT;
        if (LeavesTime(basic->LastWriteTime)) times[1].tv_nsec = UTIME_OMIT;
        if (Syscalls().utimensat(AT_FDCWD, path, times, 0) != 0) return NtStatusFromErrno(errno);
    }
    // Zero attributes mean no change. To clear read-only a caller passes a nonzero value without
    // that bit, such as 0x80.
    if (basic->FileAttributes == 0) return nt::STATUS_SUCCESS;
    FileFacts facts;
    // The current mode is needed because SetReadOnly changes only write bits. Setting read-only
    // turns 0664 into 0444; clearing it then gives 0644, since only the owner's bit comes back.
    const nt::NTSTATUS status = HandleFacts(file, &facts);
    if (!NtSuccess(status)) return status;
    return SetReadOnly(path, facts.info,
                       (basic->FileAttributes & nt::FILE_ATTRIBUTE_READONLY) != 0);
}

// A directory that cannot be opened counts as not empty, so SetDisposition refuses to mark it.
bool DirectoryIsEmpty(const char* path) {
    DIR* listing = Syscalls().opendir(path);
    if (!listing) return false;
    bool empty = true;
    while (struct dirent* entry = Syscalls().readdir(listing)) {
        // These two entries do not count as content; the first other name settles the answer, and
        // the loop is left by break so that the listing is still closed.
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    Syscalls().closedir(listing);
    return empty;
}

// Only sets or clears a mark. The removal happens in DetachNode when the last handle to the file
// closes, so until then the mark can be withdrawn, which needs no check beyond the DELETE right.
nt::NTSTATUS SetDisposition(OpenFile* file, const nt::FILE_DISPOSITION_INFORMATION* info) {
    if (!(file->access & nt::DELETE)) return nt::STATUS_ACCESS_DENIED;
    if (!info->DeleteFile) {
        file->node->deletePending = false;
        return nt::STATUS_SUCCESS;
    }
    FileFacts facts;
    const nt::NTSTATUS status = HandleFacts(file, &facts);
    if (!NtSuccess(status)) return status;
    // IsReadOnly is false for directories, so this refusal concerns other files only.
    if (IsReadOnly(facts.info)) return nt::STATUS_CANNOT_DELETE;
    // Tested now because rmdir runs only at the last close, too late for this call to report the
    // failure. A name added in between still makes that rmdir fail.
    if (S_ISDIR(facts.info.st_mode) && !DirectoryIsEmpty(file->node->path))
        return nt::STATUS_DIRECTORY_NOT_EMPTY;
    file->node->deletePending = true;
    return nt::STATUS_SUCCESS;
}

// ftruncate both shortens and extends; an extension reads as zeros. The handle's own position is
// not adjusted.
nt::NTSTATUS SetEndOfFile(const OpenFile* file, const nt::FILE_END_OF_FILE_INFORMATION* info) {
    if (!(file->access & nt::FILE_WRITE_DATA)) return nt::STATUS_ACCESS_DENIED;
    if (file->node->isDirectory) return nt::STATUS_INVALID_PARAMETER;
    if (info->EndOfFile < 0) return nt::STATUS_INVALID_PARAMETER;
    if (Syscalls().ftruncate(file->fd, info->EndOfFile) != 0) return NtStatusFromErrno(errno);
    return nt::STATUS_SUCCESS;
}

// Moves the file; `replace` false never replaces an existing name, atomically.
nt::NTSTATUS MovePath(const char* from, const char* to, bool replace, bool directory) {
    // POSIX rename replaces an existing target in one step, so the name never goes missing for
    // other programs.
    if (replace) {
        return Syscalls().rename(from, to) == 0 ? nt::STATUS_SUCCESS : NtStatusFromErrno(errno);
    }
    if (Syscalls().renameNoReplace(from, to) == 0) return nt::STATUS_SUCCESS;
    // Only these two errors lead to the fallback. Any other, an existing target (EEXIST) included,
    // is the final answer and must not be retried another way.
    if (errno != EINVAL && errno != ENOSYS) return NtStatusFromErrno(errno);
    // The file system lacks the no-replace rename: a hard link fails on an
    // existing name just as atomically (directories cannot be linked).
    if (directory) return nt::STATUS_NOT_SUPPORTED;
    // Link comes before unlink so that the file has at least one name throughout; for a moment it
    // has both.
    if (Syscalls().link(from, to) != 0) return NtStatusFromErrno(errno);
    Syscalls().unlink(from);
    return nt::STATUS_SUCCESS;
}

// The target of a rename: its directory looked up ignoring case; its last
// name as given when that only changes the case of the file's own name.
nt::NTSTATUS RenameTarget(const nt::UNICODE_STRING* name, const FileFacts& source,
                          PosixPath* target, bool* existsAsOther, bool* otherIsDirectory,
                          bool* otherIsOpen) {
    // On success the caller owns the target path and must free it; on failure nothing is left for
    // it to free.
    nt::NTSTATUS status = PosixPathFromNtName(name, true, target);
    if (!NtSuccess(status)) return status;
    FileFacts found;
    *existsAsOther = false;
    // Links are not followed, because a rename acts on the link itself. A failed lookup counts as
    // a free name, and the two remaining outputs are then not written, so the caller must
    // initialise them.
    if (!FactsOfPath(target->text, true, &found)) return nt::STATUS_SUCCESS;
    // The same device and inode mean the lookup ignoring case found the file being renamed, which
    // must not count as a collision with itself.
    if (found.info.st_dev == source.info.st_dev && found.info.st_ino == source.info.st_ino) {
        PosixPath exact;
        // The second conversion keeps the caller's spelling. With "/d/readme.txt" found and
        // README.TXT given, the part before the last slash, "/d", is joined to "/README.TXT".
        status = PosixPathFromNtName(name, false, &exact);
        if (!NtSuccess(status)) {
            // The caller frees the target only after success, so it is released here.
            FreePosixPath(target);
            return status;
        }
        // Same directory, the given spelling of the last name.
        const char* lastGiven = strrchr(exact.text, '/');
        const char* lastFound = strrchr(target->text, '/');
        char combined[PATH_MAX];
        const int length =
            snprintf(combined, sizeof(combined), "%.*s%s",
                     static_cast<int>(lastFound - target->text), target->text, lastGiven);
        FreePosixPath(&exact);
        if (length < 0 || static_cast<size_t>(length) >= sizeof(combined) ||
            static_cast<size_t>(length) > target->length) {
            // The case-changed spelling has another byte length: keep the given path.
            FreePosixPath(target);
            return PosixPathFromNtName(name, false, target);
        }
        // Overwrites the text in place, which is possible only because the check above ensured
        // that the new spelling is no longer than the old. The extra byte is the terminating NUL.
        memcpy(target->text, combined, static_cast<size_t>(length) + 1);
        target->length = static_cast<size_t>(length);
        return nt::STATUS_SUCCESS;
    }
    *existsAsOther = true;
    *otherIsDirectory = S_ISDIR(found.info.st_mode);
    *otherIsOpen = FindNode(found.info.st_dev, found.info.st_ino) != nullptr;
    return nt::STATUS_SUCCESS;
}

// Validates the variable-length record, resolves the target, decides whether the move is allowed,
// moves the file and then records the new path in the node.
nt::NTSTATUS SetRename(OpenFile* file, const void* information, nt::ULONG length) {
    if (!(file->access & nt::DELETE)) return nt::STATUS_ACCESS_DENIED;
    const auto* info = static_cast<const nt::FILE_RENAME_INFORMATION*>(information);
    const size_t fixed = offsetof(nt::FILE_RENAME_INFORMATION, FileName);
    // The first test must precede the subtraction, which would wrap around for a short buffer. The
    // name length is in bytes: 0xFFFE is the largest even value a 16-bit Length holds, and an odd
    // one would split a character.
    if (length < fixed || info->FileNameLength > length - fixed || info->FileNameLength > 0xFFFE ||
        info->FileNameLength % 2 != 0)
        return nt::STATUS_INVALID_PARAMETER;
    if (info->RootDirectory) return nt::STATUS_NOT_SUPPORTED;
    FileFacts source;
    nt::NTSTATUS status = HandleFacts(file, &source);
    if (!NtSuccess(status)) return status;
    nt::UNICODE_STRING name;
    // The string borrows the caller's record without copying; its length is explicit, so the name
    // needs no terminator.
    name.Buffer = const_cast<char16_t*>(info->FileName);
    name.Length = static_cast<uint16_t>(info->FileNameLength);
    name.MaximumLength = name.Length;
    PosixPath target;
    bool exists = false, isDirectory = false, isOpen = false;
    status = RenameTarget(&name, source, &target, &exists, &isDirectory, &isOpen);
    if (!NtSuccess(status)) return status;
    // A known collision is refused before the file system is touched. MovePath still guards
    // against a name that appears after this check. A target equal to the recorded path needs no
    // move and succeeds.
    if (exists && !info->ReplaceIfExists)
        status = nt::STATUS_OBJECT_NAME_COLLISION;
    else if (exists && (isDirectory || isOpen))
        status = nt::STATUS_ACCESS_DENIED;
    else if (strcmp(target.text, file->node->path) != 0)
        status = MovePath(file->node->path, target.text, info->ReplaceIfExists != 0,
                          S_ISDIR(source.info.st_mode));
    // Refines the status from the target path, so it has to run before that path is freed.
    if (status == nt::STATUS_OBJECT_NAME_NOT_FOUND) status = MissingNameStatus(target);
    // The node's path is what DetachNode later deletes and SetDisposition lists, so it must follow
    // the move; otherwise a pending deletion would go to the old name.
    if (NtSuccess(status) && !RenameNode(file->node, target.text)) status = nt::STATUS_NO_MEMORY;
    FreePosixPath(&target);
    return status;
}

// A buffer larger than the record is accepted. Rename does not use this test, as its record varies
// in length.
bool Fits(nt::ULONG length, size_t record) {
    return length >= record;
}

// Facts of the file an object-attributes record names (for the attribute queries).
nt::NTSTATUS PathFacts(nt::OBJECT_ATTRIBUTES* attributes, FileFacts* facts) {
    if (!attributes || !attributes->ObjectName) return nt::STATUS_INVALID_PARAMETER;
    if (attributes->RootDirectory) return nt::STATUS_NOT_SUPPORTED;
    PosixPath path;
    nt::NTSTATUS status = PosixPathFromNtName(
        attributes->ObjectName, (attributes->Attributes & nt::OBJ_CASE_INSENSITIVE) != 0, &path);
    if (!NtSuccess(status)) return status;
    // Links are followed here, so a link is described by its target and a dangling one is reported
    // as missing.
    if (!FactsOfPath(path.text, false, facts)) {
        status = (errno == ENOENT || errno == ENOTDIR) ? MissingNameStatus(path)
                                                       : NtStatusFromErrno(errno);
    } else if (path.trailingSeparator && !S_ISDIR(facts->info.st_mode)) {
        // A name ending in a separator can only mean a directory, so an ordinary file found under
        // it is refused.
        status = nt::STATUS_OBJECT_NAME_INVALID;
    } else {
        // A file marked for deletion still exists on disk until its last handle closes; the node
        // reveals the mark. Only files open through this layer have one.
        const FileNode* node = FindNode(facts->info.st_dev, facts->info.st_ino);
        if (node && node->deletePending) status = nt::STATUS_DELETE_PENDING;
    }
    FreePosixPath(&path);
    return status;
}

}  // namespace

}  // namespace qx::posix

namespace nt {

using namespace qx::posix;

// Invalid handles, null pointers, short buffers and unknown classes return at once, without going
// through Complete. Later outcomes, access refusals included, pass through it with the I/O status
// block.
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus, void* information,
                                      ULONG length, FILE_INFORMATION_CLASS infoClass) {
    OpenFile* file = FindHandle(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    if (!ioStatus || !information) return STATUS_INVALID_PARAMETER;
    FileFacts facts;
    NTSTATUS status;
    switch (infoClass) {
    case FileBasicInformation:
        if (!Fits(length, sizeof(FILE_BASIC_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        if (!(file->access & FILE_READ_ATTRIBUTES))
            return Complete(ioStatus, STATUS_ACCESS_DENIED, 0);
        status = HandleFacts(file, &facts);
        if (NtSuccess(status)) FillBasic(facts, static_cast<FILE_BASIC_INFORMATION*>(information));
        return Complete(ioStatus, status, sizeof(FILE_BASIC_INFORMATION));
    case FileStandardInformation:
        if (!Fits(length, sizeof(FILE_STANDARD_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        status = QueryStandard(file, static_cast<FILE_STANDARD_INFORMATION*>(information));
        return Complete(ioStatus, status, sizeof(FILE_STANDARD_INFORMATION));
    case FilePositionInformation:
        if (!Fits(length, sizeof(FILE_POSITION_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        // The position is kept by the layer in the open-file record, so no system call is made and
        // no access right is asked for.
        static_cast<FILE_POSITION_INFORMATION*>(information)->CurrentByteOffset = file->position;
        return Complete(ioStatus, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    case FileNetworkOpenInformation:
        if (!Fits(length, sizeof(FILE_NETWORK_OPEN_INFORMATION)))
            return STATUS_INFO_LENGTH_MISMATCH;
        if (!(file->access & FILE_READ_ATTRIBUTES))
            return Complete(ioStatus, STATUS_ACCESS_DENIED, 0);
        status = HandleFacts(file, &facts);
        if (NtSuccess(status))
            FillNetworkOpen(facts, static_cast<FILE_NETWORK_OPEN_INFORMATION*>(information));
        return Complete(ioStatus, status, sizeof(FILE_NETWORK_OPEN_INFORMATION));
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

// Mirrors the query call's order of checks, except that rename checks its own length, so a
// malformed rename record does go through Complete. Setting returns no data, hence the count of 0
// throughout.
NTSTATUS NTAPI ZwSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus, void* information,
                                    ULONG length, FILE_INFORMATION_CLASS infoClass) {
    OpenFile* file = FindHandle(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    if (!ioStatus || !information) return STATUS_INVALID_PARAMETER;
    switch (infoClass) {
    case FileBasicInformation:
        if (!Fits(length, sizeof(FILE_BASIC_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        return Complete(ioStatus, SetBasic(file, static_cast<FILE_BASIC_INFORMATION*>(information)),
                        0);
    case FileRenameInformation:
        return Complete(ioStatus, SetRename(file, information, length), 0);
    case FileDispositionInformation:
        if (!Fits(length, sizeof(FILE_DISPOSITION_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        return Complete(
            ioStatus, SetDisposition(file, static_cast<FILE_DISPOSITION_INFORMATION*>(information)),
            0);
    case FilePositionInformation: {
        if (!Fits(length, sizeof(FILE_POSITION_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        const int64_t position =
            static_cast<FILE_POSITION_INFORMATION*>(information)->CurrentByteOffset;
        // A negative position is refused and the old one kept. One beyond the end of the file is
        // accepted, as nothing here compares it with the length.
        if (position < 0) return Complete(ioStatus, STATUS_INVALID_PARAMETER, 0);
        file->position = position;
        return Complete(ioStatus, STATUS_SUCCESS, 0);
    }
    case FileEndOfFileInformation:
        if (!Fits(length, sizeof(FILE_END_OF_FILE_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        return Complete(ioStatus,
                        SetEndOfFile(file, static_cast<FILE_END_OF_FILE_INFORMATION*>(information)),
                        0);
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

// Works from a name without opening a handle, so no access mask is checked. The caller's record is
// written only on success.
NTSTATUS NTAPI ZwQueryAttributesFile(OBJECT_ATTRIBUTES* attributes, FILE_BASIC_INFORMATION* info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    FileFacts facts;
    const NTSTATUS status = PathFacts(attributes, &facts);
    if (NtSuccess(status)) FillBasic(facts, info);
    return status;
}

// Takes the same route through PathFacts as the shorter query, but adds the sizes, which are zero
// for a directory.
NTSTATUS NTAPI ZwQueryFullAttributesFile(OBJECT_ATTRIBUTES* attributes,
                                         FILE_NETWORK_OPEN_INFORMATION* info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    FileFacts facts;
    const NTSTATUS status = PathFacts(attributes, &facts);
    if (NtSuccess(status)) FillNetworkOpen(facts, info);
    return status;
}

}  // namespace nt
