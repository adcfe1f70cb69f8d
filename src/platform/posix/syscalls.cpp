// POSIX system calls of the file layer, gathered in one replaceable table
// (see syscalls.h). The wrappers below exist only where the C library's
// declaration differs from the table's (variadic open, renameat2's flags).
#include "platform/posix/syscalls.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::posix {

namespace {

int OpenFile(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int StatX(int dirFd, const char* path, int flags, unsigned mask, struct statx* info) {
    return ::statx(dirFd, path, flags, mask, info);
}

int LockFile(int fd, int command, struct flock* lock) {
    return ::fcntl(fd, command, lock);
}

int RenameNoReplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

constexpr SyscallTable REAL_CALLS = {
    OpenFile,  ::close,     ::pread,         ::pwrite,   ::stat,   ::lstat,  StatX,
    ::fsync,   ::ftruncate, ::mkdir,         ::rmdir,    ::unlink, ::rename, RenameNoReplace,
    ::link,    ::chmod,     ::utimensat,     ::realpath, ::getcwd, ::getenv, ::opendir,
    ::readdir, ::closedir,  ::clock_gettime, LockFile,
};

SyscallTable liveCalls = REAL_CALLS;

}  // namespace

SyscallTable& Syscalls() {
    return liveCalls;
}

void RestoreSyscalls() {
    liveCalls = REAL_CALLS;
}

}  // namespace qx::posix
