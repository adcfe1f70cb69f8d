// POSIX implementation of RtlNtStatusToDosError, and the errno -> native status
// table of the file layer: the two status tables of the platform, nowhere else.
//
// Differences from Windows, on purpose: only the statuses this library can meet
// are listed; any other failure status maps to ERROR_MR_MID_NOT_FOUND (317), as
// Windows does for a status it has no message for. ENOENT alone cannot tell a
// missing name from a missing directory on the path; the file calls decide that
// themselves (they look at the parent) before they fall back on this table.
#include "platform/posix/status_table.h"

#include <errno.h>

namespace qx::posix {

namespace {

struct ErrnoStatus {
    int error;
    nt::NTSTATUS status;
};

const ErrnoStatus ERRNO_STATUSES[] = {
    {ENOENT, nt::STATUS_OBJECT_NAME_NOT_FOUND},
    {ENOTDIR, nt::STATUS_OBJECT_PATH_NOT_FOUND},
    {EACCES, nt::STATUS_ACCESS_DENIED},
    {EPERM, nt::STATUS_ACCESS_DENIED},
    {EEXIST, nt::STATUS_OBJECT_NAME_COLLISION},
    {ENOTEMPTY, nt::STATUS_DIRECTORY_NOT_EMPTY},
    {EISDIR, nt::STATUS_FILE_IS_A_DIRECTORY},
    {ENOSPC, nt::STATUS_DISK_FULL},
    {EDQUOT, nt::STATUS_DISK_QUOTA_EXCEEDED},
    {EFBIG, nt::STATUS_DISK_FULL},
    {EXDEV, nt::STATUS_NOT_SAME_DEVICE},
    {ENAMETOOLONG, nt::STATUS_NAME_TOO_LONG},
    {EMFILE, nt::STATUS_TOO_MANY_OPENED_FILES},
    {ENFILE, nt::STATUS_TOO_MANY_OPENED_FILES},
    {ENOMEM, nt::STATUS_NO_MEMORY},
    {EBADF, nt::STATUS_INVALID_HANDLE},
    {EINVAL, nt::STATUS_INVALID_PARAMETER},
    {EROFS, nt::STATUS_MEDIA_WRITE_PROTECTED},
    {EIO, nt::STATUS_IO_DEVICE_ERROR},
    {ELOOP, nt::STATUS_REPARSE_POINT_NOT_RESOLVED},
    {EMLINK, nt::STATUS_TOO_MANY_LINKS},
    {ETXTBSY, nt::STATUS_SHARING_VIOLATION},
    {EBUSY, nt::STATUS_SHARING_VIOLATION},
    {ENOTSUP, nt::STATUS_NOT_SUPPORTED},
    {ENOSYS, nt::STATUS_NOT_IMPLEMENTED},
};

struct StatusError {
    nt::NTSTATUS status;
    nt::ULONG error;
};

// Windows error codes: ERROR_FILE_NOT_FOUND 2, ERROR_PATH_NOT_FOUND 3, ...
const StatusError STATUS_ERRORS[] = {
    {nt::STATUS_SUCCESS, 0},
    {nt::STATUS_BUFFER_OVERFLOW, 234},              // ERROR_MORE_DATA
    {nt::STATUS_NO_MORE_FILES, 18},                 // ERROR_NO_MORE_FILES
    {nt::STATUS_NO_MORE_ENTRIES, 259},              // ERROR_NO_MORE_ITEMS
    {nt::STATUS_STOPPED_ON_SYMLINK, 681},           // ERROR_STOPPED_ON_SYMLINK
    {nt::STATUS_UNSUCCESSFUL, 31},                  // ERROR_GEN_FAILURE
    {nt::STATUS_NOT_IMPLEMENTED, 1},                // ERROR_INVALID_FUNCTION
    {nt::STATUS_INVALID_INFO_CLASS, 87},            // ERROR_INVALID_PARAMETER
    {nt::STATUS_INFO_LENGTH_MISMATCH, 24},          // ERROR_BAD_LENGTH
    {nt::STATUS_INVALID_HANDLE, 6},                 // ERROR_INVALID_HANDLE
    {nt::STATUS_INVALID_PARAMETER, 87},             // ERROR_INVALID_PARAMETER
    {nt::STATUS_NO_SUCH_FILE, 2},                   // ERROR_FILE_NOT_FOUND
    {nt::STATUS_INVALID_DEVICE_REQUEST, 1},         // ERROR_INVALID_FUNCTION
    {nt::STATUS_END_OF_FILE, 38},                   // ERROR_HANDLE_EOF
    {nt::STATUS_NO_MEMORY, 8},                      // ERROR_NOT_ENOUGH_MEMORY
    {nt::STATUS_ACCESS_DENIED, 5},                  // ERROR_ACCESS_DENIED
    {nt::STATUS_BUFFER_TOO_SMALL, 122},             // ERROR_INSUFFICIENT_BUFFER
    {nt::STATUS_OBJECT_TYPE_MISMATCH, 6},           // ERROR_INVALID_HANDLE
    {nt::STATUS_OBJECT_NAME_INVALID, 123},          // ERROR_INVALID_NAME
    {nt::STATUS_OBJECT_NAME_NOT_FOUND, 2},          // ERROR_FILE_NOT_FOUND
    {nt::STATUS_OBJECT_NAME_COLLISION, 183},        // ERROR_ALREADY_EXISTS
    {nt::STATUS_OBJECT_PATH_INVALID, 161},          // ERROR_BAD_PATHNAME
    {nt::STATUS_OBJECT_PATH_NOT_FOUND, 3},          // ERROR_PATH_NOT_FOUND
    {nt::STATUS_OBJECT_PATH_SYNTAX_BAD, 161},       // ERROR_BAD_PATHNAME
    {nt::STATUS_SHARING_VIOLATION, 32},             // ERROR_SHARING_VIOLATION
    {nt::STATUS_DELETE_PENDING, 5},                 // ERROR_ACCESS_DENIED
    {nt::STATUS_PRIVILEGE_NOT_HELD, 1314},          // ERROR_PRIVILEGE_NOT_HELD
    {nt::STATUS_DISK_FULL, 112},                    // ERROR_DISK_FULL
    {nt::STATUS_FILE_INVALID, 1006},                // ERROR_FILE_INVALID
    {nt::STATUS_INSUFFICIENT_RESOURCES, 1450},      // ERROR_NO_SYSTEM_RESOURCES
    {nt::STATUS_MEDIA_WRITE_PROTECTED, 19},         // ERROR_WRITE_PROTECT
    {nt::STATUS_FILE_IS_A_DIRECTORY, 5},            // ERROR_ACCESS_DENIED
    {nt::STATUS_NOT_SUPPORTED, 50},                 // ERROR_NOT_SUPPORTED
    {nt::STATUS_NOT_SAME_DEVICE, 17},               // ERROR_NOT_SAME_DEVICE
    {nt::STATUS_INVALID_PARAMETER_2, 87},           // ERROR_INVALID_PARAMETER
    {nt::STATUS_VARIABLE_NOT_FOUND, 203},           // ERROR_ENVVAR_NOT_FOUND
    {nt::STATUS_DIRECTORY_NOT_EMPTY, 145},          // ERROR_DIR_NOT_EMPTY
    {nt::STATUS_NOT_A_DIRECTORY, 267},              // ERROR_DIRECTORY
    {nt::STATUS_NAME_TOO_LONG, 206},                // ERROR_FILENAME_EXCED_RANGE
    {nt::STATUS_TOO_MANY_OPENED_FILES, 4},          // ERROR_TOO_MANY_OPEN_FILES
    {nt::STATUS_CANNOT_DELETE, 5},                  // ERROR_ACCESS_DENIED
    {nt::STATUS_FILE_DELETED, 5},                   // ERROR_ACCESS_DENIED
    {nt::STATUS_IO_DEVICE_ERROR, 1117},             // ERROR_IO_DEVICE
    {nt::STATUS_TOO_MANY_LINKS, 1142},              // ERROR_TOO_MANY_LINKS
    {nt::STATUS_REPARSE_POINT_NOT_RESOLVED, 4393},  // ERROR_REPARSE_TAG_INVALID
    {nt::STATUS_DISK_QUOTA_EXCEEDED, 1295},         // ERROR_DISK_QUOTA_EXCEEDED
    {nt::STATUS_REGISTRY_CORRUPT, 1015},            // ERROR_REGISTRY_CORRUPT
    {nt::STATUS_KEY_DELETED, 1018},                 // ERROR_KEY_DELETED
    {nt::STATUS_FILE_TOO_LARGE, 223},               // ERROR_FILE_TOO_LARGE
};

constexpr nt::ULONG ERROR_MR_MID_NOT_FOUND = 317;
// Statuses of the form 0xC007xxxx carry a Windows error code in their low word.
constexpr uint32_t FACILITY_WIN32_ERROR = 0xC0070000u;

}  // namespace

nt::NTSTATUS NtStatusFromErrno(int error) {
    for (const ErrnoStatus& row : ERRNO_STATUSES)
        if (row.error == error) return row.status;
    return nt::STATUS_UNSUCCESSFUL;
}

}  // namespace qx::posix

namespace nt {

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status) {
    for (const auto& row : qx::posix::STATUS_ERRORS)
        if (row.status == status) return row.error;
    const uint32_t bits = static_cast<uint32_t>(status);
    if ((bits & 0xFFFF0000u) == qx::posix::FACILITY_WIN32_ERROR) return bits & 0xFFFFu;
    // Other success and informational statuses are no error at all.
    if (status >= 0 && bits < 0x40000000u) return 0;
    return qx::posix::ERROR_MR_MID_NOT_FOUND;
}

}  // namespace nt
