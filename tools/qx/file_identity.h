// Whether two disk paths name one file (the same device and inode; on
// Windows the same volume and file index), whatever links or spellings lead
// there: a compound file must never be its own source or destination.
#pragma once

#include <filesystem>

namespace qxtool {

// False when either path names no file.
bool SameDiskFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qxtool
