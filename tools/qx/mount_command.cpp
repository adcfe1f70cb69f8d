// qx mount: a compound file as a directory tree for ls, find, cp, editors.
// The file is held by an exclusive lock while mounted, so a second mount of
// it is refused; a file the verifier finds damaged is served read-only, and
// one the library cannot open is not mounted at all.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hostkit/disk_file.h"
#include "tools/qx/commands.h"
#include "tools/qx/compound_mount.h"
#include "tools/qx/failure.h"
#include "tools/verify/verify_compound_file.h"

namespace qxtool {

namespace {

// Held for the life of the mount; the lock goes with the descriptor (also
// into the background process, which inherits it).
class MountLock {
public:
    explicit MountLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw Failure("open " + path,
                          errno == ENOENT ? qx::HR_FILE_NOT_FOUND : qx::E_ACCESSDENIED);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            throw Failure("mount " + path + ": the file is already mounted",
                          qx::HR_SHARING_VIOLATION);
        }
    }
    ~MountLock() { ::close(fd_); }
    MountLock(const MountLock&) = delete;
    MountLock& operator=(const MountLock&) = delete;

private:
    int fd_ = -1;
};

// The verifier's first fault, or empty when the bytes are sound.
std::string FaultOf(const std::string& path) {
    std::unique_ptr<qxhost::FileMapping> mapping;
    Check(qxhost::FileMapping::Open(path, qxhost::FileAccess::read, &mapping), "open " + path);
    const auto size = static_cast<size_t>(mapping->Length());
    qxverify::VerifyOptions options;
    options.requireRedBlack = qxverify::HasOwnSignature(mapping->Data(), size);
    const qxverify::VerifyReport report =
        qxverify::VerifyCompoundFile(mapping->Data(), size, options);
    return report.ok ? std::string() : report.fault;
}

}  // namespace

int CommandMount(const Options& options) {
    // Checked here so that the one line says it (FUSE would add its own).
    struct stat point {};
    if (::stat(options.other.c_str(), &point) != 0 || !S_ISDIR(point.st_mode))
        throw Failure("mount " + options.file + " at " + options.other + ": not a directory",
                      qx::HR_PATH_NOT_FOUND);
    MountLock lock(options.file);
    const std::string fault = options.readOnly ? std::string() : FaultOf(options.file);
    const bool readOnly = options.readOnly || !fault.empty();
    CompoundSession session = CompoundSession::Open(
        options.file, readOnly ? Access::read : Access::readWrite, options.choice);
    // Said only once the file opened: a file that cannot be opened at all
    // gets the one line of that failure instead.
    if (!fault.empty())
        std::fprintf(stderr, "qx: %s is damaged (%s): mounted read-only\n", options.file.c_str(),
                     fault.c_str());
    MountRequest request;
    // Absolute: the server leaves the working directory, and the unmount at
    // its end (after a signal) must still find the folder.
    char absolute[PATH_MAX];
    request.mountPoint = ::realpath(options.other.c_str(), absolute) ? absolute : options.other;
    request.label = options.file;
    request.readOnly = readOnly;
    request.foreground = options.foreground;
    const int status = ServeMount(session.FileSystem(), request);
    session.Close();
    return status;
}

}  // namespace qxtool
