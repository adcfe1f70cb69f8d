// One compound file opened (or being created) by qx: the byte array under it,
// chosen for speed, and the library's CompoundFileSystem over that array.
//
// The byte array: the disk file mapped into memory a few views at a time
// (hostkit/windowed_file_lock_bytes.h), so that the engine's sector-by-sector
// traffic costs no system call and a file of any size fits. An existing file changed in
// place is made durable at Close; a new file is written like any other (cp,
// tar): the system writes it back in its own time, and releasing the array
// cuts it to its size. With viaStream, or where mapping is impossible, the
// library's own chain (NativeFileSystem, FileStream, FileLockBytes) is used.
//
// Either way the disk file is locked while the session lasts (exclusive to
// change it, shared to read it; hostkit/disk_file.h), and a change is
// all or nothing: the bytes a writable session overwrites are kept
// (hostkit/restorable_lock_bytes.h) and written back unless Close succeeds,
// so a command that fails leaves the file byte for byte as it was.
#pragma once

#include <memory>
#include <string>

#include "hostkit/disk_file.h"
#include "hostkit/restorable_lock_bytes.h"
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
    bool wait = false;  // for a file in use, instead of failing at once
    // A host that already holds the file's bytes (a test, a fuzz harness
    // running thousands of commands a second) hands them here: the session
    // works on them in place of the disk file, which it then never opens or
    // locks (the path only names the file in messages). Not owned; changes
    // are still all or nothing.
    qx::ILockBytes* bytes = nullptr;
};

class CompoundSession {
public:
    static CompoundSession Open(const std::string& path, Access access, ByteArrayChoice choice);
    // expectedBytes: what the streams will hold, to set memory aside and lay
    // the allocation table out for (reserved_tables.h).
    static CompoundSession Create(const std::string& path, uint32_t sectorShift,
                                  uint64_t expectedBytes, ByteArrayChoice choice);
    CompoundSession(CompoundSession&&) = default;
    ~CompoundSession();

    // What the commands work on: the file, or the sub-view of --root.
    qx::IFileSystem* FileSystem() const { return fileSystem_.Get(); }
    // The last failure of the byte array under the file (S_OK if none), which
    // the library may report as a different status.
    qx::HRESULT ByteArrayFailure() const {
        return restorable_ ? restorable_->LastFailure() : qx::S_OK;
    }
    // The change so far stands (the file is sound now): a session that then
    // fails puts back only what changed after this.
    void KeepChanges() {
        if (restorable_) restorable_->Keep();
    }
    // Every change so far durable on the disk.
    qx::HRESULT FlushBytes() const { return bytes_ ? bytes_->Flush() : qx::S_OK; }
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
    // out); throws Failure when that fails. A session destroyed without a
    // Close that succeeded puts the file back as it was.
    void Close();

private:
    CompoundSession() = default;
    void Bind(Ref<qx::ILockBytes> bytes);  // and a new file system over them
    void NewFileSystem();
    Ref<qx::ICompoundFileOpen> Opener() const;  // of fileSystem_; throws Failure
    // Puts a sub-view rooted at `root` in place of the file system. A session
    // that only reads never creates the root: a missing one is not found.
    void EnterRoot(const std::string& root);
    // The bytes wrapped so that what they overwrite is kept (restorable_).
    Ref<qx::ILockBytes> Restorable(Ref<qx::ILockBytes> bytes);
    // The library's FileLockBytes grows its file ahead of the writes and
    // never shrinks it: the file is cut back to the last byte written.
    qx::HRESULT CutToSize();

    std::string path_;     // also how failures name the file
    std::u16string root_;  // the storage the commands work inside; empty: the root
    bool writable_ = false;
    bool building_ = false;  // a new file: no sync at Close
    Ref<qx::ILockBytes> bytes_;
    Ref<qx::IFileSystem> fileSystem_;
    Ref<qx::IFileSystem> wholeFile_;  // set under a root only
    Ref<qx::IFileSystemStorage> storage_;
    Ref<qx::IUnknown> streamChain_;                // what the FileLockBytes chain keeps alive
    Ref<qx::IFileStream> stream_;                  // the chain's file stream
    Ref<qxhost::RestorableLockBytes> restorable_;  // until the change stands
    std::unique_ptr<qxhost::FileLock> lock_;       // beside the chain, which locks nothing
};

}  // namespace qxtool
