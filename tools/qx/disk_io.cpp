/*
 * Moves bytes between qx and the disk through C stdio, and turns errno and std::filesystem errors
 * into a Failure carrying an HRESULT. DiskFile does the reading and writing, and its label names
 * the file in each message. ReplacingFile writes nothing itself: a caller opens its Path(), writes
 * and closes that, then calls Commit, which renames it over the final name. Without a successful
 * Commit the destructor deletes the temporary file.
 */
#include "tools/qx/disk_io.h"

#include <cerrno>

#include "hostkit/errno_result.h"
#include "tools/qx/failure.h"
#include "tools/qx/file_identity.h"

#if defined(_WIN32)
#include <process.h>
#define QX_PROCESS_ID _getpid
#else
#include <unistd.h>
#define QX_PROCESS_ID getpid
#endif

namespace qxtool {

std::filesystem::path DiskPath(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

std::string Utf8Of(const std::filesystem::path& path) {
    return path.u8string();
}

qx::HRESULT StatusOf(const std::error_code& error) {
#if defined(_WIN32)
    // The category decides how the number reads: on Windows a system_category 5 is "access
    // denied", while errno 5 is EIO.
    if (error.category() == std::system_category())
        return qx::HResultFromWin32(static_cast<uint32_t>(error.value()));
#endif
    return qxhost::HResultFromErrno(error.value());
}

DiskFile::DiskFile(const std::filesystem::path& path, const char* mode) : label_(Utf8Of(path)) {
#if defined(_WIN32)
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    file_ = _wfopen(path.c_str(), wideMode.c_str());
#else
    file_ = std::fopen(path.c_str(), mode);
#endif
    if (!file_) {
        // Saved at once, because the is_directory call below may overwrite errno.
        const int error = errno;
        std::error_code ignored;
        // Windows refuses a directory as "access denied"; say what it is.
        throw Failure("open " + label_, std::filesystem::is_directory(path, ignored)
                                            ? HR_IS_DIRECTORY
                                            : qxhost::HResultFromErrno(error));
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);  // qx moves whole chunks itself
}

DiskFile DiskFile::StandardOutput() {
    DiskFile out;
    out.file_ = stdout;
    // Keeps Close and the destructor from closing stdout, which the rest of the process still
    // uses; Close does flush it.
    out.owned_ = false;
    out.label_ = "standard output";
    return out;
}

DiskFile::DiskFile(DiskFile&& other) noexcept
    : file_(other.file_), owned_(other.owned_), label_(std::move(other.label_)) {
    // Leaves one owner, so the FILE is not closed twice.
    other.file_ = nullptr;
}

DiskFile::~DiskFile() {
    if (file_ && owned_) std::fclose(file_);
}

size_t DiskFile::Read(void* buffer, size_t count) {
    const size_t n = std::fread(buffer, 1, count, file_);
    // A short count alone only means the end of the file; ferror tells a real failure from it.
    if (n < count && std::ferror(file_))
        throw Failure("read " + label_, qxhost::HResultFromErrno(errno));
    return n;
}

void DiskFile::Write(const void* buffer, size_t count) {
    if (std::fwrite(buffer, 1, count, file_) != count)
        throw Failure("write " + label_, qxhost::HResultFromErrno(errno));
}

void DiskFile::Close() {
    if (!file_) return;
    const bool failed = std::fflush(file_) != 0 || (owned_ && std::fclose(file_) != 0);
    const int error = errno;
    file_ = nullptr;
    if (failed) throw Failure("write " + label_, qxhost::HResultFromErrno(error));
}

ReplacingFile::ReplacingFile(const std::filesystem::path& final) : final_(final), written_(final) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(final, error);
    // Nothing is pending on this path, so Path() stays the final name and Commit does nothing.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return;
    // A short name of its own, so that a final name near the longest a disk
    // allows still has room beside it.
    static unsigned made = 0;
    // The same directory keeps the rename within one file system. The process id separates qx
    // processes running side by side, the counter the files of one process: the second file of
    // process 4711 is ".qx-partial-4711-1".
    written_ = final.parent_path() /
               (".qx-partial-" + std::to_string(QX_PROCESS_ID()) + "-" + std::to_string(made++));
    pending_ = true;
}

ReplacingFile::~ReplacingFile() {
    std::error_code ignored;
    if (pending_) std::filesystem::remove(written_, ignored);
}

// Close the DiskFile first: Windows refuses to rename a file that stdio still holds open.
void ReplacingFile::Commit() {
    if (!pending_) return;
    std::error_code error;
    std::filesystem::rename(written_, final_, error);
    if (error) throw Failure("replace " + Utf8Of(final_), StatusOf(error));
    // Cleared only after the rename worked, so a failed one still has its temporary file removed
    // by the destructor.
    pending_ = false;
}

void RefuseTheCompoundFile(const std::string& compound, const std::filesystem::path& path,
                           const std::string& verb) {
    if (SameDiskFile(DiskPath(compound), path))
        throw Failure(verb + " " + Utf8Of(path) + ": it is the compound file itself",
                      qx::E_INVALIDARG);
}

}  // namespace qxtool
