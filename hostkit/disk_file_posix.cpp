// POSIX side of the host kit's disk files: open(2), ftruncate(2) and one
// shared mmap(2) over the whole file, mapped anew when it grows; locks are
// open-file-description locks (F_OFD_SETLK), which, unlike the older
// process-wide ones, also keep apart two openings within one process and are
// not dropped when some other descriptor of the file closes.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostkit/disk_file.h"
#include "hostkit/errno_result.h"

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

qx::HRESULT FileMapping::Open(const std::string& path, FileAccess access,
                              std::unique_ptr<FileMapping>* out, LockWait wait) {
    int flags = O_RDONLY;
    if (access == FileAccess::readWrite) flags = O_RDWR;
    // Emptied only once the lock is held: a file in use keeps its bytes.
    if (access == FileAccess::create) flags = O_RDWR | O_CREAT;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return HResultFromErrno(errno);
    std::unique_ptr<FileMapping> mapping(new FileMapping());
    mapping->file_ = fd;
    mapping->writable_ = access != FileAccess::read;
    const qx::HRESULT locked = LockDescriptor(fd, mapping->writable_, wait);
    if (qx::Failed(locked)) return locked;
    if (access == FileAccess::create && ::ftruncate(fd, 0) != 0) return HResultFromErrno(errno);
    struct stat info;
    if (::fstat(fd, &info) != 0) return HResultFromErrno(errno);
    if (!S_ISREG(info.st_mode)) return HResultFromErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    mapping->length_ = static_cast<uint64_t>(info.st_size);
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
    const int fd = static_cast<int>(file_);
    int error = 0;
    if (length > length_) {
        // Pages of a shared mapping that the disk has no room for end the
        // process with SIGBUS when touched: the room is taken first.
        error = ::posix_fallocate(fd, static_cast<off_t>(length_),
                                  static_cast<off_t>(length - length_));
        if (error == EOPNOTSUPP || error == EINVAL) error = 0;  // no such reservation here
        if (error) ::ftruncate(fd, static_cast<off_t>(length_));
    }
    if (!error && ::ftruncate(fd, static_cast<off_t>(length)) != 0) error = errno;
    if (error) {
        Map();
        return HResultFromErrno(error);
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
