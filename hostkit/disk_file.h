// The host kit's own disk-file primitives, one implementation per platform
// (disk_file_posix.cpp over open/mmap, disk_file_windows.cpp over the Win32
// file and file-mapping calls): a file mapped whole into memory, and writing a
// buffer out as a whole file. Paths are UTF-8.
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

// One disk file, open and mapped over its whole length. The mapping is
// shared with the file, so what is written to it reaches the file; Sync makes
// it durable.
class FileMapping {
public:
    static qx::HRESULT Open(const std::string& path, FileAccess access,
                            std::unique_ptr<FileMapping>* out);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    uint8_t* Data() const { return data_; }  // null while the length is 0
    uint64_t Length() const { return length_; }
    bool Writable() const { return writable_; }
    // Sets the file's length and maps it anew (the address may move); bytes
    // added read as zero.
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

// Creates or replaces the file with exactly these bytes. Like any ordinary
// write of a new file (cp, tar), the system writes it back in its own time.
qx::HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, uint64_t size);

}  // namespace qxhost
