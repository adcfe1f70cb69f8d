// One compound file opened (or being created) by qx: the byte array under it,
// chosen for speed, and the library's CompoundFileSystem over that array.
//
// The byte array: the disk file mapped into memory, so that the engine's
// sector-by-sector traffic costs no system call. An existing file changed in
// place is made durable at Close; a new file is written like any other (cp,
// tar): the system writes it back in its own time, and releasing the array
// cuts it to its size. With viaStream, or where mapping is impossible, the
// library's own chain (NativeFileSystem, FileStream, FileLockBytes) is used.
#pragma once

#include <string>

#include "qx/compound.h"
#include "tools/qx/ref.h"

namespace qxtool {

enum class Access { read, readWrite };

struct ByteArrayChoice {
    bool viaStream = false;
};

class CompoundSession {
public:
    static CompoundSession Open(const std::string& path, Access access, ByteArrayChoice choice);
    // expectedBytes: what the streams will hold, to set memory aside for.
    static CompoundSession Create(const std::string& path, uint32_t sectorShift,
                                  uint64_t expectedBytes, ByteArrayChoice choice);
    CompoundSession(CompoundSession&&) = default;
    ~CompoundSession();

    qx::IFileSystem* FileSystem() const { return fileSystem_.Get(); }
    qx::ILockBytes* Bytes() const { return bytes_.Get(); }
    // Null when the library does not offer it.
    qx::IFileSystemStorage* Storage() const { return storage_.Get(); }
    // Releases the file system, makes the bytes durable (writing a new file
    // out); throws Failure when that fails.
    void Close();

private:
    CompoundSession() = default;
    void Bind(Ref<qx::ILockBytes> bytes);

    std::string path_;
    std::string label_;  // how failures name the file
    bool writable_ = false;
    bool building_ = false;  // a new file: no sync at Close
    Ref<qx::ILockBytes> bytes_;
    Ref<qx::IFileSystem> fileSystem_;
    Ref<qx::IFileSystemStorage> storage_;
    Ref<qx::IUnknown> streamChain_;  // what the FileLockBytes chain keeps alive
};

}  // namespace qxtool
