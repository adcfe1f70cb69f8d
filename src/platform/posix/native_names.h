// Native names (\??\unix\..., \??\C:\...) turned into the POSIX paths the
// system calls take, with Windows' case-insensitive lookup when asked for.
#pragma once

#include <stddef.h>

#include "platform/nt.h"

namespace qx::posix {

struct PosixPath {
    char* text;  // layer heap, NUL-terminated
    size_t length;
    bool trailingSeparator;  // the native name ended in a backslash
};

// Converts `name`; with `caseInsensitive` each component that does not exist
// as written is replaced by an entry of its directory equal to it ignoring
// case (exact match first, as Windows does). Statuses: OBJECT_PATH_SYNTAX_BAD
// (not a \??\ name), OBJECT_PATH_NOT_FOUND (UNC or an unmapped drive),
// OBJECT_NAME_INVALID (an empty, '.', '..' or unconvertible component),
// NO_MEMORY.
nt::NTSTATUS PosixPathFromNtName(const nt::UNICODE_STRING* name, bool caseInsensitive,
                                 PosixPath* path);
void FreePosixPath(PosixPath* path);

// For a path that does not exist: OBJECT_NAME_NOT_FOUND when its directory
// exists, OBJECT_PATH_NOT_FOUND when it does not.
nt::NTSTATUS MissingNameStatus(const PosixPath& path);

// The directory part of a path, written into `directory` (capacity bytes).
bool ParentOf(const char* path, char* directory, size_t capacity);

}  // namespace qx::posix
