// Text as qx handles it: UTF-8 on the command line and on disk, UTF-16 in the
// library. Both conversions are lossless: a byte that is not UTF-8 travels as
// U+DC80..U+DCFF (as the library's own POSIX layer does), and a lone
// surrogate comes back as its three-byte form.
#pragma once

#include <cstdint>
#include <string>

#include "qx/base.h"

namespace qxtool {

std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& utf16);
std::string Utf8(const char16_t* utf16);

// An inner path as the library wants it: components joined by '\', from
// the root, no leading or trailing separator; '/' and '\' both separate on
// input. The root is the empty path.
std::u16string InnerPath(const std::string& typed);
// The same path for display and JSON: components joined by '/'.
std::string DisplayPath(const std::u16string& inner);
// Appends a child name to an inner path.
std::u16string JoinInner(const std::u16string& parent, const std::u16string& name);
// The last name of an inner path (the path itself when it has one name).
std::u16string LastName(const std::u16string& inner);
// The storage path that holds it (empty for the root's children).
std::u16string ParentOf(const std::u16string& inner);

// Names compare ignoring letter case, as in the library.
bool SameName(const std::u16string& a, const std::u16string& b);

// "2026-12-22 18:30:05" in UTC, or "-" for the zero time.
std::string FormatFileTime(qx::FileTime time);
// Seconds since 1970 as a file time.
qx::FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

// A compound-file name as a disk file name, and back: the characters a disk
// name cannot hold on one of the platforms ('/', '\', ':', '*', '?', '"',
// '<', '>', '|', controls, a final '.' or space, the names "." and "..")
// and '%' itself are written as %XX, so extract and pack round-trip.
std::string DiskNameFromElement(const std::u16string& name);
std::u16string ElementNameFromDisk(const std::string& name);

// "{00020906-0000-0000-C000-000000000046}"
std::string FormatGuid(const qx::GUID& guid);

}  // namespace qxtool
