// POSIX implementation of the native file calls that open, transfer and close:
// ZwCreateFile, ZwOpenFile, ZwReadFile, ZwWriteFile, ZwFlushBuffersFile, ZwClose.
//
// A handle names an OpenFile (handle_table.h) holding the descriptor, the
// granted access, the share mode and the file position. The position lives in
// the handle, so a seek is no system call and a transfer at the position is
// one pread or pwrite. The layer enforces itself what POSIX does not know:
// share modes between the handles of this process, the read-only attribute
// (even for root, who may write any file), and delete dispositions, which take
// effect when the file's last handle closes, new opens failing meanwhile with
// STATUS_DELETE_PENDING.
//
// Invariants of the layer:
// 1. Every open handle names exactly one OpenFile, and every OpenFile one
//    FileNode, whose handle count is the number of such OpenFiles.
// 2. A node's share counts are the sums over its handles that take part in
//    sharing (read, write or delete access); an open that would break the
//    share rule of any of them is refused before anything changes on disk.
// 3. A delete disposition is carried out once, by the last close of the node.
// 4. An open that fails leaves no descriptor, node, slot or new file behind.
//
// Differences from Windows, on purpose: a root directory handle, extended
// attributes, allocation sizes and security descriptors are not supported
// (refused or ignored as noted below); no-buffering handles accept any
// position and length; asynchronous handles transfer synchronously at the
// offset they are given.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix/directory_query.h"
#include "platform/posix/file_facts.h"
#include "platform/posix/file_nodes.h"
#include "platform/posix/io_status.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/native_names.h"
#include "platform/posix/registry_tree.h"
#include "platform/posix/status_table.h"
#include "platform/posix/syscalls.h"

namespace qx::posix {

namespace {

constexpr int64_t FILE_WRITE_TO_END_OF_FILE = -1;
constexpr int64_t FILE_USE_FILE_POINTER_POSITION = -2;

constexpr nt::ACCESS_MASK WRITE_RIGHTS = nt::FILE_WRITE_DATA | nt::FILE_APPEND_DATA;
constexpr nt::ULONG SYNCHRONOUS = nt::FILE_SYNCHRONOUS_IO_ALERT | nt::FILE_SYNCHRONOUS_IO_NONALERT;

struct CreateRequest {
    nt::ACCESS_MASK access;
    nt::ULONG attributes;
    nt::ULONG share;
    nt::ULONG disposition;
    nt::ULONG options;
};

nt::ACCESS_MASK MapGenericRights(nt::ACCESS_MASK access) {
    nt::ACCESS_MASK mapped = access & 0x00FFFFFFu;
    if (access & nt::GENERIC_READ) mapped |= nt::FILE_GENERIC_READ;
    if (access & nt::GENERIC_WRITE) mapped |= nt::FILE_GENERIC_WRITE;
    if (access & nt::GENERIC_EXECUTE) mapped |= nt::FILE_GENERIC_EXECUTE;
    if (access & (nt::GENERIC_ALL | nt::MAXIMUM_ALLOWED)) mapped |= nt::FILE_ALL_ACCESS;
    return mapped;
}

bool Overwrites(nt::ULONG disposition) {
    return disposition == nt::FILE_OVERWRITE || disposition == nt::FILE_OVERWRITE_IF ||
           disposition == nt::FILE_SUPERSEDE;
}

bool Creates(nt::ULONG disposition) {
    return disposition != nt::FILE_OPEN && disposition != nt::FILE_OVERWRITE;
}

nt::NTSTATUS ValidateRequest(const CreateRequest& r) {
    if (r.disposition > nt::FILE_OVERWRITE_IF) return nt::STATUS_INVALID_PARAMETER;
    const bool directory = (r.options & nt::FILE_DIRECTORY_FILE) != 0;
    if (directory && (r.options & nt::FILE_NON_DIRECTORY_FILE)) return nt::STATUS_INVALID_PARAMETER;
    if (directory && r.disposition != nt::FILE_OPEN && r.disposition != nt::FILE_CREATE &&
        r.disposition != nt::FILE_OPEN_IF)
        return nt::STATUS_INVALID_PARAMETER;
    if ((r.options & nt::FILE_DELETE_ON_CLOSE) && !(r.access & nt::DELETE))
        return nt::STATUS_INVALID_PARAMETER;
    return nt::STATUS_SUCCESS;
}

// The descriptor an open needs: none for data (O_PATH) unless read or write
// access is asked for; directories are opened for reading their entries.
int OpenDescriptor(const char* path, const CreateRequest& r, bool directory, bool link) {
    if (link) return Syscalls().open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (directory) {
        const int fd = Syscalls().open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0 || errno != EACCES) return fd;
        return Syscalls().open(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    }
    const bool read = (r.access & (nt::FILE_READ_DATA | nt::FILE_EXECUTE)) != 0;
    const bool write = (r.access & WRITE_RIGHTS) != 0 || Overwrites(r.disposition);
    int flags = O_CLOEXEC;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else if (read)
        flags |= O_RDONLY;
    else
        flags |= O_PATH;
    return Syscalls().open(path, flags, 0);
}

void CloseDescriptor(int fd) {
    if (fd >= 0) Syscalls().close(fd);
}

// Adds the handle: record, node counts, table slot. The descriptor is the
// handle's from here on, closed on failure.
nt::NTSTATUS Register(int fd, const FileFacts& facts, const char* nodePath, const CreateRequest& r,
                      nt::HANDLE* handle) {
    OpenFile* file = static_cast<OpenFile*>(LayerAllocate(sizeof(OpenFile)));
    if (!file) {
        CloseDescriptor(fd);
        return nt::STATUS_NO_MEMORY;
    }
    memset(file, 0, sizeof(*file));
    file->fd = fd;
    file->access = r.access;
    file->shareAccess = r.share;
    file->options = r.options;
    file->deleteOnClose = (r.options & nt::FILE_DELETE_ON_CLOSE) != 0;
    file->node = AttachNode(facts.info.st_dev, facts.info.st_ino, nodePath,
                            S_ISDIR(facts.info.st_mode), r.access, r.share);
    const nt::HANDLE value = file->node ? AddHandle(file) : 0;
    if (!value) {
        if (file->node) DetachNode(file->node, r.access, r.share);
        LayerFree(file);
        CloseDescriptor(fd);
        return nt::STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = value;
    return nt::STATUS_SUCCESS;
}

// A link opened as itself counts as a directory when it points to one, as a
// directory link does on Windows (it is removed as a directory).
bool IsDirectoryLike(const FileFacts& facts, const PosixPath& path) {
    if (S_ISDIR(facts.info.st_mode)) return true;
    if (!S_ISLNK(facts.info.st_mode)) return false;
    FileFacts target;
    return FactsOfPath(path.text, false, &target) && S_ISDIR(target.info.st_mode);
}

// What Windows would refuse before touching an existing file.
nt::NTSTATUS CheckExisting(const FileFacts& facts, const PosixPath& path, const CreateRequest& r) {
    const bool directory = IsDirectoryLike(facts, path);
    if (r.disposition == nt::FILE_CREATE) return nt::STATUS_OBJECT_NAME_COLLISION;
    if (!directory && path.trailingSeparator) return nt::STATUS_OBJECT_NAME_INVALID;
    if ((r.options & nt::FILE_DIRECTORY_FILE) && !directory) return nt::STATUS_NOT_A_DIRECTORY;
    if ((r.options & nt::FILE_NON_DIRECTORY_FILE) && directory)
        return nt::STATUS_FILE_IS_A_DIRECTORY;
    if (directory && Overwrites(r.disposition)) return nt::STATUS_FILE_IS_A_DIRECTORY;
    const FileNode* node = FindNode(facts.info.st_dev, facts.info.st_ino);
    if (node && node->deletePending) return nt::STATUS_DELETE_PENDING;
    if (IsReadOnly(facts.info)) {
        if ((r.access & WRITE_RIGHTS) || Overwrites(r.disposition)) return nt::STATUS_ACCESS_DENIED;
        if (r.options & nt::FILE_DELETE_ON_CLOSE) return nt::STATUS_CANNOT_DELETE;
    }
    return CheckShareAccess(node, r.access, r.share);
}

// The name a delete acts on: the link itself when opened as a reparse point,
// otherwise the file the path leads to.
bool NodePath(const char* path, bool link, char* resolved) {
    if (link) return false;
    return Syscalls().realpath(path, resolved) != nullptr;
}

nt::NTSTATUS OpenExisting(const PosixPath& path, const FileFacts& found, const CreateRequest& r,
                          nt::HANDLE* handle, nt::ULONG_PTR* information) {
    nt::NTSTATUS status = CheckExisting(found, path, r);
    if (!nt::NtSuccess(status)) return status;
    // Only a link itself needs the descriptor of a link; anything else opened
    // "as a reparse point" is opened as usual (and can be read and written).
    const bool link = (r.options & nt::FILE_OPEN_REPARSE_POINT) && S_ISLNK(found.info.st_mode);
    const int fd = OpenDescriptor(path.text, r, S_ISDIR(found.info.st_mode), link);
    // The file was there before this call: whatever fails, it stays.
    if (fd < 0) return NtStatusFromErrno(errno);
    FileFacts facts;
    if (!FactsOfDescriptor(fd, &facts)) {
        status = NtStatusFromErrno(errno);
        CloseDescriptor(fd);
        return status;
    }
    if (facts.info.st_ino != found.info.st_ino || facts.info.st_dev != found.info.st_dev) {
        status = CheckExisting(facts, path, r);  // replaced in between: judge what was opened
        if (!nt::NtSuccess(status)) {
            CloseDescriptor(fd);
            return status;
        }
    }
    if (Overwrites(r.disposition)) {
        if (Syscalls().ftruncate(fd, 0) != 0) {
            status = NtStatusFromErrno(errno);
            CloseDescriptor(fd);
            return status;
        }
        if (r.attributes & nt::FILE_ATTRIBUTE_READONLY) SetReadOnly(path.text, facts.info, true);
    }
    char resolved[PATH_MAX];
    const char* nodePath = NodePath(path.text, link, resolved) ? resolved : path.text;
    status = Register(fd, facts, nodePath, r, handle);
    if (nt::NtSuccess(status))
        *information = !Overwrites(r.disposition)            ? nt::FILE_OPENED
                       : r.disposition == nt::FILE_SUPERSEDE ? nt::FILE_SUPERSEDED
                                                             : nt::FILE_OVERWRITTEN;
    return status;
}

// Creates the file or directory; EEXIST comes back for the caller to retry as an open.
nt::NTSTATUS CreateNew(const PosixPath& path, const CreateRequest& r, nt::HANDLE* handle,
                       nt::ULONG_PTR* information, bool* raced) {
    const bool directory = (r.options & nt::FILE_DIRECTORY_FILE) != 0;
    if (path.trailingSeparator && !directory) return nt::STATUS_OBJECT_NAME_INVALID;
    int fd;
    if (directory) {
        if (Syscalls().mkdir(path.text, 0777) != 0) {
            *raced = errno == EEXIST;
            return errno == ENOENT ? MissingNameStatus(path) : NtStatusFromErrno(errno);
        }
        fd = Syscalls().open(path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } else {
        const mode_t mode = (r.attributes & nt::FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        fd = Syscalls().open(path.text, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        if (fd < 0) {
            *raced = errno == EEXIST;
            return errno == ENOENT ? MissingNameStatus(path) : NtStatusFromErrno(errno);
        }
    }
    if (fd < 0) {
        const nt::NTSTATUS status = NtStatusFromErrno(errno);
        Syscalls().rmdir(path.text);  // the new directory goes again (invariant 4)
        return status;
    }
    FileFacts facts;
    nt::NTSTATUS status = nt::STATUS_SUCCESS;
    if (!FactsOfDescriptor(fd, &facts)) {
        status = NtStatusFromErrno(errno);
        CloseDescriptor(fd);
    } else {
        status = Register(fd, facts, path.text, r, handle);
    }
    if (!nt::NtSuccess(status)) {
        if (directory)
            Syscalls().rmdir(path.text);
        else
            Syscalls().unlink(path.text);
        return status;
    }
    *information = nt::FILE_CREATED;
    return status;
}

nt::NTSTATUS CreateFileObject(nt::OBJECT_ATTRIBUTES* attributes, const CreateRequest& r,
                              nt::HANDLE* handle, nt::ULONG_PTR* information) {
    if (!handle || !attributes || !attributes->ObjectName) return nt::STATUS_INVALID_PARAMETER;
    if (attributes->RootDirectory) return nt::STATUS_NOT_SUPPORTED;
    nt::NTSTATUS status = ValidateRequest(r);
    if (!nt::NtSuccess(status)) return status;
    PosixPath path;
    const bool caseInsensitive = (attributes->Attributes & nt::OBJ_CASE_INSENSITIVE) != 0;
    status = PosixPathFromNtName(attributes->ObjectName, caseInsensitive, &path);
    if (!nt::NtSuccess(status)) return status;
    const bool link = (r.options & nt::FILE_OPEN_REPARSE_POINT) != 0;
    // Two rounds: a name that appears between our look and our create is opened.
    for (int round = 0; round < 2; ++round) {
        FileFacts found;
        if (FactsOfPath(path.text, link, &found)) {
            status = OpenExisting(path, found, r, handle, information);
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            status = NtStatusFromErrno(errno);
            break;
        }
        if (!Creates(r.disposition)) {
            status = MissingNameStatus(path);
            break;
        }
        bool raced = false;
        status = CreateNew(path, r, handle, information, &raced);
        if (!raced) break;
        if (r.disposition == nt::FILE_CREATE) {
            status = nt::STATUS_OBJECT_NAME_COLLISION;
            break;
        }
    }
    FreePosixPath(&path);
    return status;
}

bool IsSynchronous(const OpenFile* file) {
    return (file->options & SYNCHRONOUS) != 0;
}

// The open file a read or write names, which must be a file opened with one
// of `rights`; otherwise the status the call answers (the status block
// completed where there is one).
nt::NTSTATUS TransferFile(nt::HANDLE handle, nt::IO_STATUS_BLOCK* ioStatus, nt::ACCESS_MASK rights,
                          OpenFile** file) {
    *file = FindHandle(handle);
    if (!*file) return nt::STATUS_INVALID_HANDLE;
    if (!ioStatus) return nt::STATUS_INVALID_PARAMETER;
    if ((*file)->node->isDirectory) return Complete(ioStatus, nt::STATUS_INVALID_DEVICE_REQUEST, 0);
    if (!((*file)->access & rights)) return Complete(ioStatus, nt::STATUS_ACCESS_DENIED, 0);
    return nt::STATUS_SUCCESS;
}

// Where a transfer happens: the offset given, or the handle's position.
nt::NTSTATUS TransferOffset(const OpenFile* file, const nt::LARGE_INTEGER* byteOffset,
                            int64_t* offset) {
    if (byteOffset && *byteOffset != FILE_USE_FILE_POINTER_POSITION) {
        if (*byteOffset < 0 && *byteOffset != FILE_WRITE_TO_END_OF_FILE)
            return nt::STATUS_INVALID_PARAMETER;
        *offset = *byteOffset;
        return nt::STATUS_SUCCESS;
    }
    if (!IsSynchronous(file)) return nt::STATUS_INVALID_PARAMETER;
    *offset = file->position;
    return nt::STATUS_SUCCESS;
}

nt::NTSTATUS FileEnd(const OpenFile* file, int64_t* end) {
    FileFacts facts;
    if (!FactsOfDescriptor(file->fd, &facts)) return NtStatusFromErrno(errno);
    *end = facts.info.st_size;
    return nt::STATUS_SUCCESS;
}

}  // namespace

}  // namespace qx::posix

namespace nt {

using namespace qx::posix;

NTSTATUS NTAPI ZwCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                            IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER*, ULONG fileAttributes,
                            ULONG shareAccess, ULONG disposition, ULONG options, void*, ULONG) {
    if (!ioStatus) return STATUS_INVALID_PARAMETER;
    const CreateRequest request = {MapGenericRights(access), fileAttributes, shareAccess,
                                   disposition, options};
    ULONG_PTR information = 0;
    const NTSTATUS status = CreateFileObject(attributes, request, handle, &information);
    return Complete(ioStatus, status, NtSuccess(status) ? information : 0);
}

NTSTATUS NTAPI ZwOpenFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                          IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG options) {
    return ZwCreateFile(handle, access, attributes, ioStatus, nullptr, 0, shareAccess, FILE_OPEN,
                        options, nullptr, 0);
}

NTSTATUS NTAPI ZwReadFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* ioStatus,
                          void* buffer, ULONG length, LARGE_INTEGER* byteOffset, ULONG*) {
    OpenFile* file = nullptr;
    NTSTATUS status = TransferFile(handle, ioStatus, FILE_READ_DATA, &file);
    if (!NtSuccess(status)) return status;
    int64_t offset = 0;
    status = TransferOffset(file, byteOffset, &offset);
    if (!NtSuccess(status) || offset < 0) return Complete(ioStatus, STATUS_INVALID_PARAMETER, 0);
    if (length == 0) return Complete(ioStatus, STATUS_SUCCESS, 0);
    ssize_t count;
    do {
        count = Syscalls().pread(file->fd, buffer, length, offset);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return Complete(ioStatus, NtStatusFromErrno(errno), 0);
    if (count == 0) return Complete(ioStatus, STATUS_END_OF_FILE, 0);
    if (IsSynchronous(file)) file->position = offset + count;
    return Complete(ioStatus, STATUS_SUCCESS, static_cast<ULONG_PTR>(count));
}

NTSTATUS NTAPI ZwWriteFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* ioStatus,
                           const void* buffer, ULONG length, LARGE_INTEGER* byteOffset, ULONG*) {
    OpenFile* file = nullptr;
    NTSTATUS status = TransferFile(handle, ioStatus, WRITE_RIGHTS, &file);
    if (!NtSuccess(status)) return status;
    int64_t offset = 0;
    status = TransferOffset(file, byteOffset, &offset);
    if (!NtSuccess(status)) return Complete(ioStatus, status, 0);
    // Append-only handles, and the "end of file" offset, write at the end.
    if (offset == FILE_WRITE_TO_END_OF_FILE || !(file->access & FILE_WRITE_DATA)) {
        status = FileEnd(file, &offset);
        if (!NtSuccess(status)) return Complete(ioStatus, status, 0);
    }
    if (offset > INT64_MAX - static_cast<int64_t>(length))
        return Complete(ioStatus, STATUS_INVALID_PARAMETER, 0);
    const char* bytes = static_cast<const char*>(buffer);
    ULONG written = 0;
    while (written < length) {
        const ssize_t count =
            Syscalls().pwrite(file->fd, bytes + written, length - written, offset + written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return Complete(ioStatus, NtStatusFromErrno(errno), 0);
        if (count == 0) return Complete(ioStatus, STATUS_DISK_FULL, 0);
        written += static_cast<ULONG>(count);
    }
    if (IsSynchronous(file)) file->position = offset + written;
    return Complete(ioStatus, STATUS_SUCCESS, written);
}

NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus) {
    OpenFile* file = FindHandle(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    if (!ioStatus) return STATUS_INVALID_PARAMETER;
    if (!file->node->isDirectory && !(file->access & WRITE_RIGHTS))
        return Complete(ioStatus, STATUS_ACCESS_DENIED, 0);
    if (Syscalls().fsync(file->fd) != 0) return Complete(ioStatus, NtStatusFromErrno(errno), 0);
    return Complete(ioStatus, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI ZwClose(HANDLE handle) {
    OpenFile* file = TakeHandle(handle);
    if (!file) return CloseKeyHandle(handle);
    if (file->deleteOnClose) file->node->deletePending = true;
    // The descriptor goes first: the deferred delete must not find it open.
    const int closed = Syscalls().close(file->fd);
    const int error = errno;
    // A delete the system refused at the last close is that close's failure:
    // the caller was told the element would go, and it did not.
    const int deleteError = DetachNode(file->node, file->access, file->shareAccess);
    FreeDirectoryListing(file->listing);
    qx::posix::LayerFree(file);
    if (closed != 0) return NtStatusFromErrno(error);
    return deleteError ? NtStatusFromErrno(deleteError) : STATUS_SUCCESS;
}

}  // namespace nt
