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

// One disk file, open and locked as described above, seen through views
// that its user maps and unmaps one range at a time: what a byte array
// needs to reach a file of any size with bounded memory and address space.
// Views are shared with the file; none may reach past its length, and none
// may be mapped while the length changes (Windows cannot resize a file with
// a view open).
class FileViews {
public:
    static qx::HRESULT Open(const std::string& path, FileAccess access,
                            std::unique_ptr<FileViews>* out, LockWait wait = LockWait::no);
    ~FileViews();
    FileViews(const FileViews&) = delete;
    FileViews& operator=(const FileViews&) = delete;

    uint64_t Length() const { return length_; }
    bool Writable() const { return writable_; }
    // Maps [offset, offset + length) of the file; offset is a multiple of
    // 64 KiB (the coarsest mapping granularity of either platform).
    qx::HRESULT Map(uint64_t offset, size_t length, uint8_t** at);
    // Unmaps a view; a changed one's pages stay the file's, to be written
    // back by the system or at the next Sync.
    void Unmap(uint8_t* at, size_t length);
    // Reads count bytes at offset with one system call, bypassing the views
    // (the system keeps both in one cache); fewer bytes only at the end.
    qx::HRESULT Read(uint64_t offset, void* buffer, uint32_t count, uint32_t* read);
    // Writes count bytes at offset (inside the file's length) with one
    // system call, bypassing the views.
    qx::HRESULT Write(uint64_t offset, const void* buffer, uint32_t count, uint32_t* written);
    // Whether the views mapped over a range see a Write to it at once, as
    // one page cache serves both on POSIX. Where this is false the caller
    // unmaps them first, and the next view mapped there reads the file anew.
    static const bool WRITES_REACH_VIEWS;
    // Whether a view stays valid while the file grows (POSIX: the length
    // only bounds what a view may reach). Where this is false no view may be
    // mapped while the length changes at all.
    static const bool VIEWS_OUTLAST_GROWTH;
    // Asks the system to start writing the file's changed pages to the disk
    // now and make them durable, without waiting for them: a later Sync then
    // waits for little. A failure it meets is Sync's to report.
    void StartWriteBack();
    // Asks the system to read the view's pages ahead of their first touch.
    void ReadAhead(uint8_t* at, size_t length);
    // Writes a view's pages to the disk.
    qx::HRESULT SyncView(uint8_t* at, size_t length);
    // As FileMapping::Resize: growth takes the disk space first. No view
    // may be mapped, except over the old length for a growth where
    // VIEWS_OUTLAST_GROWTH.
    qx::HRESULT Resize(uint64_t length);
    // Makes the file's data and size durable (the views' pages included,
    // once SyncView wrote them).
    qx::HRESULT Sync();

private:
    FileViews() = default;
    void CloseSection();  // Windows only
    // POSIX: the thread that makes a changed file's writes durable behind
    // its writer (StartWriteBack), so that Sync waits for the last few.
    struct WriteBehind;

    std::unique_ptr<WriteBehind> writeBehind_;
    uint64_t length_ = 0;
    bool writable_ = false;
    intptr_t file_ = -1;    // descriptor or HANDLE
    intptr_t section_ = 0;  // the Windows mapping object, made at the first Map
};

// Creates or replaces the file with exactly these bytes, holding the file's
// exclusive lock while it writes (a file in use is left alone). Like any
// ordinary write of a new file (cp, tar), the system writes it back in its
// own time.
qx::HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, uint64_t size);

}  // namespace qxhost
