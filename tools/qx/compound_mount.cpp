#include "tools/qx/compound_mount.h"

// The 3.12 interface (Debian's libfuse is 3.14). The requests are read and
// handed over by ServeRequests, not by fuse_loop_mt, whose configuration
// record an older interface read as the one it used to take (every request
// a new thread and a new clone of the device).
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/result.h"
#include "hostkit/quiet_thread.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/standard_file.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

// The longest path the library takes (MAX_PATH less its terminator).
constexpr size_t MAX_INNER_PATH = 259;

// The largest request the kernel sends, which cp and cat take as the size
// of their transfers: each request crosses into this process and back.
constexpr uint32_t PREFERRED_IO = 1u << 20;

// Requests are served on one thread (ServeRequests). They meet at the
// library's lock whatever the number of threads, and one thread keeps its
// buffers in its processor's cache: it served a 256 MiB read with a sixth
// less processor time than four, and cp -r of 2,000 files with a seventh
// less. (ReadAhead counts on one: what the last read answered is that
// thread's alone.)

// After a request the next one of a copy mostly comes within tens of
// microseconds (cp -r sends the lookup, create and write of a file one after
// the other), and a thread asleep in the device's read is woken through the
// scheduler and another processor each time: the thread waits awake first,
// as long as the client's recent pauses between requests were (AwakeWait).
// cp -r of 2,000 files took 0.89 s against 0.98 s (medians of 4 interleaved
// runs at load 5) with a fixed 50 us for 0.15 s more processor time; but the
// pause before each file's lookup, while cp closes the file before and opens
// the next, is 60-150 us, and a thread that slept through it was woken
// once a file (745 sleeps for the 8,003 requests of the copy). Waiting as
// long as the recent pauses leaves 89; the copy took 0.895 s against
// 0.923 s (medians of 8 interleaved pairs at load 5) for 0.1-0.3 s more
// processor time.
constexpr uint64_t AWAKE_LEAST_NANOSECONDS = 50000;
// A longer pause is a client at work or idle, not between two requests of
// one step: the thread sleeps, so that a slow client costs no more than the
// least wait per request.
constexpr uint64_t AWAKE_MOST_NANOSECONDS = 300000;
// With fewer processors the waiting thread would hold one that the process
// sending the next request needs.
constexpr int AWAKE_LEAST_PROCESSORS = 3;

// A stream's size is a 32-bit field of its entry; the library keeps to it.
constexpr uint64_t MAX_STREAM_SIZE = 0xFFFFFFFFu;

// Windows error codes the library and its byte arrays report, as errno.
struct ErrnoRow {
    uint32_t status;
    int error;
};

constexpr ErrnoRow ERRNO_TABLE[] = {
    {0x80070002u, ENOENT},        // file not found
    {0x80070003u, ENOENT},        // path not found
    {0x80070005u, EACCES},        // access denied
    {0x80030005u, EACCES},        // the byte array is read only
    {0x80070006u, EBADF},         // invalid handle
    {0x8007000Bu, EIO},           // not a valid compound file
    {0x8007000Eu, ENOMEM},        // out of memory
    {0x80070020u, EBUSY},         // sharing violation
    {0x80070027u, ENOSPC},        // handle disk full
    {0x80070050u, EEXIST},        // the file exists
    {0x80070057u, EINVAL},        // invalid argument
    {0x80070070u, ENOSPC},        // the disk is full
    {0x8007007Bu, EINVAL},        // the name is not valid
    {0x80070091u, ENOTEMPTY},     // the storage is not empty
    {0x800700B7u, EEXIST},        // already exists
    {0x800700CEu, ENAMETOOLONG},  // the name is too long
    {0x800700DFu, EFBIG},         // the file is too large
    {0x8007010Bu, ENOTDIR},       // the name is not a directory
    {0x8007045Du, EIO},           // input/output error
    {0x80070570u, EIO},           // the file is corrupt
    {0x80070019u, EIO},           // a seek inside the file failed
    {0x800300FEu, ENOSYS},        // not implemented
    {0x80004001u, ENOSYS},        // not implemented
    {0x80004005u, EIO},           // unspecified
    {0x8000FFFFu, EIO},           // an inconsistent file
};

class Mount {
public:
    Mount(qx::IFileSystem* fs, const MountRequest& request)
        : fs_(fs),
          readOnly_(request.readOnly),
          standardNames_(request.standardNames),
          byteArrayFailure_(request.byteArrayFailure),
          keepChanges_(request.keepChanges),
          flushBytes_(request.flushBytes) {
        uid_ = ::getuid();
        gid_ = ::getgid();
        ::clock_gettime(CLOCK_REALTIME, &mounted_);
    }
    qx::IFileSystem* Fs() const { return fs_; }
    bool ReadOnly() const { return readOnly_; }
    bool StandardNames() const { return standardNames_; }
    std::mutex& Lock() { return lock_; }
    // Streams written through a handle get the time of their last change
    // when the handle closes, as a disk file would show it.
    void MarkWritten(qx::FileSystemHandle handle) { written_.insert(handle); }
    bool TakeWritten(qx::FileSystemHandle handle) { return written_.erase(handle) != 0; }
    void FillRoot(struct stat* st) const;
    // A request that may change the file says so; when it ends (the file is
    // sound between requests) the change is kept.
    void Changing() {
        changing_ = true;
        ++changes_;
    }
    // Counts the requests that may have changed the file (under the lock):
    // bytes read ahead at one count are stale at any other.
    uint64_t Changes() const { return changes_; }
    class ReadAhead* Ahead() const {
        return ahead_;
    }
    void SetAhead(class ReadAhead* ahead) { ahead_ = ahead; }
    void EndRequest() {
        if (changing_ && keepChanges_) keepChanges_();
        changing_ = false;
    }
    qx::HRESULT FlushBytes() const { return flushBytes_ ? flushBytes_() : qx::S_OK; }
    // A change that needed more of the disk than it has: the library may
    // report it as an inconsistency of its own (EIO) while the byte array
    // under it knows the disk was full; the person is told ENOSPC.
    int GrowthStatus(qx::HRESULT hr) const {
        const int error = -ErrnoOf(hr);
        if (qx::Succeeded(hr) || error != -EIO || !byteArrayFailure_)
            return qx::Failed(hr) ? error : 0;
        return ErrnoOf(byteArrayFailure_()) == ENOSPC ? -ENOSPC : error;
    }
    void Fill(const qx::FileAttributeData& data, struct stat* st) const;

private:
    qx::IFileSystem* fs_;
    bool readOnly_;
    bool standardNames_;
    uid_t uid_;
    gid_t gid_;
    struct timespec mounted_;
    std::function<qx::HRESULT()> byteArrayFailure_;
    std::function<void()> keepChanges_;
    std::function<qx::HRESULT()> flushBytes_;
    bool changing_ = false;
    uint64_t changes_ = 0;
    class ReadAhead* ahead_ = nullptr;
    std::mutex lock_;
    std::set<qx::FileSystemHandle> written_;
};

Mount& Current() {
    return *static_cast<Mount*>(fuse_get_context()->private_data);
}

// Reads size bytes at offset of an open stream: how many, or a negative errno.
int ReadPiece(qx::IFileSystem* fs, qx::FileSystemHandle handle, uint64_t offset, void* bytes,
              size_t size);

// A reply's bytes, in a block aligned to a page. FUSE frees the block with
// free() once the reply is sent; ServeMount has the allocator keep it in the
// heap, so that the next reply gets the same pages back, already mapped.
// A reply of a megabyte has a block of its own huge page: the kernel pins
// the reply's pages one at a time before it copies them to the reader, and
// a huge page halves the time of that walk (a 256 MiB read through the mount
// took 81 ms against 89 ms with pages of 4 KiB, medians of 10). The block is
// the whole huge page, so that no header the allocator writes beside it has
// mapped a small page inside it first.
constexpr size_t PAGE = 4096;
constexpr size_t HUGE_PAGE = size_t{2} << 20;

void* HugeReplyBlock() {
    void* bytes = nullptr;
    if (::posix_memalign(&bytes, HUGE_PAGE, HUGE_PAGE) != 0) return nullptr;
    // The heap hands the same few blocks back again and again: each is
    // advised once (a range advised apart from its neighbours is an entry
    // of the process's memory map of its own).
    static thread_local void* advised[4] = {};
    for (void* known : advised)
        if (known == bytes) return bytes;
    static thread_local unsigned next = 0;
    advised[next++ % 4] = bytes;
    ::madvise(bytes, HUGE_PAGE, MADV_HUGEPAGE);  // only a saving: refused, small pages serve
    return bytes;
}

void* ReplyBlock(size_t size) {
    if (size > HUGE_PAGE / 4 && size <= HUGE_PAGE) return HugeReplyBlock();
    void* bytes = nullptr;
    return ::posix_memalign(&bytes, PAGE, size ? size : 1) == 0 ? bytes : nullptr;
}

// The next piece of a stream that a reader goes through front to back, read
// on a thread of its own while the kernel copies the piece before it to the
// reader and the reader asks for the next: one request at a time otherwise
// waits for both the file's bytes and their copy, one after the other. The
// read goes through the library under its lock like any other; what it read
// is handed over only when no request changed the file since (Changes).
class ReadAhead {
public:
    explicit ReadAhead(Mount& mount) : mount_(mount) {}
    ~ReadAhead() { Stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Without a thread nothing is read ahead.
    void Start() {
        try {
            thread_ = qxhost::StartQuietThread([this] { Run(); });
        } catch (...) {
        }
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        Discard();
    }

    // The bytes of [offset, offset + size) of the handle when they were read
    // ahead, with the change count they were read at; null otherwise. Waits
    // for a read under way; called without the library's lock, which that
    // read needs.
    void* Take(qx::FileSystemHandle handle, uint64_t offset, size_t size, int* read,
               uint64_t* changes) {
        std::unique_lock<std::mutex> hold(lock_);
        if (state_ == State::wanted) state_ = State::idle;  // quicker read here than handed over
        changed_.wait(hold, [this] { return state_ != State::reading; });
        if (state_ != State::ready) return nullptr;
        state_ = State::idle;
        void* bytes = bytes_;
        bytes_ = nullptr;
        if (handle == handle_ && offset == offset_ && size == size_) {
            *read = read_;
            *changes = changes_;
            return bytes;
        }
        std::free(bytes);
        return nullptr;
    }

    // A read of [offset, offset + read) of the handle was answered: when it
    // went on from the one before and filled its request, the next piece of
    // the same size is read ahead.
    void Answered(qx::FileSystemHandle handle, uint64_t offset, size_t size, int read) {
        const bool onward = handle == lastHandle_ && offset == lastEnd_;
        lastHandle_ = handle;
        lastEnd_ = offset + static_cast<uint64_t>(read);
        if (!onward || static_cast<size_t>(read) != size || !thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (state_ != State::idle) return;
            state_ = State::wanted;
            handle_ = handle;
            offset_ = lastEnd_;
            size_ = size;
        }
        changed_.notify_all();
    }

    // The handle closes: nothing of it may be read any more.
    void Forget(qx::FileSystemHandle handle) {
        if (handle == lastHandle_) lastHandle_ = qx::INVALID_HANDLE;
        std::unique_lock<std::mutex> hold(lock_);
        if (handle_ != handle) return;
        if (state_ == State::wanted) state_ = State::idle;
        changed_.wait(hold, [this] { return state_ != State::reading; });
        hold.unlock();
        Discard();
    }

private:
    enum class State { idle, wanted, reading, ready };

    void Run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return stopping_ || state_ == State::wanted; });
            if (stopping_) return;
            state_ = State::reading;
            const qx::FileSystemHandle handle = handle_;
            const uint64_t offset = offset_;
            const size_t size = size_;
            hold.unlock();
            void* bytes = ReplyBlock(size);
            int read = -ENOMEM;
            uint64_t changes = 0;
            if (bytes) {
                std::lock_guard<std::mutex> library(mount_.Lock());
                changes = mount_.Changes();
                read = ReadPiece(mount_.Fs(), handle, offset, bytes, size);
            }
            hold.lock();
            bytes_ = bytes;
            read_ = read;
            changes_ = changes;
            state_ = State::ready;
            changed_.notify_all();
        }
    }

    void Discard() {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_ == State::ready) state_ = State::idle;
        std::free(bytes_);
        bytes_ = nullptr;
    }

    Mount& mount_;
    std::thread thread_;
    std::mutex lock_;  // over what follows; never held while the library's is awaited
    std::condition_variable changed_;
    bool stopping_ = false;
    State state_ = State::idle;
    qx::FileSystemHandle handle_ = qx::INVALID_HANDLE;  // the piece wanted or read
    uint64_t offset_ = 0;
    size_t size_ = 0;
    void* bytes_ = nullptr;  // ready: the piece, or null
    int read_ = 0;           // ready: bytes read, or a negative errno
    uint64_t changes_ = 0;   // ready: Changes() when it was read
    // Of the fuse thread alone: where the last answered read ended.
    qx::FileSystemHandle lastHandle_ = qx::INVALID_HANDLE;
    uint64_t lastEnd_ = 0;
};

// A status as the negative errno FUSE wants.
int Status(qx::HRESULT hr) {
    return qx::Failed(hr) ? -ErrnoOf(hr) : 0;
}

// The library's path for a FUSE path: names unescaped (%XX, as extract
// writes them), '\' between them. The library reads both '/' and '\' as
// separators, so a name that holds one after unescaping is refused.
int InnerOf(const char* fusePath, std::u16string* inner) {
    inner->clear();
    const std::string path(fusePath ? fusePath : "");
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            const std::u16string name = ElementNameFromDisk(path.substr(start, end - start));
            if (name.find_first_of(u"\\/") != std::u16string::npos) return -EINVAL;
            *inner = JoinInner(*inner, name);
        }
        start = end + 1;
    }
    return inner->size() > MAX_INNER_PATH ? -ENAMETOOLONG : 0;
}

const char16_t* Arg(const std::u16string& inner) {
    return inner.empty() ? nullptr : inner.c_str();
}

struct timespec TimespecOf(qx::FileTime time) {
    constexpr uint64_t TICKS_TO_1970 = 116444736000000000ull;  // 100 ns ticks since 1601
    const uint64_t ticks = (uint64_t{time.high} << 32) | time.low;
    struct timespec ts {};
    if (ticks < TICKS_TO_1970) return ts;  // unset or before 1970: shown as the epoch
    const uint64_t since = ticks - TICKS_TO_1970;
    ts.tv_sec = static_cast<time_t>(since / 10000000);
    ts.tv_nsec = static_cast<long>(since % 10000000 * 100);
    return ts;
}

qx::FileTime FileTimeOf(const struct timespec& ts) {
    struct timespec now {};
    if (ts.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec& t = ts.tv_nsec == UTIME_NOW ? now : ts;
    return FileTimeFromUnix(t.tv_sec, static_cast<uint32_t>(t.tv_nsec));
}

void Mount::FillRoot(struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | (readOnly_ ? 0555 : 0755);
    st->st_nlink = 2;
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_atim = st->st_mtim = st->st_ctim = mounted_;
}

void Mount::Fill(const qx::FileAttributeData& data, struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    const bool directory = data.attributes & qx::FILE_ATTRIBUTE_DIRECTORY;
    const mode_t writable = readOnly_ ? 0 : 0200;
    st->st_mode = directory ? (S_IFDIR | 0555 | writable) : (S_IFREG | 0444 | writable);
    st->st_nlink = directory ? 2 : 1;
    st->st_uid = uid_;
    st->st_gid = gid_;
    if (!directory) {
        st->st_size = static_cast<off_t>((uint64_t{data.sizeHigh} << 32) | data.sizeLow);
        st->st_blocks = (st->st_size + 511) / 512;
    }
    st->st_blksize = PREFERRED_IO;
    st->st_mtim = TimespecOf(data.lastWriteTime);
    if (st->st_mtim.tv_sec == 0) st->st_mtim = mounted_;  // no time kept: the mount's
    st->st_ctim = st->st_mtim;
    st->st_atim = TimespecOf(data.lastAccessTime);
    if (st->st_atim.tv_sec == 0) st->st_atim = st->st_mtim;
}

// Runs one request under the library's lock: the path converted, every
// exception (a Failure of the shared helpers, an exhausted heap) turned into
// an errno so that no request can end the mount process.
template <class Body>
int Guarded(Body&& body) {
    struct RequestEnd {
        Mount& mount;
        ~RequestEnd() { mount.EndRequest(); }
    };
    try {
        Mount& mount = Current();
        std::lock_guard<std::mutex> hold(mount.Lock());
        const RequestEnd end{mount};
        return body(mount);
    } catch (const Failure& failure) {
        return -ErrnoOf(failure.Status());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

template <class Body>
int WithPath(const char* path, Body&& body) {
    return Guarded([&](Mount& mount) {
        std::u16string inner;
        if (const int error = InnerOf(path, &inner)) return error;
        return body(mount, inner);
    });
}

template <class Body>
int Changing(const char* path, Body&& body) {
    return WithPath(path, [&](Mount& mount, const std::u16string& inner) {
        if (mount.ReadOnly()) return -EROFS;
        mount.Changing();
        return body(mount, inner);
    });
}

constexpr uint32_t SHARE_ALL = qx::FILE_SHARE_READ | qx::FILE_SHARE_WRITE | qx::FILE_SHARE_DELETE;

// The entry of one element: its kind by path, its size and times from a
// handle on it. (A find for the one name would visit every sibling before
// it; a lookup by path and a handle cost a walk down the tree.)
qx::HRESULT Attributes(qx::IFileSystem* fs, const std::u16string& inner,
                       qx::FileAttributeData* data) {
    *data = qx::FileAttributeData{};
    QX_RETURN_IF_FAILED(fs->GetFileAttributesW(Arg(inner), &data->attributes));
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    QX_RETURN_IF_FAILED(fs->CreateFileW(Arg(inner), qx::GENERIC_READ, SHARE_ALL, nullptr,
                                        qx::OPEN_EXISTING, 0, qx::INVALID_HANDLE, &handle));
    qx::HRESULT hr =
        fs->GetFileTime(handle, &data->creationTime, &data->lastAccessTime, &data->lastWriteTime);
    int64_t size = 0;
    if (qx::Succeeded(hr) && !(data->attributes & qx::FILE_ATTRIBUTE_DIRECTORY))
        hr = fs->GetFileSizeEx(handle, &size);
    data->sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    data->sizeLow = static_cast<uint32_t>(size);
    fs->CloseHandle(handle);
    return hr;
}

int KindError(Mount& mount, const std::u16string& inner, bool wantDirectory) {
    if (inner.empty()) return wantDirectory ? 0 : -EISDIR;
    qx::FileAttributeData data{};
    if (const int error = Status(Attributes(mount.Fs(), inner, &data))) return error;
    const bool directory = data.attributes & qx::FILE_ATTRIBUTE_DIRECTORY;
    if (directory == wantDirectory) return 0;
    return directory ? -EISDIR : -ENOTDIR;
}

qx::HRESULT SeekTo(qx::IFileSystem* fs, qx::FileSystemHandle handle, uint64_t offset) {
    int64_t position = 0;
    return fs->SetFilePointerEx(handle, static_cast<uint32_t>(offset),
                                static_cast<int32_t>(offset >> 32), &position, qx::FILE_BEGIN);
}

qx::HRESULT Resize(qx::IFileSystem* fs, qx::FileSystemHandle handle, uint64_t size) {
    const qx::HRESULT hr = SeekTo(fs, handle, size);
    return qx::Failed(hr) ? hr : fs->SetEndOfFile(handle);
}

qx::HRESULT OpenStream(qx::IFileSystem* fs, const std::u16string& inner, bool writable,
                       uint32_t disposition, qx::FileSystemHandle* handle) {
    const uint32_t access = writable ? qx::GENERIC_READ | qx::GENERIC_WRITE : qx::GENERIC_READ;
    return fs->CreateFileW(Arg(inner), access, SHARE_ALL, nullptr, disposition, 0,
                           qx::INVALID_HANDLE, handle);
}

bool Exists(qx::IFileSystem* fs, const std::u16string& inner, bool* directory) {
    qx::FileAttributeData data{};
    if (qx::Failed(Attributes(fs, inner, &data))) return false;
    *directory = data.attributes & qx::FILE_ATTRIBUTE_DIRECTORY;
    return true;
}

// A name beside `inner` that nothing holds yet, short enough for any file.
std::u16string SpareNameBeside(qx::IFileSystem* fs, const std::u16string& inner) {
    for (unsigned n = 0;; ++n) {
        const std::u16string candidate =
            JoinInner(ParentOf(inner), Utf16("~qx-replaced-" + std::to_string(n)));
        bool directory = false;
        if (!Exists(fs, candidate, &directory)) return candidate;
    }
}

// rename(2): an existing target (a stream, or an empty storage when a
// storage moves) is replaced. The target is first moved aside and only
// deleted once the move succeeded, so a failed rename leaves both as they were.
int Rename(Mount& mount, const std::u16string& from, const std::u16string& to, unsigned flags) {
    qx::IFileSystem* fs = mount.Fs();
    if (from.empty() || to.empty()) return -EBUSY;
    bool fromDirectory = false, toDirectory = false;
    if (!Exists(fs, from, &fromDirectory)) return -ENOENT;
    if (fromDirectory && to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
        to[from.size()] == u'\\')
        return -EINVAL;  // into itself
    const bool replacing = Exists(fs, to, &toDirectory);
    if (!replacing) return Status(fs->MoveFileW(from.c_str(), to.c_str()));
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (SameName(from, to)) return Status(fs->MoveFileW(from.c_str(), to.c_str()));
    if (fromDirectory != toDirectory) return toDirectory ? -EISDIR : -ENOTDIR;
    if (toDirectory && !Children(fs, to).empty()) return -ENOTEMPTY;
    // A name the library refuses anew (another writer's '!') could be
    // neither taken nor given back once the target was moved aside.
    if (mount.StandardNames() && RefusedAnew(to)) return Status(qx::HR_INVALID_NAME);
    const std::u16string aside = SpareNameBeside(fs, to);
    if (const int error = Status(fs->MoveFileW(to.c_str(), aside.c_str()))) return error;
    if (const int error = Status(fs->MoveFileW(from.c_str(), to.c_str()))) {
        fs->MoveFileW(aside.c_str(), to.c_str());
        return error;
    }
    return Status(toDirectory ? fs->RemoveDirectoryW(aside.c_str())
                              : fs->DeleteFileW(aside.c_str()));
}

void StampModified(qx::IFileSystem* fs, qx::FileSystemHandle handle) {
    const struct timespec now { 0, UTIME_NOW };
    const qx::FileTime modified = FileTimeOf(now);
    fs->SetFileTime(handle, nullptr, nullptr, &modified);
}

void* OnInit(struct fuse_conn_info* conn, struct fuse_config* config) {
    // An open stream that is removed goes at once, not to a hidden name
    // inside the compound file.
    config->hard_remove = 1;
    config->use_ino = 0;
    // Sizes and times change only through this mount.
    config->kernel_cache = 1;
    // Names, and names that are missing, change only through this mount, so
    // the kernel may keep what it looked up: cp -r then asks once per name,
    // not on every create. Attributes stay at the default, as a stream's time
    // of change is set here when its handle closes.
    config->entry_timeout = 3600;
    config->negative_timeout = 3600;
    // Fewer, larger requests: each one crosses into this process and takes the lock.
    conn->max_write = PREFERRED_IO;
    conn->max_readahead = PREFERRED_IO;
    // Closing a file opened to read has nothing to flush.
    config->no_rofd_flush = 1;
    return fuse_get_context()->private_data;
}

// An open stream's size and times from its handle, with no walk down the tree.
qx::HRESULT AttributesOfOpen(qx::IFileSystem* fs, qx::FileSystemHandle handle,
                             qx::FileAttributeData* data) {
    *data = qx::FileAttributeData{};
    QX_RETURN_IF_FAILED(
        fs->GetFileTime(handle, &data->creationTime, &data->lastAccessTime, &data->lastWriteTime));
    int64_t size = 0;
    QX_RETURN_IF_FAILED(fs->GetFileSizeEx(handle, &size));
    data->sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    data->sizeLow = static_cast<uint32_t>(size);
    return qx::S_OK;
}

int OnGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi)
        return Guarded([&](Mount& mount) {
            qx::FileAttributeData data{};
            if (const int error = Status(
                    AttributesOfOpen(mount.Fs(), static_cast<qx::FileSystemHandle>(fi->fh), &data)))
                return error;
            mount.Fill(data, st);
            return 0;
        });
    return WithPath(path, [&](Mount& mount, const std::u16string& inner) {
        if (inner.empty()) {
            mount.FillRoot(st);
            return 0;
        }
        qx::FileAttributeData data{};
        if (const int error = Status(Attributes(mount.Fs(), inner, &data))) return error;
        mount.Fill(data, st);
        return 0;
    });
}

int OnReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    return WithPath(path, [&](Mount& mount, const std::u16string& inner) {
        if (const int error = KindError(mount, inner, true)) return error;
        fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        for (const Element& child : Children(mount.Fs(), inner))
            fill(buffer, DiskNameFromElement(child.name).c_str(), nullptr, 0,
                 static_cast<fuse_fill_dir_flags>(0));
        return 0;
    });
}

// Whether a file opened with these flags is read or written straight
// between the caller's buffer and this process, past the kernel's cache:
// half the copies, no second copy of the stream's pages in memory, and for a
// writer (cp -r) no cached page to fill first: its processor time fell by a
// fifth. A file opened to read and change keeps the cache, so that a shared
// mapping of it (which a file read or written directly cannot have) still
// works; a descriptor opened to read only or write only can have none. The
// kernel keeps the cached pages of other openings coherent with a direct
// write (it writes back and drops those of the range first).
bool Direct(int flags) {
    return (flags & O_ACCMODE) != O_RDWR;
}

int OnOpen(const char* path, struct fuse_file_info* fi) {
    return WithPath(path, [&](Mount& mount, const std::u16string& inner) {
        if (const int error = KindError(mount, inner, false)) return error;
        const bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
        if (writable && mount.ReadOnly()) return -EROFS;
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        if (const int error =
                Status(OpenStream(mount.Fs(), inner, writable, qx::OPEN_EXISTING, &handle)))
            return error;
        if (writable && (fi->flags & O_TRUNC)) {
            // A change like any other: kept once the request ends, seen by
            // what was read ahead, and dated when the handle closes.
            mount.Changing();
            if (const int error = Status(Resize(mount.Fs(), handle, 0))) {
                mount.Fs()->CloseHandle(handle);
                return error;
            }
            mount.MarkWritten(handle);
        }
        fi->fh = handle;
        fi->noflush = 1;
        fi->keep_cache = 1;
        fi->direct_io = Direct(fi->flags);
        return 0;
    });
}

int OnCreate(const char* path, mode_t, struct fuse_file_info* fi) {
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        if (inner.empty()) return -EEXIST;
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        const uint32_t disposition = (fi->flags & O_EXCL) ? qx::CREATE_NEW : qx::OPEN_ALWAYS;
        if (const int error = Status(OpenStream(mount.Fs(), inner, true, disposition, &handle)))
            return error;
        fi->fh = handle;
        fi->noflush = 1;
        fi->direct_io = Direct(fi->flags);
        mount.MarkWritten(handle);
        return 0;
    });
}

int ReadPiece(qx::IFileSystem* fs, qx::FileSystemHandle handle, uint64_t offset, void* bytes,
              size_t size) {
    if (const int error = Status(SeekTo(fs, handle, offset))) return error;
    uint32_t read = 0;
    if (const int error =
            Status(fs->ReadFile(handle, bytes, static_cast<uint32_t>(size), &read, nullptr)))
        return error;
    return static_cast<int>(read);
}

// The reply's bytes in a block aligned to a page: into FUSE's own block,
// which malloc places 16 bytes past a boundary, the system's copy of the
// file's pages can run at a third of its speed.
int OnReadBuf(const char*, struct fuse_bufvec** reply, size_t size, off_t offset,
              struct fuse_file_info* fi) {
    const auto handle = static_cast<qx::FileSystemHandle>(fi->fh);
    const auto at = static_cast<uint64_t>(offset);
    Mount& current = Current();
    ReadAhead* ahead = (fi->flags & O_ACCMODE) == O_RDONLY ? current.Ahead() : nullptr;
    int read = 0;
    uint64_t changes = 0;
    void* bytes = ahead ? ahead->Take(handle, at, size, &read, &changes) : nullptr;
    auto* vector = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (!bytes) bytes = ReplyBlock(size);
    if (!vector || !bytes) {
        std::free(bytes);
        std::free(vector);
        return -ENOMEM;
    }
    read = Guarded([&](Mount& mount) {
        // Read ahead and nothing changed since: the bytes stand.
        if (changes == mount.Changes() && read > 0) return read;
        return ReadPiece(mount.Fs(), handle, at, bytes, size);
    });
    if (read < 0) {
        std::free(bytes);
        std::free(vector);
        return read;
    }
    if (ahead) ahead->Answered(handle, at, size, read);
    *vector = FUSE_BUFVEC_INIT(static_cast<size_t>(read));
    vector->buf[0].mem = bytes;
    *reply = vector;
    return 0;
}

int OnWrite(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Guarded([&](Mount& mount) {
        if (mount.ReadOnly()) return -EROFS;
        mount.Changing();
        const auto handle = static_cast<qx::FileSystemHandle>(fi->fh);
        uint64_t at = static_cast<uint64_t>(offset);
        if (fi->flags & O_APPEND) {
            int64_t end = 0;
            if (const int error = Status(mount.Fs()->GetFileSizeEx(handle, &end))) return error;
            at = static_cast<uint64_t>(end);
        }
        // As a disk file at its limit: what fits is written, then EFBIG.
        if (at >= MAX_STREAM_SIZE) return -EFBIG;
        if (size > MAX_STREAM_SIZE - at) size = static_cast<size_t>(MAX_STREAM_SIZE - at);
        if (const int error = Status(SeekTo(mount.Fs(), handle, at))) return error;
        uint32_t written = 0;
        if (const int error = mount.GrowthStatus(mount.Fs()->WriteFile(
                handle, buffer, static_cast<uint32_t>(size), &written, nullptr)))
            return error;
        mount.MarkWritten(handle);
        return static_cast<int>(written);
    });
}

int OnTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    if (static_cast<uint64_t>(size) > MAX_STREAM_SIZE) return -EFBIG;
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        if (fi)
            return mount.GrowthStatus(Resize(mount.Fs(), static_cast<qx::FileSystemHandle>(fi->fh),
                                             static_cast<uint64_t>(size)));
        if (const int error = KindError(mount, inner, false)) return error;
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        if (const int error =
                Status(OpenStream(mount.Fs(), inner, true, qx::OPEN_EXISTING, &handle)))
            return error;
        const int error =
            mount.GrowthStatus(Resize(mount.Fs(), handle, static_cast<uint64_t>(size)));
        if (!error) StampModified(mount.Fs(), handle);
        const int closed = Status(mount.Fs()->CloseHandle(handle));
        return error ? error : closed;
    });
}

int OnRelease(const char*, struct fuse_file_info* fi) {
    if (ReadAhead* ahead = Current().Ahead())
        ahead->Forget(static_cast<qx::FileSystemHandle>(fi->fh));
    return Guarded([&](Mount& mount) {
        const auto handle = static_cast<qx::FileSystemHandle>(fi->fh);
        if (mount.TakeWritten(handle)) {
            mount.Changing();
            StampModified(mount.Fs(), handle);
        }
        return Status(mount.Fs()->CloseHandle(handle));
    });
}

int OnFsync(const char*, int, struct fuse_file_info* fi) {
    return Guarded([&](Mount& mount) {
        if (mount.ReadOnly()) return 0;
        // The library writes every change to the byte array as it makes it;
        // what fsync promises is the byte array's to keep.
        mount.Changing();
        const qx::HRESULT hr =
            mount.Fs()->FlushFileBuffers(static_cast<qx::FileSystemHandle>(fi->fh));
        return Status(qx::Failed(hr) ? hr : mount.FlushBytes());
    });
}

int OnMkdir(const char* path, mode_t) {
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        if (inner.empty()) return -EEXIST;
        return Status(mount.Fs()->CreateDirectoryW(inner.c_str(), nullptr));
    });
}

int OnUnlink(const char* path) {
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        if (const int error = KindError(mount, inner, false)) return error;
        return Status(mount.Fs()->DeleteFileW(inner.c_str()));
    });
}

int OnRmdir(const char* path) {
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        if (inner.empty()) return -EBUSY;
        if (const int error = KindError(mount, inner, true)) return error;
        if (!Children(mount.Fs(), inner).empty()) return -ENOTEMPTY;
        return Status(mount.Fs()->RemoveDirectoryW(inner.c_str()));
    });
}

int OnRename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    return Changing(from, [&](Mount& mount, const std::u16string& fromInner) {
        std::u16string toInner;
        if (const int error = InnerOf(to, &toInner)) return error;
        return Rename(mount, fromInner, toInner, flags);
    });
}

int OnUtimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        if (inner.empty()) return 0;  // the root entry keeps its own times
        if (times && times[1].tv_nsec == UTIME_OMIT) return 0;
        struct timespec now {
            0, UTIME_NOW
        };
        const qx::FileTime modified = FileTimeOf(times ? times[1] : now);
        if (fi)
            return Status(mount.Fs()->SetFileTime(static_cast<qx::FileSystemHandle>(fi->fh),
                                                  nullptr, nullptr, &modified));
        OpenElement element(mount.Fs(), inner, qx::OPEN_EXISTING, true);
        element.SetModified(modified);
        return 0;
    });
}

// Modes and owners are not kept in a compound file; accepting them lets cp,
// tar and rsync finish.
int OnChmod(const char* path, mode_t, struct fuse_file_info*) {
    return Changing(path, [&](Mount& mount, const std::u16string& inner) {
        qx::FileAttributeData data{};
        return inner.empty() ? 0 : Status(Attributes(mount.Fs(), inner, &data));
    });
}

int OnChown(const char* path, uid_t, gid_t, struct fuse_file_info* fi) {
    return OnChmod(path, 0, fi);
}

// Every write reached the library before its reply, so a close has nothing
// to send: open and create ask the kernel not to wait for this request, one
// of five per file that cp -r writes.
int OnFlush(const char*, struct fuse_file_info*) {
    return 0;
}

struct fuse_operations Operations() {
    struct fuse_operations ops {};
    ops.init = OnInit;
    ops.getattr = OnGetattr;
    ops.readdir = OnReaddir;
    ops.open = OnOpen;
    ops.create = OnCreate;
    ops.read_buf = OnReadBuf;
    ops.write = OnWrite;
    ops.truncate = OnTruncate;
    ops.release = OnRelease;
    ops.fsync = OnFsync;
    ops.flush = OnFlush;
    ops.mkdir = OnMkdir;
    ops.unlink = OnUnlink;
    ops.rmdir = OnRmdir;
    ops.rename = OnRename;
    ops.utimens = OnUtimens;
    ops.chmod = OnChmod;
    ops.chown = OnChown;
    return ops;
}

uint64_t MonotonicNanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool WaitAwake() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return ::sched_getaffinity(0, sizeof usable, &usable) == 0 &&
           CPU_COUNT(&usable) >= AWAKE_LEAST_PROCESSORS;
}

// How long to wait awake for the next request: the longest of the last few
// pauses between requests that were short enough to wait through, and a
// quarter more; at least AWAKE_LEAST_NANOSECONDS. A client whose pauses are
// all longer than AWAKE_MOST_NANOSECONDS gets the least wait.
class AwakeWait {
public:
    uint64_t Nanoseconds() const { return wait_; }
    // The next request came this long after the last one ended.
    void Came(uint64_t pause) {
        pauses_[next_++ % PAUSES] = pause <= AWAKE_MOST_NANOSECONDS ? pause : 0;
        uint64_t longest = 0;
        for (const uint64_t known : pauses_) longest = known > longest ? known : longest;
        const uint64_t wait = longest + longest / 4;
        wait_ = wait < AWAKE_LEAST_NANOSECONDS  ? AWAKE_LEAST_NANOSECONDS
                : wait > AWAKE_MOST_NANOSECONDS ? AWAKE_MOST_NANOSECONDS
                                                : wait;
    }

private:
    // cp -r sends four requests a file: the pauses of the last four files.
    static constexpr unsigned PAUSES = 16;
    uint64_t pauses_[PAUSES] = {};
    unsigned next_ = 0;
    uint64_t wait_ = AWAKE_LEAST_NANOSECONDS;
};

// The signals that end a foreground mount (libfuse's handlers mark the
// session as exited).
sigset_t TerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, signal);
    return signals;
}

// The session's requests, one at a time, until it ends (unmounted, or a
// signal): 0, or 1 when the device failed. The device is read without
// blocking; waiting awake, a request is looked for again until AwakeWait's
// time has passed since the last one ended; then the thread sleeps in
// ppoll(2) until the next comes. The termination signals are let in only
// while it sleeps there: one that came just after the loop looked at the
// session, or while a request was served, ends the sleep at once, where a
// sleep begun after its handler ran would last until the next request.
int ServeRequests(struct fuse_session* session) {
    const int device = fuse_session_fd(session);
    const int flags = ::fcntl(device, F_GETFL);
    const bool nonblocking = flags >= 0 && ::fcntl(device, F_SETFL, flags | O_NONBLOCK) == 0;
    const bool awake = nonblocking && WaitAwake();
    const sigset_t termination = TerminationSignals();
    sigset_t asleep;  // the thread's mask before: the signals come in while it sleeps
    if (nonblocking) ::pthread_sigmask(SIG_BLOCK, &termination, &asleep);
    struct fuse_buf request {};
    int status = 0;
    AwakeWait wait;
    uint64_t ended = MonotonicNanoseconds();
    while (!fuse_session_exited(session)) {
        const int got = fuse_session_receive_buf(session, &request);
        if (got == -EAGAIN && nonblocking) {
            if (awake && MonotonicNanoseconds() - ended < wait.Nanoseconds()) continue;
            struct pollfd ready {
                device, POLLIN, 0
            };
            ::ppoll(&ready, 1, nullptr, &asleep);  // a signal or the unmount ends it too
            continue;
        }
        if (got == -EINTR) continue;
        if (got < 0) {
            status = 1;
            break;
        }
        if (got == 0) break;  // the session has ended
        if (awake) wait.Came(MonotonicNanoseconds() - ended);
        fuse_session_process_buf(session, &request);
        ended = MonotonicNanoseconds();
    }
    if (nonblocking) ::pthread_sigmask(SIG_SETMASK, &asleep, nullptr);
    std::free(request.mem);
    fuse_session_reset(session);
    return status;
}

}  // namespace

int ErrnoOf(qx::HRESULT hr) {
    for (const ErrnoRow& row : ERRNO_TABLE)
        if (row.status == static_cast<uint32_t>(hr)) return row.error;
    return EIO;
}

int ServeMount(qx::IFileSystem* fs, const MountRequest& request) {
    // A reply block (ReplyBlock) is a mapping of its own above the
    // allocator's default threshold, and one freed at the top of the heap is
    // given back to the system: either way each request would fault in a
    // megabyte of new pages. Kept in the heap, a few blocks serve them all.
    // (A huge block aligned to its size takes twice its size from the heap
    // before the allocator gives back what is left over.)
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * HUGE_PAGE));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(8 * HUGE_PAGE));
    Mount mount(fs, request);
    ReadAhead ahead(mount);
    const std::string fsname = "fsname=" + request.source;
    std::vector<std::string> arguments = {"qx", "-o", "subtype=qx", "-o", fsname};
    if (request.readOnly) arguments.insert(arguments.end(), {"-o", "ro"});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const struct fuse_operations ops = Operations();
    struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, &mount);
    fuse_opt_free_args(&args);
    if (!fuse) throw Failure("mount " + request.label + ": FUSE refused the options", qx::E_FAIL);
    if (fuse_mount(fuse, request.mountPoint.c_str()) != 0) {
        fuse_destroy(fuse);
        throw Failure("mount " + request.label + " at " + request.mountPoint +
                          ": is FUSE available (/dev/fuse, fusermount3) and the folder empty?",
                      qx::E_FAIL);
    }
    int status = 0;
    if (fuse_daemonize(request.foreground ? 1 : 0) != 0 ||
        fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
        status = 1;
    } else {
        // Started here, past the fork into the background.
        ahead.Start();
        mount.SetAhead(&ahead);
        status = ServeRequests(fuse_get_session(fuse));
        mount.SetAhead(nullptr);
        ahead.Stop();
        fuse_remove_signal_handlers(fuse_get_session(fuse));
    }
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return status;
}

}  // namespace qxtool
