// The host kit's own disk-file primitives, one implementation per platform
// (disk_file_posix.cpp over open/mmap, disk_file_windows.cpp over the Win32
// file and file-mapping calls): a file mapped whole into memory, writing a
// buffer out as a whole file, and a lock on a whole file. Paths are UTF-8.
//
// Two programs changing one compound file at once damage it, and a reader
// whose file another program shrinks loses its mapped pages. So every
// opening here takes a lock on the disk file: exclusive to change it, shared
// to read it (open-file-description locks on Linux, share modes and a byte-
// range lock on Windows). A file in use fails at once with
// qx::HR_SHARING_VIOLATION, or, asked to, waits until it is free.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qx/base.h"

namespace qxhost {

enum class FileAccess {
    read,       // an existing file, read only
    readWrite,  // an existing file, read and write
    create,     // a new or emptied file, read and write
};

enum class LockWait { no, yes };

// A lock on a whole disk file, for a byte array that opens the file through
// other means (the library's own FileStream): held from Take until released.
class FileLock {
public:
    // exclusive: to change the file; else to read it. The file must exist.
    static qx::HRESULT Take(const std::string& path, bool exclusive, LockWait wait,
                            std::unique_ptr<FileLock>* out);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    FileLock() = default;
    intptr_t file_ = -1;  // descriptor or HANDLE
};

// One disk file, open and mapped over its whole length. The mapping is
// shared with the file, so what is written to it reaches the file; Sync makes
// it durable.
class FileMapping {
public:
    // Locked as described above for as long as it is open.
    static qx::HRESULT Open(const std::string& path, FileAccess access,
                            std::unique_ptr<FileMapping>* out, LockWait wait = LockWait::no);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    uint8_t* Data() const { return data_; }  // null while the length is 0
    uint64_t Length() const { return length_; }
    bool Writable() const { return writable_; }
    // Sets the file's length and maps it anew (the address may move); bytes
    // added read as zero. Growth sets the disk space aside before any page
    // is touched, so a full disk is ERROR_DISK_FULL here, never a fault later.
    qx::HRESULT Resize(uint64_t length);
    // Writes the mapped pages and the file's size to the disk.
    qx::HRESULT Sync();

private:
    FileMapping() = default;
    qx::HRESULT Map();
    void Unmap();

    uint8_t* data_ = nullptr;
    uint64_t length_ = 0;
    bool writable_ = false;
    intptr_t file_ = -1;    // descriptor or HANDLE
    intptr_t section_ = 0;  // the Windows mapping object; unused on POSIX
};

// Creates or replaces the file with exactly these bytes, holding the file's
// exclusive lock while it writes (a file in use is left alone). Like any
// ordinary write of a new file (cp, tar), the system writes it back in its
// own time.
qx::HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, uint64_t size);

}  // namespace qxhost
