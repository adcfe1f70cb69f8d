#include "tools/qx/disk_io.h"

#include <cerrno>

#include "hostkit/errno_result.h"
#include "tools/qx/failure.h"

namespace qxtool {

std::filesystem::path DiskPath(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

std::string Utf8Of(const std::filesystem::path& path) {
    return path.u8string();
}

qx::HRESULT StatusOf(const std::error_code& error) {
#if defined(_WIN32)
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
    if (!file_) throw Failure("open " + label_, qxhost::HResultFromErrno(errno));
    std::setvbuf(file_, nullptr, _IONBF, 0);  // qx moves whole chunks itself
}

DiskFile DiskFile::StandardOutput() {
    DiskFile out;
    out.file_ = stdout;
    out.owned_ = false;
    out.label_ = "standard output";
    return out;
}

DiskFile::DiskFile(DiskFile&& other) noexcept
    : file_(other.file_), owned_(other.owned_), label_(std::move(other.label_)) {
    other.file_ = nullptr;
}

DiskFile::~DiskFile() {
    if (file_ && owned_) std::fclose(file_);
}

size_t DiskFile::Read(void* buffer, size_t count) {
    const size_t n = std::fread(buffer, 1, count, file_);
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

}  // namespace qxtool
