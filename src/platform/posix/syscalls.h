// The one table through which the POSIX file layer reaches the system.
//
// Every system call of platform/posix/ goes through `Syscalls()` (as SQLite's
// aSyscall[]), so a test can replace one entry, make it fail with a chosen
// errno, and check what the library answers; RestoreSyscalls() puts the real
// calls back. The table is constant-initialised data: no static constructor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace qx::posix {

struct SyscallTable {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    int (*stat)(const char* path, struct stat* info);
    int (*lstat)(const char* path, struct stat* info);
    int (*statx)(int dirFd, const char* path, int flags, unsigned mask, struct statx* info);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to);
    // Rename that never replaces: renameat2 with RENAME_NOREPLACE.
    int (*renameNoReplace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*chmod)(const char* path, mode_t mode);
    int (*utimensat)(int dirFd, const char* path, const struct timespec times[2], int flags);
    char* (*realpath)(const char* path, char* resolved);
    char* (*getcwd)(char* buffer, size_t size);
    char* (*getenv)(const char* name);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
    int (*clock_gettime)(clockid_t clock, struct timespec* now);
    // fcntl with a lock record: F_OFD_SETLK and its kin.
    int (*lockFile)(int fd, int command, struct flock* lock);
};

// The live table; tests may overwrite single entries.
SyscallTable& Syscalls();
// Puts every entry back to the real call.
void RestoreSyscalls();

}  // namespace qx::posix
