#include "tools/qx/file_identity.h"

#if defined(_WIN32)
// clang-format off
#include "hostkit/win32.h"  // before the other Windows headers
// clang-format on
#else
#include <sys/stat.h>
#endif

namespace qxtool {

#if defined(_WIN32)
namespace {

bool IdentityOf(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION* info) {
    // No access asked for: the identity is readable even of a file in use.
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return known;
}

}  // namespace

bool SameDiskFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return IdentityOf(a, &first) && IdentityOf(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}
#else
bool SameDiskFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
#endif

}  // namespace qxtool
