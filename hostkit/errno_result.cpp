/*
 * Looks the errno value up in a fixed table of Win32 codes and wraps the match as an HRESULT.
 */
#include "hostkit/errno_result.h"

#include <errno.h>

namespace qxhost {

namespace {

struct ErrnoRow {
    int error;
    uint32_t win32;
};

constexpr ErrnoRow ERRNO_TABLE[] = {
    {ENOENT, 2},   {ENOTDIR, 3},        {EMFILE, 4},  {EACCES, 5},  {EPERM, 5},   {EBADF, 6},
    {ENOMEM, 8},   {EROFS, 19},         {EBUSY, 32},  {EEXIST, 80}, {EINVAL, 87}, {ENOSPC, 112},
    {EISDIR, 336}, {ENAMETOOLONG, 206}, {EFBIG, 223}, {EIO, 1117},
};

}  // namespace

qx::HRESULT HResultFromErrno(int error) {
    for (const ErrnoRow& row : ERRNO_TABLE)
        if (row.error == error) return qx::HResultFromWin32(row.win32);
    // Zero ends here too, as it has no row, so call this only after a failure.
    return qx::E_FAIL;
}

}  // namespace qxhost
