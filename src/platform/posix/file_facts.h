// What the native calls report about a file, computed from POSIX metadata:
// attribute bits, file times and the information records built from them.
#pragma once

#include <sys/stat.h>

#include "platform/nt.h"

namespace qx::posix {

// Metadata of one file: stat plus the birth time when the file system has one.
struct FileFacts {
    struct stat info;
    bool hasBirthTime;
    struct timespec birthTime;
};

// The FILETIME (100 ns since 1601) of a POSIX time, and back; exact to 100 ns.
nt::LARGE_INTEGER FileTimeFromTimespec(const struct timespec& time);
struct timespec TimespecFromFileTime(nt::LARGE_INTEGER time);

// Read-only is the absence of every write permission bit (files only: a
// directory's permission bits say who may add names, not whether it is read-only).
bool IsReadOnly(const struct stat& info);
nt::ULONG AttributesOf(const struct stat& info);

// Facts of a path (following links unless `noFollow`) or of an open descriptor;
// errno-style: false with errno set on failure.
bool FactsOfPath(const char* path, bool noFollow, FileFacts* facts);
bool FactsOfDescriptor(int fd, FileFacts* facts);
bool FactsAt(int directoryFd, const char* name, FileFacts* facts);

void FillBasic(const FileFacts& facts, nt::FILE_BASIC_INFORMATION* basic);
void FillNetworkOpen(const FileFacts& facts, nt::FILE_NETWORK_OPEN_INFORMATION* info);

// Sets or clears the read-only state (all write bits off, or the owner's on).
nt::NTSTATUS SetReadOnly(const char* path, const struct stat& info, bool readOnly);

}  // namespace qx::posix
