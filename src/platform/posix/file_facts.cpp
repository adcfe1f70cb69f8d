// POSIX metadata as the native layer reports it.
//
// Attributes: directory (0x10) for directories; for anything else archive
// (0x20), plus read-only (0x1) when no write permission bit is set; nothing
// reports normal (0x80), which Windows reserves for "no other attribute".
// Times: last access, last write and change from atime, mtime and ctime;
// creation from the birth time (statx) where the file system records one,
// else from mtime. Differences from Windows, on purpose: hidden, system and
// archive cannot be stored, so archive is always reported for files and
// setting the others has no effect; a creation time cannot be set.
#include "platform/posix/file_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "platform/posix/status_table.h"
#include "platform/posix/syscalls.h"

namespace qx::posix {

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME ticks per second.
constexpr int64_t EPOCH_DIFFERENCE_SECONDS = 11644473600LL;
constexpr int64_t TICKS_PER_SECOND = 10000000LL;
constexpr int64_t NANOSECONDS_PER_TICK = 100;

bool Facts(int dirFd, const char* path, int flags, FileFacts* facts) {
    struct statx extended;
    if (Syscalls().statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &extended) != 0)
        return false;
    struct stat& info = facts->info;
    memset(&info, 0, sizeof(info));
    info.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    info.st_ino = extended.stx_ino;
    info.st_mode = extended.stx_mode;
    info.st_nlink = extended.stx_nlink;
    info.st_uid = extended.stx_uid;
    info.st_gid = extended.stx_gid;
    info.st_size = static_cast<off_t>(extended.stx_size);
    info.st_blocks = static_cast<blkcnt_t>(extended.stx_blocks);
    info.st_blksize = extended.stx_blksize;
    info.st_atim = {extended.stx_atime.tv_sec, extended.stx_atime.tv_nsec};
    info.st_mtim = {extended.stx_mtime.tv_sec, extended.stx_mtime.tv_nsec};
    info.st_ctim = {extended.stx_ctime.tv_sec, extended.stx_ctime.tv_nsec};
    facts->hasBirthTime = (extended.stx_mask & STATX_BTIME) != 0;
    facts->birthTime = {extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec};
    return true;
}

}  // namespace

nt::LARGE_INTEGER FileTimeFromTimespec(const struct timespec& time) {
    return (static_cast<int64_t>(time.tv_sec) + EPOCH_DIFFERENCE_SECONDS) * TICKS_PER_SECOND +
           time.tv_nsec / NANOSECONDS_PER_TICK;
}

struct timespec TimespecFromFileTime(nt::LARGE_INTEGER time) {
    int64_t seconds = time / TICKS_PER_SECOND;
    int64_t ticks = time % TICKS_PER_SECOND;
    if (ticks < 0) ticks += TICKS_PER_SECOND, seconds -= 1;
    struct timespec result;
    result.tv_sec = static_cast<time_t>(seconds - EPOCH_DIFFERENCE_SECONDS);
    result.tv_nsec = static_cast<long>(ticks * NANOSECONDS_PER_TICK);
    return result;
}

bool IsReadOnly(const struct stat& info) {
    return !S_ISDIR(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

nt::ULONG AttributesOf(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return nt::FILE_ATTRIBUTE_DIRECTORY;
    return nt::FILE_ATTRIBUTE_ARCHIVE | (IsReadOnly(info) ? nt::FILE_ATTRIBUTE_READONLY : 0);
}

bool FactsOfPath(const char* path, bool noFollow, FileFacts* facts) {
    return Facts(AT_FDCWD, path, noFollow ? AT_SYMLINK_NOFOLLOW : 0, facts);
}

bool FactsOfDescriptor(int fd, FileFacts* facts) {
    return Facts(fd, "", AT_EMPTY_PATH, facts);
}

bool FactsAt(int directoryFd, const char* name, FileFacts* facts) {
    return Facts(directoryFd, name, 0, facts) ||
           Facts(directoryFd, name, AT_SYMLINK_NOFOLLOW, facts);
}

void FillBasic(const FileFacts& facts, nt::FILE_BASIC_INFORMATION* basic) {
    const struct stat& info = facts.info;
    basic->CreationTime = FileTimeFromTimespec(facts.hasBirthTime ? facts.birthTime : info.st_mtim);
    basic->LastAccessTime = FileTimeFromTimespec(info.st_atim);
    basic->LastWriteTime = FileTimeFromTimespec(info.st_mtim);
    basic->ChangeTime = FileTimeFromTimespec(info.st_ctim);
    basic->FileAttributes = AttributesOf(info);
}

void FillNetworkOpen(const FileFacts& facts, nt::FILE_NETWORK_OPEN_INFORMATION* info) {
    nt::FILE_BASIC_INFORMATION basic;
    FillBasic(facts, &basic);
    info->CreationTime = basic.CreationTime;
    info->LastAccessTime = basic.LastAccessTime;
    info->LastWriteTime = basic.LastWriteTime;
    info->ChangeTime = basic.ChangeTime;
    const bool directory = S_ISDIR(facts.info.st_mode);
    info->AllocationSize = directory ? 0 : static_cast<int64_t>(facts.info.st_blocks) * 512;
    info->EndOfFile = directory ? 0 : facts.info.st_size;
    info->FileAttributes = basic.FileAttributes;
}

nt::NTSTATUS SetReadOnly(const char* path, const struct stat& info, bool readOnly) {
    if (S_ISDIR(info.st_mode) || IsReadOnly(info) == readOnly) return nt::STATUS_SUCCESS;
    const mode_t permissions = info.st_mode & 07777;
    const mode_t mode =
        readOnly ? (permissions & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (permissions | S_IWUSR);
    if (Syscalls().chmod(path, mode) != 0) return NtStatusFromErrno(errno);
    return nt::STATUS_SUCCESS;
}

}  // namespace qx::posix
