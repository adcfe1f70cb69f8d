// POSIX side of the host kit's disk files: open(2), ftruncate(2) and shared
// mmap(2) views, one over the whole file (mapped anew when it grows) or many
// smaller ones with madvise(2) read-ahead; locks are
// open-file-description locks (F_OFD_SETLK), which, unlike the older
// process-wide ones, also keep apart two openings within one process and are
// not dropped when some other descriptor of the file closes.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostkit/disk_file.h"
#include "hostkit/errno_result.h"
#include "hostkit/quiet_thread.h"

namespace qxhost {

namespace {

// The whole file, exclusive (the descriptor must be open for writing) or
// shared.
qx::HRESULT LockDescriptor(int fd, bool exclusive, LockWait wait) {
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, wait == LockWait::yes ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return qx::S_OK;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return qx::HR_SHARING_VIOLATION;
        return HResultFromErrno(errno);
    }
}

}  // namespace

qx::HRESULT FileLock::Take(const std::string& path, bool exclusive, LockWait wait,
                           std::unique_ptr<FileLock>* out) {
    const int fd = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return HResultFromErrno(errno);
    std::unique_ptr<FileLock> lock(new FileLock());
    lock->file_ = fd;
    const qx::HRESULT hr = LockDescriptor(fd, exclusive, wait);
    if (qx::Failed(hr)) return hr;
    *out = std::move(lock);
    return qx::S_OK;
}

FileLock::~FileLock() {
    if (file_ >= 0) ::close(static_cast<int>(file_));  // the lock goes with it
}

namespace {

// Opens and locks the file as access asks; a new file is emptied only once
// the lock is held, so a file in use keeps its bytes. Gives the descriptor
// (closed by the caller, also on failure: *fd is set as soon as it is open)
// and the file's length.
qx::HRESULT OpenLocked(const std::string& path, FileAccess access, LockWait wait, int* fd,
                       uint64_t* length) {
    int flags = O_RDONLY;
    if (access == FileAccess::readWrite) flags = O_RDWR;
    if (access == FileAccess::create) flags = O_RDWR | O_CREAT;
    *fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (*fd < 0) return HResultFromErrno(errno);
    const qx::HRESULT locked = LockDescriptor(*fd, access != FileAccess::read, wait);
    if (qx::Failed(locked)) return locked;
    if (access == FileAccess::create && ::ftruncate(*fd, 0) != 0) return HResultFromErrno(errno);
    struct stat info;
    if (::fstat(*fd, &info) != 0) return HResultFromErrno(errno);
    if (!S_ISREG(info.st_mode)) return HResultFromErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    *length = static_cast<uint64_t>(info.st_size);
    return qx::S_OK;
}

// Sets the length of a file whose pages past the shorter of the two lengths
// are not mapped. Pages of a shared mapping that the disk has no room for end
// the process with SIGBUS when touched: growth takes the room first.
qx::HRESULT SetLength(int fd, uint64_t from, uint64_t to) {
    if (to > static_cast<uint64_t>(INT64_MAX)) return qx::E_OUTOFMEMORY;
    int error = 0;
    if (to > from) {
        error = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
        if (error == EOPNOTSUPP || error == EINVAL) error = 0;  // no such reservation here
        if (error) ::ftruncate(fd, static_cast<off_t>(from));
    }
    if (!error && ::ftruncate(fd, static_cast<off_t>(to)) != 0) error = errno;
    return error ? HResultFromErrno(error) : qx::S_OK;
}

}  // namespace

qx::HRESULT FileMapping::Open(const std::string& path, FileAccess access,
                              std::unique_ptr<FileMapping>* out, LockWait wait) {
    std::unique_ptr<FileMapping> mapping(new FileMapping());
    mapping->writable_ = access != FileAccess::read;
    int fd = -1;
    const qx::HRESULT opened = OpenLocked(path, access, wait, &fd, &mapping->length_);
    mapping->file_ = fd;
    if (qx::Failed(opened)) return opened;
    const qx::HRESULT hr = mapping->Map();
    if (qx::Failed(hr)) return hr;
    *out = std::move(mapping);
    return qx::S_OK;
}

FileMapping::~FileMapping() {
    Unmap();
    if (file_ >= 0) ::close(static_cast<int>(file_));
}

qx::HRESULT FileMapping::Map() {
    if (length_ == 0) return qx::S_OK;
    if (length_ > SIZE_MAX) return qx::E_OUTOFMEMORY;
    const int protection = writable_ ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, static_cast<size_t>(length_), protection, MAP_SHARED,
                           static_cast<int>(file_), 0);
    if (address == MAP_FAILED) return HResultFromErrno(errno);
    data_ = static_cast<uint8_t*>(address);
    return qx::S_OK;
}

void FileMapping::Unmap() {
    if (data_) ::munmap(data_, static_cast<size_t>(length_));
    data_ = nullptr;
}

qx::HRESULT FileMapping::Resize(uint64_t length) {
    if (!writable_) return HResultFromErrno(EBADF);
    if (length == length_) return qx::S_OK;
    if (length > SIZE_MAX || length > static_cast<uint64_t>(INT64_MAX)) return qx::E_OUTOFMEMORY;
    // Pages past the end of the file must never stay mapped: shrink the
    // mapping before the file, grow the file before the mapping.
    Unmap();
    const qx::HRESULT hr = SetLength(static_cast<int>(file_), length_, length);
    if (qx::Failed(hr)) {
        Map();
        return hr;
    }
    length_ = length;
    return Map();
}

qx::HRESULT FileMapping::Sync() {
    if (data_ && writable_ && ::msync(data_, static_cast<size_t>(length_), MS_SYNC) != 0)
        return HResultFromErrno(errno);
    if (writable_ && ::fsync(static_cast<int>(file_)) != 0) return HResultFromErrno(errno);
    return qx::S_OK;
}

qx::HRESULT FileViews::Open(const std::string& path, FileAccess access,
                            std::unique_ptr<FileViews>* out, LockWait wait) {
    std::unique_ptr<FileViews> views(new FileViews());
    views->writable_ = access != FileAccess::read;
    int fd = -1;
    const qx::HRESULT opened = OpenLocked(path, access, wait, &fd, &views->length_);
    views->file_ = fd;
    if (qx::Failed(opened)) return opened;
    // A reader mostly reads one stream front to back: the kernel's read-ahead
    // may then go further.
    if (!views->writable_) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *out = std::move(views);
    return qx::S_OK;
}

// fdatasync on a thread of its own, asked again each time the writer has
// handed the disk a few more megabytes. sync_file_range alone only starts
// the writes: the disk's own cache of them was still emptied by the Sync at
// the end, 0.15-0.2 s for 200 MB written here, where one behind the writer
// left that Sync 10 ms. A failure it meets would not be reported by a later
// fsync of the same descriptor, so it is kept for Sync.
struct FileViews::WriteBehind {
    explicit WriteBehind(int descriptor) : fd(descriptor), owner(::getpid()) {}
    ~WriteBehind() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return stopping || asked; });
            if (stopping) return;
            asked = false;
            syncing = true;
            hold.unlock();
            const int error = ::fdatasync(fd) == 0 ? 0 : errno;
            hold.lock();
            syncing = false;
            if (error && !failure) failure = error;
            changed.notify_all();
        }
    }
    void Ask() {
        {
            std::lock_guard<std::mutex> hold(lock);
            asked = true;
        }
        changed.notify_all();
    }
    // The first failure since the last call, as an errno (0: none), once
    // an fdatasync under way has ended: the failure it meets may be one a
    // concurrent fsync no longer reports.
    int TakeFailure() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return !syncing; });
        const int error = failure;
        failure = 0;
        return error;
    }

    const int fd;
    const pid_t owner;  // a child of fork(2) has the object but not the thread
    std::thread thread;
    std::mutex lock;  // over what follows
    std::condition_variable changed;
    bool asked = false;
    bool syncing = false;
    bool stopping = false;
    int failure = 0;
};

FileViews::~FileViews() {
    // In a child of fork(2) the thread is the parent's, neither to be
    // stopped nor joined from here.
    if (writeBehind_ && writeBehind_->owner != ::getpid()) (void)writeBehind_.release();
    writeBehind_.reset();
    if (file_ >= 0) ::close(static_cast<int>(file_));
}

qx::HRESULT FileViews::Map(uint64_t offset, size_t length, uint8_t** at) {
    *at = nullptr;
    if (length == 0 || offset > length_ || length > length_ - offset) return qx::E_INVALIDARG;
    const int protection = writable_ ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, length, protection, MAP_SHARED, static_cast<int>(file_),
                           static_cast<off_t>(offset));
    if (address == MAP_FAILED) return HResultFromErrno(errno);
    // A writer's faults on new pages are better without read-ahead, which
    // would only fill pages with zeros ahead of the writes.
    if (writable_) ::madvise(address, length, MADV_RANDOM);
    *at = static_cast<uint8_t*>(address);
    return qx::S_OK;
}

void FileViews::Unmap(uint8_t* at, size_t length) {
    // A dirty view's pages are already the file's, written back by the
    // system (and, for a file being changed, started by StartWriteBack);
    // msync(MS_ASYNC) would start nothing more.
    ::munmap(at, length);
}

qx::HRESULT FileViews::Read(uint64_t offset, void* buffer, uint32_t count, uint32_t* read) {
    *read = 0;
    while (*read < count) {
        const ssize_t n = ::pread(static_cast<int>(file_), static_cast<uint8_t*>(buffer) + *read,
                                  count - *read, static_cast<off_t>(offset + *read));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return HResultFromErrno(errno);
        if (n == 0) break;
        *read += static_cast<uint32_t>(n);
    }
    return qx::S_OK;
}

const bool FileViews::WRITES_REACH_VIEWS = true;
const bool FileViews::VIEWS_OUTLAST_GROWTH = true;

qx::HRESULT FileViews::Write(uint64_t offset, const void* buffer, uint32_t count,
                             uint32_t* written) {
    *written = 0;
    while (*written < count) {
        const ssize_t n =
            ::pwrite(static_cast<int>(file_), static_cast<const uint8_t*>(buffer) + *written,
                     count - *written, static_cast<off_t>(offset + *written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return HResultFromErrno(n < 0 ? errno : ENOSPC);
        *written += static_cast<uint32_t>(n);
    }
    return qx::S_OK;
}

void FileViews::StartWriteBack() {
    if (!writable_) return;
    if (writeBehind_ && writeBehind_->owner != ::getpid()) (void)writeBehind_.release();
    if (!writeBehind_) {
        try {
            auto behind = std::make_unique<WriteBehind>(static_cast<int>(file_));
            behind->thread = StartQuietThread([raw = behind.get()] { raw->Run(); });
            writeBehind_ = std::move(behind);
        } catch (...) {
            // No thread: the writes are only started (no waiting for them),
            // and the Sync at the end waits for the disk's cache.
            ::sync_file_range(static_cast<int>(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
            return;
        }
    }
    // Not started here as well (sync_file_range): handing the pages to the
    // disk is processor time of its own, which the writer then waited for.
    writeBehind_->Ask();
}

void FileViews::ReadAhead(uint8_t* at, size_t length) {
    // Reads the pages and maps them all in one call, instead of a page fault
    // for every few pages; a kernel older than 5.14 only reads them.
#if defined(MADV_POPULATE_READ)
    if (::madvise(at, length, MADV_POPULATE_READ) == 0) return;
#endif
    ::madvise(at, length, MADV_WILLNEED);
}

qx::HRESULT FileViews::SyncView(uint8_t* at, size_t length) {
    if (writable_ && ::msync(at, length, MS_SYNC) != 0) return HResultFromErrno(errno);
    return qx::S_OK;
}

qx::HRESULT FileViews::Resize(uint64_t length) {
    if (!writable_) return HResultFromErrno(EBADF);
    if (length == length_) return qx::S_OK;
    const qx::HRESULT hr = SetLength(static_cast<int>(file_), length_, length);
    if (qx::Succeeded(hr)) length_ = length;
    return hr;
}

qx::HRESULT FileViews::Sync() {
    if (!writable_) return qx::S_OK;
    if (::fsync(static_cast<int>(file_)) != 0) return HResultFromErrno(errno);
    const int behind = writeBehind_ ? writeBehind_->TakeFailure() : 0;
    return behind ? HResultFromErrno(behind) : qx::S_OK;
}

qx::HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return HResultFromErrno(errno);
    const qx::HRESULT locked = LockDescriptor(fd, true, LockWait::no);
    if (qx::Failed(locked) || ::ftruncate(fd, 0) != 0) {
        const qx::HRESULT hr = qx::Failed(locked) ? locked : HResultFromErrno(errno);
        ::close(fd);
        return hr;
    }
    uint64_t done = 0;
    while (done < size) {
        const uint64_t left = size - done;
        const size_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
        const ssize_t n = ::write(fd, data + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return HResultFromErrno(error);
        }
        done += static_cast<uint64_t>(n);
    }
    if (::close(fd) != 0) return HResultFromErrno(errno);
    return qx::S_OK;
}

}  // namespace qxhost

#endif
