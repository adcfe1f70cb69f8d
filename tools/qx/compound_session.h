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
    // Not the byte array's but the session's: a storage (as typed, either
    // separator between names) that every command works inside, through a
    // sub-view of the file. Empty: the whole file.
    std::string root;
};

class CompoundSession {
public:
    static CompoundSession Open(const std::string& path, Access access, ByteArrayChoice choice);
    // expectedBytes: what the streams will hold, to set memory aside for.
    static CompoundSession Create(const std::string& path, uint32_t sectorShift,
                                  uint64_t expectedBytes, ByteArrayChoice choice);
    CompoundSession(CompoundSession&&) = default;
    ~CompoundSession();

    // What the commands work on: the file, or the sub-view of --root.
    qx::IFileSystem* FileSystem() const { return fileSystem_.Get(); }
    // The whole file's own, also under a root: its paths are EntryPath's.
    qx::IFileSystem* WholeFile() const { return wholeFile_ ? wholeFile_.Get() : FileSystem(); }
    qx::ILockBytes* Bytes() const { return bytes_.Get(); }
    // Null when the library does not offer it. The compound file's own, also
    // under a root: its paths are EntryPath's.
    qx::IFileSystemStorage* Storage() const { return storage_.Get(); }
    // A path of FileSystem() as the compound file names it (empty: the root).
    std::u16string EntryPath(const std::u16string& path) const;
    // Releases the file system (which writes out what it holds), leaving
    // the byte array for the host to finish the file in.
    void ReleaseFileSystem();
    // Releases the file system, makes the bytes durable (writing a new file
    // out); throws Failure when that fails.
    void Close();

private:
    CompoundSession() = default;
    void Bind(Ref<qx::ILockBytes> bytes);
    // Puts a sub-view rooted at `root` in place of the file system. A session
    // that only reads never creates the root: a missing one is not found.
    void EnterRoot(const std::string& root);

    std::string path_;
    std::string label_;    // how failures name the file
    std::u16string root_;  // the storage the commands work inside; empty: the root
    bool writable_ = false;
    bool building_ = false;  // a new file: no sync at Close
    Ref<qx::ILockBytes> bytes_;
    Ref<qx::IFileSystem> fileSystem_;
    Ref<qx::IFileSystem> wholeFile_;  // set under a root only
    Ref<qx::IFileSystemStorage> storage_;
    Ref<qx::IUnknown> streamChain_;  // what the FileLockBytes chain keeps alive
};

}  // namespace qxtool
