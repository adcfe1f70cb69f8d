/*
 * Builds a stack over one compound file and decides at the end whether its changes stay. At the
 * bottom is a byte array (mapped, passed in by the caller, or reached through a stream), then, for
 * writable sessions, a wrapper that can undo writes, and on top the library's file system object.
 * Open and Create assemble these from the bottom up and finally narrow the view to an inner root.
 * Close releases the top, flushes and keeps the changes; a session destroyed without a completed
 * Close puts the old bytes back. Both take the layers apart from the top down.
 */
#include "tools/qx/compound_session.h"

#include "hostkit/windowed_file_lock_bytes.h"
#include "tools/qx/failure.h"
#include "tools/qx/library.h"
#include "tools/qx/reserved_tables.h"
#include "tools/qx/stream_chain.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

constexpr uint32_t MINI_SECTOR_SHIFT = 6;      // 64-byte mini sectors
constexpr uint32_t MINI_STREAM_CUTOFF = 4096;  // as in standard files

qxhost::LockWait WaitOf(ByteArrayChoice choice) {
    return choice.wait ? qxhost::LockWait::yes : qxhost::LockWait::no;
}

// Reports failure through status instead of throwing, so that Open can choose between giving up
// and its fallback.
Ref<qx::ILockBytes> MapFile(const std::string& path, Access access, ByteArrayChoice choice,
                            qx::HRESULT* status) {
    qxhost::WindowedFileLockBytes* mapped = nullptr;
    *status = qxhost::WindowedFileLockBytes::Open(
        path, access == Access::read ? qxhost::FileAccess::read : qxhost::FileAccess::readWrite,
        &mapped, 0, WaitOf(choice));
    return Ref<qx::ILockBytes>(mapped);
}

// What the disk says about the file itself, which the other byte array
// would only say again.
bool IsAboutTheFile(qx::HRESULT status) {
    return status == qx::HR_FILE_NOT_FOUND || status == qx::HR_PATH_NOT_FOUND ||
           status == qx::E_ACCESSDENIED || status == qx::HR_SHARING_VIOLATION ||
           status == HR_IS_DIRECTORY;
}

}  // namespace

// A byte array given by the caller wins over both other ways in; path then serves only for
// messages and no file lock is taken here.
CompoundSession CompoundSession::Open(const std::string& path, Access access,
                                      ByteArrayChoice choice) {
    CompoundSession session;
    session.path_ = path;
    session.writable_ = access == Access::readWrite;
    Ref<qx::ILockBytes> bytes;
    if (choice.bytes) {
        // Ref takes over a reference without adding one, so the caller's own has to be matched by
        // this AddRef.
        choice.bytes->AddRef();
        bytes = Ref<qx::ILockBytes>(choice.bytes);
    } else if (!choice.viaStream) {
        qx::HRESULT status = qx::S_OK;
        bytes = MapFile(path, access, choice, &status);
        // A missing, unreadable or busy file is reported as such; any other
        // failure to map (address space, a special file) falls back to the
        // library's own byte array, which needs no mapping.
        if (IsAboutTheFile(status)) Check(status, [&] { return "open " + path; });
    }
    if (!bytes) {
        Check(qxhost::FileLock::Take(path, session.writable_, WaitOf(choice), &session.lock_),
              [&] { return "open " + path; });
        bytes = OpenThroughStream(path, session.writable_, false, &session.streamChain_,
                                  &session.stream_);
    }
    // A read-only session has nothing to undo and goes without the wrapper.
    if (session.writable_) bytes = session.Restorable(std::move(bytes));
    session.Bind(std::move(bytes));
    Check(session.Opener()->Open(session.bytes_.Get(), 0, 0, 0), [&] { return "open " + path; });
    session.EnterRoot(choice.root);
    return session;
}

CompoundSession CompoundSession::Create(const std::string& path, uint32_t sectorShift,
                                        uint64_t expectedBytes, ByteArrayChoice choice) {
    CompoundSession session;
    session.path_ = path;
    session.writable_ = true;
    Ref<qx::ILockBytes> bytes;
    if (choice.viaStream) {
        bytes = OpenThroughStream(path, true, true, &session.streamChain_, &session.stream_);
    } else {
        // The tables and the directory add about 1/128 to the data (a FAT
        // entry of 4 bytes per 512-byte sector), and little else.
        const uint64_t expected = expectedBytes + expectedBytes / 64 + (1u << 20);
        // For 64 MiB of data, expected is 64 + 1 + 1 = 66 MiB; the fixed 1 MiB covers small files,
        // where the division by 64 gives next to nothing.
        qxhost::WindowedFileLockBytes* mapped = nullptr;
        Check(qxhost::WindowedFileLockBytes::Open(path, qxhost::FileAccess::create, &mapped,
                                                  expected),
              "create " + path);
        bytes = Ref<qx::ILockBytes>(mapped);
        // Makes Close skip its flush; a file created through the stream is still flushed.
        session.building_ = true;
    }
    session.Bind(session.Restorable(std::move(bytes)));
    Check(session.Opener()->Create(session.bytes_.Get(), 0, 0, sectorShift, MINI_SECTOR_SHIFT,
                                   MINI_STREAM_CUTOFF, 0),
          "create " + path);
    if (NeedsTableLayout(expectedBytes, sectorShift)) {
        // The empty file is laid out anew for what it will hold and opened again.
        session.ReleaseFileSystem();
        // Writes through the same restorable array, so a failure from here on is undone along with
        // the rest.
        ReserveTables(session.bytes_.Get(), expectedBytes);
        session.NewFileSystem();
        Check(session.Opener()->Open(session.bytes_.Get(), 0, 0, 0), "create " + path);
    }
    session.EnterRoot(choice.root);
    return session;
}

// The wrapper ends up with two owners: restorable_, for Keep and Restore, and the returned Ref,
// which becomes bytes_. Hence the extra AddRef.
Ref<qx::ILockBytes> CompoundSession::Restorable(Ref<qx::ILockBytes> bytes) {
    restorable_ = Ref<qxhost::RestorableLockBytes>(qxhost::RestorableLockBytes::Over(bytes.Get()));
    if (!restorable_) throw Failure("open " + path_, qx::E_OUTOFMEMORY);
    restorable_->AddRef();
    return Ref<qx::ILockBytes>(restorable_.Get());
}

void CompoundSession::Bind(Ref<qx::ILockBytes> bytes) {
    bytes_ = std::move(bytes);
    NewFileSystem();
}

// storage_ may stay empty, which matters only when EnterRoot is asked for an inner root.
void CompoundSession::NewFileSystem() {
    fileSystem_ =
        Library::Get().Create<qx::IFileSystem>(qx::CLSID_CompoundFileSystem, qx::IID_IFileSystem);
    if (qx::Failed(fileSystem_->QueryInterface(qx::IID_IFileSystemStorage, storage_.PutVoid())))
        storage_.Reset();
}

// Queries whatever fileSystem_ holds, so it has to be called before EnterRoot replaces that with a
// view.
Ref<qx::ICompoundFileOpen> CompoundSession::Opener() const {
    Ref<qx::ICompoundFileOpen> opener;
    Check(fileSystem_->QueryInterface(qx::IID_ICompoundFileOpen, opener.PutVoid()),
          [&] { return "open " + path_; });
    return opener;
}

void CompoundSession::EnterRoot(const std::string& root) {
    root_ = InnerPath(root);
    if (root_.empty()) return;
    const std::string what = "enter " + DisplayPath(root_) + " in " + path_;
    if (!storage_) throw Failure(what, qx::E_NOINTERFACE);
    // A read-only session asks for the root's attributes first, so a failure there is reported
    // before any view is requested.
    if (!writable_) {
        uint32_t attributes = 0;
        Check(fileSystem_->GetFileAttributesW(root_.c_str(), &attributes), what);
    }
    Ref<qx::IFileSystem> view;
    Check(storage_->CreateSubViewW(root_.c_str(), view.Put()), what);
    // The whole file's object stays referenced beside the view, and storage_ still belongs to it.
    wholeFile_ = std::move(fileSystem_);
    fileSystem_ = std::move(view);
}

// Turns a path relative to the view into one from the top of the file: with root A\B, C becomes
// A\B\C and an empty path becomes A\B.
std::u16string CompoundSession::EntryPath(const std::u16string& path) const {
    if (root_.empty() || path.empty()) return root_.empty() ? path : root_;
    return root_ + u"\\" + path;
}

CompoundSession::~CompoundSession() {
    storage_.Reset();
    fileSystem_.Reset();  // first: it may still write, and that is undone too
    wholeFile_.Reset();
    // Read before Restore, so that what is noted comes from the session and not from undoing it.
    if (restorable_) NoteByteArrayFailure(restorable_->LastFailure());
    if (restorable_ && qx::Succeeded(restorable_->Restore())) {
        bytes_->Flush();
        CutToSize();
    }
    restorable_.Reset();
    bytes_.Reset();
    stream_.Reset();
    streamChain_.Reset();
    lock_.reset();  // last: no one else sees the file before it is whole
}

// Only a writable session over a stream has anything to set here. SetSize takes the size in two
// halves: 5 GiB is passed as low 0x40000000 and high 1.
qx::HRESULT CompoundSession::CutToSize() {
    if (!stream_ || !writable_) return qx::S_OK;
    qx::STATSTG stat{};
    const qx::HRESULT hr = bytes_->Stat(&stat, qx::STATFLAG_NONAME);
    if (qx::Failed(hr)) return hr;
    const uint32_t high = static_cast<uint32_t>(stat.size >> 32);
    return stream_->SetSize(static_cast<uint32_t>(stat.size), &high);
}

void CompoundSession::ReleaseFileSystem() {
    storage_.Reset();
    fileSystem_.Reset();
    wholeFile_.Reset();
}

// A second call returns early because bytes_ is already empty.
void CompoundSession::Close() {
    ReleaseFileSystem();
    if (!bytes_) return;
    if (!building_ && writable_) {
        Check(bytes_->Flush(), [&] { return "flush " + path_; });
    }
    Check(CutToSize(), [&] { return "set the size of " + path_; });
    // Comes after every step that can throw: if the flush or the resize fails, restorable_ is
    // still set and the destructor undoes the session.
    if (restorable_) restorable_->Keep();
    restorable_.Reset();
    bytes_.Reset();
    stream_.Reset();
    streamChain_.Reset();
    lock_.reset();
}

}  // namespace qxtool
